// The saved window state survives a round trip; a damaged file is ignored rather than half-applied.
#include <fstream>

#include <gtest/gtest.h>

#include "gtk/window_state.h"
#include "support/test_host.h"

namespace kestrin::gtk {
namespace {

TEST(WindowState, RoundTripsAndIgnoresDamagedFiles) {
  testing::TempHome home;
  auto file = home.path() / "config" / ".window-state.json";
  EXPECT_FALSE(load_window_state(file));

  WindowState state{1200, 700, 40, 60, true, false, true, false};
  save_window_state(file, state);
  auto loaded = load_window_state(file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->width, 1200);
  EXPECT_EQ(loaded->height, 700);
  EXPECT_EQ(loaded->x, 40);
  EXPECT_EQ(loaded->y, 60);
  EXPECT_TRUE(loaded->maximized);
  EXPECT_FALSE(loaded->fullscreen);
  EXPECT_FALSE(loaded->decorated);

  for (const char* damaged : {"", "{", R"({"main": 3})", "[1,2]"}) {
    std::ofstream(file) << damaged;
    EXPECT_FALSE(load_window_state(file)) << damaged;
  }
}

}  // namespace
}  // namespace kestrin::gtk
