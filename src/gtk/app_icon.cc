#include "gtk/app_icon.h"

#include <vector>

#include <gtk/gtk.h>

#include "core/host.h"
#include "gtk/app_icon_svg.h"
#include "util/logging.h"

namespace kestrin::gtk {

util::GObjectPtr<GdkPixbuf> app_icon(int size) {
  util::GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_mime_type("image/svg+xml", nullptr));
  if (!loader) return {};
  gdk_pixbuf_loader_set_size(loader.get(), size, size);
  const auto& svg = resources::kAppIconSvg;
  util::GErrorPtr error;
  bool drawn = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(svg.data()), svg.size(),
                                       util::out(error)) &&
               gdk_pixbuf_loader_close(loader.get(), util::out(error));
  if (!drawn) {
    // The loader wants the last word even after a failed write.
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return {};
  }
  return util::retain(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

void install_default_icon() {
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), core::kAppId)) {
    gtk_window_set_default_icon_name(core::kAppId);
    return;
  }
  GList* icons = nullptr;
  std::vector<util::GObjectPtr<GdkPixbuf>> drawn;
  for (int size : {32, 48, 64, 128, 256})
    if (auto icon = app_icon(size)) {
      icons = g_list_append(icons, icon.get());
      drawn.push_back(std::move(icon));
    }
  if (!icons) {
    log::get(log::kShell)->warn("application icon: the packed image cannot be drawn (no SVG image loader)");
    return;
  }
  gtk_window_set_default_icon_list(icons);  // takes its own references
  g_list_free(icons);
}

}  // namespace kestrin::gtk
