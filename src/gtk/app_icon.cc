#include "gtk/app_icon.h"

#include <vector>

#include <gtk/gtk.h>

#include "core/host.h"
#include "gtk/app_icon_png.h"
#include "util/logging.h"

namespace kestrin::gtk {
namespace {

util::GObjectPtr<GdkPixbuf> read_png(std::span<const unsigned char> png) {
  // PNG is read by gdk-pixbuf itself: no loader module is loaded for it.
  util::GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return {};
  util::GErrorPtr error;
  bool read = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), util::out(error)) &&
              gdk_pixbuf_loader_close(loader.get(), util::out(error));
  if (!read) {
    // The loader wants the last word even after a failed write.
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return {};
  }
  return util::retain(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

}  // namespace

util::GObjectPtr<GdkPixbuf> app_icon(int size) {
  if (size <= 0) return {};
  // The packed image of that size, else the smallest larger one (the largest when none is) scaled to it.
  const resources::PackedImage* chosen = &resources::kAppIconPngs.back();
  for (const auto& image : resources::kAppIconPngs)
    if (image.size >= size && image.size < chosen->size) chosen = &image;
  auto icon = read_png(chosen->png);
  if (!icon || chosen->size == size) return icon;
  return util::GObjectPtr<GdkPixbuf>(gdk_pixbuf_scale_simple(icon.get(), size, size, GDK_INTERP_BILINEAR));
}

void install_default_icon() {
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), core::kAppId)) {
    gtk_window_set_default_icon_name(core::kAppId);
    return;
  }
  GList* icons = nullptr;
  std::vector<util::GObjectPtr<GdkPixbuf>> drawn;
  for (const auto& image : resources::kAppIconPngs)
    if (auto icon = app_icon(image.size)) {
      icons = g_list_append(icons, icon.get());
      drawn.push_back(std::move(icon));
    }
  if (!icons) {
    log::get(log::kShell)->warn("application icon: the packed image cannot be read");
    return;
  }
  gtk_window_set_default_icon_list(icons);  // takes its own references
  g_list_free(icons);
}

}  // namespace kestrin::gtk
