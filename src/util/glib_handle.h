#pragma once
// Owners of GLib-allocated values: object references, strings, errors, byte buffers, hash tables, URIs, object
// lists and main-loop sources. Header-only; whoever includes it links GLib already.
#include <string>

#include <glib-object.h>

#include "util/handle.h"

namespace kestrin::util {
namespace glib_release {
inline void object(gpointer object) { g_object_unref(object); }
inline void chars(gchar* text) { g_free(text); }
inline void error(GError* error) { g_error_free(error); }
inline void bytes(GBytes* bytes) { g_bytes_unref(bytes); }
inline void hash_table(GHashTable* table) { g_hash_table_unref(table); }
inline void uri(GUri* uri) { g_uri_unref(uri); }
inline void object_list(GList* list) { g_list_free_full(list, g_object_unref); }
inline void source(guint id) { g_source_remove(id); }
}  // namespace glib_release

/// A GObject reference released on destruction.
template <typename T>
using GObjectPtr = Handle<T*, glib_release::object, nullptr>;
/// A g_malloc'd string freed on destruction.
using GCharPtr = Handle<gchar*, glib_release::chars, nullptr>;
/// A GError freed on destruction.
using GErrorPtr = Handle<GError*, glib_release::error, nullptr>;
using GBytesPtr = Handle<GBytes*, glib_release::bytes, nullptr>;
using GHashTablePtr = Handle<GHashTable*, glib_release::hash_table, nullptr>;
using GUriPtr = Handle<GUri*, glib_release::uri, nullptr>;
/// A GList of object references, each released with the list.
using GObjectListPtr = Handle<GList*, glib_release::object_list, nullptr>;
/// A main-loop source removed on destruction. A source that removed itself (its callback returned
/// G_SOURCE_REMOVE) must be release()d from the callback so it is not removed twice.
using GSourceId = Handle<guint, glib_release::source, 0u>;

/// A second reference to an object that someone else owns.
template <typename T>
GObjectPtr<T> retain(T* object) {
  return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

/// The GError** argument of a GLib call; what the call stores is adopted by `error` when the full expression
/// ends: `if (!g_file_load_contents(..., out(error))) report(error);`
class ErrorOut {
 public:
  explicit ErrorOut(GErrorPtr& error) : error_(error) {}
  ErrorOut(const ErrorOut&) = delete;
  ErrorOut& operator=(const ErrorOut&) = delete;
  ~ErrorOut() {
    if (raw_) error_.reset(raw_);
  }
  operator GError**() { return &raw_; }

 private:
  GErrorPtr& error_;
  GError* raw_ = nullptr;
};

inline ErrorOut out(GErrorPtr& error) { return ErrorOut(error); }

/// The message of an error, or `fallback` when there is none.
inline std::string error_message(const GErrorPtr& error, const char* fallback) {
  return error && error.get()->message ? std::string(error.get()->message) : std::string(fallback);
}

}  // namespace kestrin::util
