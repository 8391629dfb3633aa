// The packed application icon reads at every size a window or the About dialog asks for: the packed sizes
// themselves and, scaled from the nearest larger one (or the largest), any other, with the picture in place
// (transparent margin, opaque middle), not an empty or garbled image.
#include <gtest/gtest.h>

#include "gtk/app_icon.h"

namespace kestrin::gtk {
namespace {

int alpha_at(GdkPixbuf* pixbuf, int x, int y) {
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  return pixels[y * gdk_pixbuf_get_rowstride(pixbuf) + x * gdk_pixbuf_get_n_channels(pixbuf) + 3];
}

TEST(AppIcon, ReadsAtEverySize) {
  for (int size : {16, 32, 48, 64, 100, 128, 256, 512}) {
    SCOPED_TRACE(size);
    auto icon = app_icon(size);
    ASSERT_TRUE(icon);
    EXPECT_EQ(gdk_pixbuf_get_width(icon.get()), size);
    EXPECT_EQ(gdk_pixbuf_get_height(icon.get()), size);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon.get()));
    EXPECT_EQ(alpha_at(icon.get(), 0, 0), 0);
    EXPECT_EQ(alpha_at(icon.get(), size / 2, size / 2), 255);
  }
  EXPECT_FALSE(app_icon(0));
}

}  // namespace
}  // namespace kestrin::gtk
