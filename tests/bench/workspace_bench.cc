// workspace_bench: local_fs_tree on a 20,000-entry folder against `find` walking it to the same depth, and the
// host's peak memory during a 90 MiB upload and download. Run by hand:
//   build/bin/workspace_bench [rounds]
// Runs the real host (headless shell, every module installed) in a temporary home.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "approved_folders/folders_registry.h"
#include "bench_host.h"
#include "core/host.h"
#include "headless/headless_shell.h"
#include "local_workspace/tree.h"
#include "support/files.h"
#include "util/logging.h"
#include "wiring/start.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// 400 entries at the top (20 folders, 380 files), 20 folders in each of those, 48 files in each of the 400
// second-level folders: 20,000 entries within three levels.
void make_tree(const fs::path& root) {
  auto touch = [](const fs::path& file) { ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); };
  for (int i = 0; i < 380; ++i) touch(root / fmt::format("readme{}.md", i));
  for (int a = 0; a < 20; ++a)
    for (int b = 0; b < 20; ++b) {
      auto folder = root / fmt::format("pkg{}", a) / fmt::format("mod{}", b);
      fs::create_directories(folder);
      for (int c = 0; c < 48; ++c) touch(folder / fmt::format("file{}.cc", c));
    }
}

double time_find(const fs::path& root) {
  auto start = Clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("find", "find", root.c_str(), "-mindepth", "1", "-maxdepth", "3", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return millis(Clock::now() - start);
}

// Reads a "Vm..." line of /proc/self/status in KiB.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  return -1;
}

// Lets VmHWM restart from the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class Bench {
 public:
  Bench() : writer_([](const nlohmann::ordered_json&) {}), shell_(writer_) {}

  core::Host& host() { return *app_->host; }
  wiring::Application& app() { return *app_; }

  bool start() {
    wiring::StartOptions options;
    options.host = core::HostOptions{false, "bench"};
    auto started = wiring::start(shell_, std::move(options));
    if (!started) {
      std::fprintf(stderr, "host start failed: %s\n", started.error().c_str());
      return false;
    }
    app_ = std::move(*started);
    return true;
  }

  [[nodiscard]] core::Outcome call(std::string_view command, core::Json args,
                                   std::optional<core::RawBody> raw = std::nullopt) {
    return bench::call_and_wait(*app_, shell_, command, std::move(args), std::move(raw));
  }

 private:
  headless::LineWriter writer_;
  headless::HeadlessShell shell_;
  std::unique_ptr<wiring::Application> app_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  log::init(log::Console::Stderr, std::nullopt);
  const fs::path home = kestrin::testing::make_temp_dir("kestrin-bench");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  const fs::path root = home / "workspace";
  fs::create_directories(root);
  fs::create_directories(home / "data" / kestrin::core::kAppId);
  std::ofstream(home / "data" / kestrin::core::kAppId / "local-folders.json") << "[\"" << root.string() << "\"]";
  make_tree(root);

  Bench bench;
  if (!bench.start()) return 1;

  // Listing: one page (the walk of all 20,000 entries plus 5,000 entries of JSON), and all four pages.
  auto tree = [&](const char* cursor) {
    core::Json args = {{"root", root.string()}, {"path", root.string()}, {"depth", 3u}};
    if (cursor) args["cursor"] = cursor;
    auto outcome = bench.call("local_fs_tree", args);
    if (!outcome) {
      std::fprintf(stderr, "tree failed: %s\n", outcome.error().value.dump().c_str());
      std::exit(1);
    }
    return std::move(*outcome);
  };
  // The listing arrives as JSON text; read here only to show what the page holds.
  const core::Reply first_reply = tree(nullptr);
  const auto* first_text = std::get_if<core::JsonText>(&first_reply);
  const core::Json first = first_text ? core::Json::parse(first_text->text) : std::get<core::Json>(first_reply);
  std::printf("tree: %zu entries on the first page, truncated %s\n", first["entries"].size(),
              first["truncated"].dump().c_str());
  time_find(root);  // warm the caches for both
  std::vector<double> find_ms, page_ms, all_pages_ms, answered_ms;
  for (int round = 0; round < rounds; ++round) {
    // Each side is timed right after an untimed run of its own: whichever ran just before the other (a process
    // that came and went, or a page walk) would otherwise leave the caches to the other's cost.
    time_find(root);
    find_ms.push_back(time_find(root));
    tree(nullptr);
    auto start = Clock::now();
    {
      auto page = tree(nullptr);
      answered_ms.push_back(millis(Clock::now() - start));
    }
    page_ms.push_back(millis(Clock::now() - start));
    start = Clock::now();
    for (const char* cursor : {(const char*)nullptr, "5000", "10000", "15000"}) tree(cursor);
    all_pages_ms.push_back(millis(Clock::now() - start));
  }
  // The same walk called directly, without the bridge's dispatch: where the time goes.
  std::vector<double> direct_ms;
  auto registry = bench.app().folders;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto workspace = local_workspace::check_root(*registry, root.string());
    auto page = local_workspace::list_tree(*workspace, root.string(), 3, std::nullopt);
    direct_ms.push_back(millis(Clock::now() - start));
  }
  const double find_median = median(find_ms), page_median = median(page_ms);
  std::vector<double> ratios;
  for (std::size_t i = 0; i < find_ms.size(); ++i) ratios.push_back(page_ms[i] / find_ms[i]);
  std::sort(ratios.begin(), ratios.end());
  std::printf("find -maxdepth 3:           median %.2f ms over %d rounds\n", find_median, rounds);
  std::printf("local_fs_tree, one page:    median %.2f ms\n", page_median);
  std::printf("tree page/find: min %.2f median %.2f max %.2f\n", ratios.front(), ratios[ratios.size() / 2],
              ratios.back());
  std::printf("  of which answered after:  median %.2f ms\n", median(answered_ms));
  std::printf("list_tree called directly:  median %.2f ms\n", median(direct_ms));
  std::printf("local_fs_tree, four pages:  median %.2f ms  (%.2f ms a page)\n", median(all_pages_ms),
              median(all_pages_ms) / 4);

  // Memory: the bridge holds the upload body and the download result; the host must add no second copy.
  constexpr std::size_t kSize = 90u << 20;
  const auto file = (root / "big.bin").string();
  {
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, 'z');
    for (std::size_t written = 0; written < kSize; written += chunk.size()) out << chunk;
  }
  {
    reset_peak();
    const long before = status_kib("VmRSS:");
    auto outcome = bench.call("local_fs_download", {{"root", root.string()}, {"path", file}});
    const long peak = status_kib("VmHWM:");
    if (!outcome) return std::fprintf(stderr, "download failed: %s\n", outcome.error().value.dump().c_str()), 1;
    const auto size = std::get<core::Bytes>(*outcome).size();
    std::printf(
        "download 90 MiB: resident before %ld KiB, peak %ld KiB: added %ld KiB for a %zu KiB result (%.2f copies)\n",
        before, peak, peak - before, size / 1024, double(peak - before) / double(size / 1024));
  }
  {
    core::RawBody raw;
    raw.headers = {{"x-kestrin-root", root.string()}, {"x-kestrin-path", file}};
    raw.body.assign(kSize, 0x5a);
    reset_peak();
    const long before = status_kib("VmRSS:");
    auto outcome = bench.call("local_fs_upload", core::Json::object(), std::move(raw));
    const long peak = status_kib("VmHWM:");
    if (!outcome) return std::fprintf(stderr, "upload failed: %s\n", outcome.error().value.dump().c_str()), 1;
    std::printf(
        "upload 90 MiB:   resident before %ld KiB with the body held by the bridge, peak %ld KiB: host added %ld KiB\n",
        before, peak, peak - before);
  }
  kestrin::testing::remove_tree(home);
  std::fflush(stdout);
  std::_Exit(0);  // pool workers may still be parked; leave without joining them
}
