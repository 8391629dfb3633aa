// Start-up reads settings.json, local-folders.json and the session file: whatever sits at those paths, the
// host starts with no state from it, leaves it where it is, and never hangs.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "approved_folders/folders_registry.h"
#include "auth/token_store.h"
#include "config/settings.h"
#include "support/run_process.h"
#include "support/test_host.h"

namespace kestrin::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

void write(const fs::path& file, std::string_view text) { std::ofstream(file, std::ios::binary) << text; }

struct Occupant {
  const char* name;
  std::function<void(const fs::path&)> make;
};

// What can sit where a file is expected. Each leaves something behind whose survival the test checks.
const Occupant kOccupants[] = {
    {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
    {"a fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }},
    {"a huge file", [](const fs::path& p) { write(p, std::string(5 * 1024 * 1024, ' ') + "[]"); }},
    {"not JSON", [](const fs::path& p) { write(p, "\x01\xff not json"); }},
    {"truncated JSON", [](const fs::path& p) { write(p, R"([{"path": "/tmp", "name": "tm)"); }},
    {"wrong types", [](const fs::path& p) { write(p, R"({"environment": ["staging"], "0": {"path": 1}})"); }},
    {"deep nesting", [](const fs::path& p) { write(p, std::string(60'000, '[') + std::string(60'000, ']')); }},
};

const char* const kStartupFiles[] = {config::kSettingsFileName, approved_folders::kFoldersFileName,
                                     "session-production.bin"};

// A fingerprint of what is at a path, without following a final link.
std::string describe(const fs::path& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return "nothing";
  std::string kind = S_ISDIR(status.st_mode)    ? "folder"
                     : S_ISFIFO(status.st_mode) ? "fifo"
                     : S_ISLNK(status.st_mode)  ? "link"
                                                : "file";
  return kind + " of " + std::to_string(status.st_size) + " bytes" +
         (fs::exists(path / "inside") ? " with content" : "");
}

TEST(StartupFiles, AnythingAtAStartupFileStartsTheHostWithoutStateAndLeavesItInPlace) {
  for (const char* file : kStartupFiles) {
    for (const auto& occupant : kOccupants) {
      SCOPED_TRACE(std::string(file) + " is " + occupant.name);
      std::string before;
      TestHost host(TestHostOptions{.before_setup = [&](const TempHome& home) {
        fs::create_directories(home.data_dir());
        occupant.make(home.data_dir() / file);
        before = describe(home.data_dir() / file);
      }});
      EXPECT_EQ(host.host().state().config().environment, config::Environment::Production);
      EXPECT_EQ(expect_json(host.call("local_folders_list")), Json::array());
      EXPECT_EQ(expect_json(host.call("auth_state"))["status"], "signed-out");
      EXPECT_EQ(describe(host.home().data_dir() / file), before);
    }
  }
}

// The real driver, as a process, beside a runtime executable so that the page configuration names the
// library folder below a data folder whose path is not UTF-8.
TEST(StartupFiles, DataFolderThatIsNotUtf8ReachesThePageConfigurationWithReplacements) {
  TempHome home;
  const auto install = home.path() / "install";
  fs::create_directories(install);
  // The runtime is looked for beside the running executable, so the driver runs from a folder of its own.
  std::error_code linked;
  fs::create_hard_link(built_program("kestrin-driver"), install / "kestrin-driver", linked);
  if (linked) fs::copy_file(built_program("kestrin-driver"), install / "kestrin-driver");
  write(install / "kestrin-runtime", "#!/bin/sh\n");
  fs::permissions(install / "kestrin-runtime", fs::perms::owner_all);
  const auto data_home = home.path() / "data-\xff";
  auto result = run_process({(install / "kestrin-driver").string()},
                            R"({"id":1,"cmd":"local_folders_list"})"
                            "\n"
                            R"({"control":"exit"})"
                            "\n",
                            {{"XDG_DATA_HOME", data_home.string()}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find(R"({"id":1,"ok":true,"result":[]})"), std::string::npos) << result.out;
  EXPECT_TRUE(fs::is_directory(data_home / "com.tarnwell.kestrin" / "local" / "library"));
}

}  // namespace
}  // namespace kestrin::testing
