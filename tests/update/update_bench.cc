// update_bench: from update_apply to the new version's window (download, verify, unpack, swap, restart)
// against a cold start of the same program to its window, interleaved, through the driver. Run by hand:
//   build/bin/update_bench [ROUNDS]
// The programs are stripped copies of kestrin-driver (0.1.0) and kestrin-driver-next (0.2.0).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/run_process.h"
#include "update/release_world.h"

namespace fs = std::filesystem;
using namespace kestrin::update::testing;
using Clock = std::chrono::steady_clock;

namespace {

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

void stripped_copy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  if (std::system(fmt::format("strip -o '{}' '{}'", to.string(), from.string()).c_str()) != 0)
    throw std::runtime_error("strip failed");
}

bool is_window(const nlohmann::ordered_json& line) { return line == nlohmann::ordered_json{{"window", "created"}}; }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  kestrin::testing::TempDir dir;
  const fs::path programs = dir.path() / "programs";
  stripped_copy(kestrin::testing::built_program("kestrin-driver"), programs / "old/kestrin-driver");
  stripped_copy(kestrin::testing::built_program("kestrin-driver-next"), programs / "new/kestrin-driver");
  stripped_copy(kestrin::testing::built_program("kestrin-supervisor"), programs / "new/kestrin-supervisor");
  std::ofstream(programs / "new" / ".kestrin-installation") << "";
  const std::string platform = this_platform();
  const std::string archive = pack_folder(programs / "new", "kestrin-0.2.0-" + platform);
  SigningKey key = make_key(dir.path(), "bench");
  ReleaseServer server;
  server.set_file("k.tar.gz", archive);
  server.set_manifest(manifest("0.2.0", platform, server.file_url("k.tar.gz"),
                               sign(key, archive, "version:0.2.0 platform:" + platform)));
  nlohmann::json settings = {{"endpoint", server.manifest_url()},
                             {"publicKey", key.public_base64},
                             {"caFile", server.ca_file().string()},
                             {"checkDelayMs", 0}};
  std::ofstream(dir.path() / "updater.json") << settings.dump();
  std::printf("archive %.1f MiB, program %.1f MiB\n", archive.size() / 1048576.0,
              fs::file_size(programs / "new/kestrin-driver") / 1048576.0);

  std::vector<double> cold, update, ratio;
  for (int round = 0; round < rounds; ++round) {
    const fs::path root = dir.path() / fmt::format("opt{}/kestrin", round);
    fs::create_directories(root);
    fs::copy_file(programs / "old/kestrin-driver", root / "kestrin-driver");
    fs::copy_file(kestrin::testing::built_program("kestrin-supervisor"), root / "kestrin-supervisor");
    std::ofstream(root / ".kestrin-installation") << "";
    fs::create_directories(dir.path() / "home");

    auto start = Clock::now();
    {
      InstalledDriver driver(programs / "new/kestrin-driver", {}, dir.path() / "home");
      if (!driver.next(is_window)) return std::fprintf(stderr, "cold start: no window\n"), 1;
      cold.push_back(milliseconds(Clock::now() - start));
    }
    {
      InstalledDriver driver(root / "kestrin-driver", {"--updater", (dir.path() / "updater.json").string()},
                             dir.path() / "home");
      if (!driver.next(is_window) ||
          !driver.next([](const auto& line) { return line.value("event", "") == "kestrin://update-available"; }))
        return std::fprintf(stderr, "update: not offered\n"), 1;
      start = Clock::now();
      driver.send(R"({"id":1,"cmd":"update_apply"})");
      if (!driver.next(is_window)) return std::fprintf(stderr, "update: no window after the restart\n"), 1;
      update.push_back(milliseconds(Clock::now() - start));
    }
    ratio.push_back(update.back() / cold.back());
    fs::remove_all(root.parent_path());
  }
  auto report = [](const char* name, std::vector<double> values, const char* unit) {
    std::sort(values.begin(), values.end());
    std::printf("%-28s min %8.2f  median %8.2f  max %8.2f %s\n", name, values.front(), values[values.size() / 2],
                values.back(), unit);
  };
  report("cold start to window", cold, "ms");
  report("update_apply to new window", update, "ms");
  report("ratio update / cold", ratio, "");
  return 0;
}
