#pragma once
#include <glib-object.h>

#include "util/handle.h"

namespace kestrin::gtk {

inline void unref_object(gpointer object) { g_object_unref(object); }
inline void free_gchar(gchar* text) { g_free(text); }
inline void free_error(GError* error) { g_error_free(error); }

/// A GObject reference released on destruction.
template <typename T>
using GObjectPtr = util::Handle<T*, unref_object, nullptr>;
/// A g_malloc'd string freed on destruction.
using GCharPtr = util::Handle<gchar*, free_gchar, nullptr>;
/// A GError freed on destruction.
using GErrorPtr = util::Handle<GError*, free_error, nullptr>;

}  // namespace kestrin::gtk
