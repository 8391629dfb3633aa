#pragma once
// The application's icon, packed into the program so windows and the About dialog show it even when the
// program runs from its build or an unpacked folder with no icon installed.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "util/glib_handle.h"

namespace kestrin::gtk {

/// The application's icon `size` pixels square, from the packed images (drawn at build time from the SVG the
/// icon theme installs); null if it cannot be read.
util::GObjectPtr<GdkPixbuf> app_icon(int size);

/// Makes the application's icon the default of its windows and dialogs: the installed icon (named after the
/// application id) when the icon theme has one, the packed images otherwise. Main thread, after GTK starts.
void install_default_icon();

}  // namespace kestrin::gtk
