// The saved window state survives a round trip; anything at the path that is not exactly a saved state reads
// as no saved state, without blocking and without touching what is there.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "gtk/window_state.h"
#include "support/test_host.h"

namespace kestrin::gtk {
namespace {

namespace fs = std::filesystem;

TEST(WindowState, RoundTrips) {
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
}

TEST(WindowState, MissingMembersKeepTheirDefaults) {
  testing::TempHome home;
  auto file = home.path() / ".window-state.json";
  std::ofstream(file) << R"({"main": {"width": 900, "height": 650, "future": "ignored"}})";
  auto loaded = load_window_state(file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->width, 900);
  EXPECT_EQ(loaded->height, 650);
  EXPECT_FALSE(loaded->x);
  EXPECT_FALSE(loaded->maximized);
  EXPECT_TRUE(loaded->visible);
  EXPECT_TRUE(loaded->decorated);
}

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

struct DamagedCase {
  const char* name;
  std::function<void(const fs::path&)> make;  // puts something at the path
};

TEST(WindowState, AnythingElseAtThePathIsNoSavedState) {
  const std::string huge_but_valid = R"({"main": {"width": 900, "height": 650}})" + std::string(1024 * 1024, ' ');
  const std::vector<DamagedCase> cases = {
      {"empty", [](const fs::path& f) { write(f, ""); }},
      {"truncated", [](const fs::path& f) { write(f, R"({"main": {"width": 9)"); }},
      {"not json", [](const fs::path& f) { write(f, "width=900"); }},
      {"top level array", [](const fs::path& f) { write(f, "[1,2]"); }},
      {"top level string", [](const fs::path& f) { write(f, R"("main")"); }},
      {"main not an object", [](const fs::path& f) { write(f, R"({"main": 3})"); }},
      {"main an array", [](const fs::path& f) { write(f, R"({"main": [900, 650]})"); }},
      {"width a string", [](const fs::path& f) { write(f, R"({"main": {"width": "wide", "height": 650}})"); }},
      {"height a fraction", [](const fs::path& f) { write(f, R"({"main": {"width": 900, "height": 650.5}})"); }},
      {"width beyond int", [](const fs::path& f) { write(f, R"({"main": {"width": 4294967296, "height": 650}})"); }},
      {"x below int", [](const fs::path& f) { write(f, R"({"main": {"x": -9999999999}})"); }},
      {"y null", [](const fs::path& f) { write(f, R"({"main": {"y": null}})"); }},
      {"maximized a number", [](const fs::path& f) { write(f, R"({"main": {"maximized": 1}})"); }},
      {"decorated a string", [](const fs::path& f) { write(f, R"({"main": {"decorated": "false"}})"); }},
      {"bigger than 1 MiB", [&](const fs::path& f) { write(f, huge_but_valid); }},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
      {"a socket",
       [](const fs::path& f) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(f.string().size(), sizeof(address.sun_path));
         std::strncpy(address.sun_path, f.c_str(), sizeof(address.sun_path) - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
         ::close(fd);
       }},
      {"a symlink loop", [](const fs::path& f) { fs::create_symlink(f.filename(), f); }},
  };
  for (const auto& damaged : cases) {
    SCOPED_TRACE(damaged.name);
    testing::TempHome home;
    auto file = home.path() / ".window-state.json";
    damaged.make(file);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(load_window_state(file));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(file, ec))) << "the file was removed";
  }
}

}  // namespace
}  // namespace kestrin::gtk
