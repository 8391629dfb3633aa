// A web link opens in the desktop's default browser with the display's launch context, under X11 and Wayland
// alike: the browser gets the address, and under X11 a startup id (a Wayland compositor that hands out
// activation tokens gives XDG_ACTIVATION_TOKEN the same way), which lets it come to the front. The default
// browser is a script registered for https in a temporary home; it writes down its address and environment.
// Needs a display: run under xvfb-run or tests/e2e/weston_run.sh.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "gtk/desktop_services.h"
#include "support/eventually.h"

namespace kestrin::gtk {
namespace {

namespace fs = std::filesystem;

fs::path home;  // set up by main() before GLib reads the XDG variables

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& file, const std::string& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  fs::permissions(file, perms);
}

// The browser script, its desktop entry (with startup notification, as browsers have) and the choice of it as
// the handler of https links.
void install_test_browser() {
  fs::path script = home / "browser.sh";
  write_text(script,
             "#!/bin/sh\n"
             "{ echo \"$1\"; env; } > \"$(dirname \"$0\")/browser.out.tmp\"\n"
             "mv \"$(dirname \"$0\")/browser.out.tmp\" \"$(dirname \"$0\")/browser.out\"\n",
             fs::perms::owner_all);
  write_text(home / "data/applications/kestrin-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
                 " %u\nStartupNotify=true\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  write_text(home / "config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=kestrin-test-browser.desktop\n"
             "x-scheme-handler/http=kestrin-test-browser.desktop\n");
}

bool on_x11() {
#ifdef GDK_WINDOWING_X11
  return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
  return false;
#endif
}

TEST(OpenLink, TheDefaultBrowserGetsTheAddressWithTheDisplaysLaunchContext) {
  DesktopServices services(nullptr);
  auto opened = services.open_url("https://example.test/page?q=1");
  ASSERT_TRUE(opened) << opened.error();
  fs::path record = home / "browser.out";
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(record); }, std::chrono::seconds(20),
                                  [] { g_main_context_iteration(nullptr, FALSE); }))
      << "the browser was not started";
  std::string text = read_text(record);
  EXPECT_EQ(text.substr(0, text.find('\n')), "https://example.test/page?q=1");
  if (on_x11()) EXPECT_NE(text.find("\nDESKTOP_STARTUP_ID="), std::string::npos) << "no startup id:\n" << text;
}

}  // namespace
}  // namespace kestrin::gtk

int main(int argc, char** argv) {
  char folder[] = "/tmp/kestrin-open-link-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  kestrin::gtk::home = folder;
  // GLib reads these once, at its first look: before anything else.
  setenv("XDG_DATA_HOME", (kestrin::gtk::home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (kestrin::gtk::home / "config").c_str(), 1);
  kestrin::gtk::install_test_browser();
  gtk_init(&argc, &argv);
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(kestrin::gtk::home, ignored);
  return status;
}
