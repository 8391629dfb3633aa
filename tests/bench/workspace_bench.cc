// workspace_bench: the whole listing of a 20,000-entry folder through local_fs_tree (every page) against `find`
// listing it to the same depth with each entry's type, size and modification time, in rounds that alternate
// which goes first; and the host's peak memory during a 90 MiB upload and download. Run by hand:
//   build/bin/workspace_bench [rounds]
// Runs the real host (headless shell, every module installed) in a temporary home.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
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

// The whole listing from `find`, each line carrying what a tree entry carries besides its name and path (type,
// size, modification time), read through a pipe into memory as the host's listing ends up in its caller's.
// Returns the milliseconds taken; `bytes` the listing's size.
double time_find(const fs::path& root, std::size_t& bytes) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  auto start = Clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::execlp("find", "find", root.c_str(), "-mindepth", "1", "-maxdepth", "3", "-printf", "%y %s %T@ %p\n", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string listing;
  char buffer[64 * 1024];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::abort();
    listing.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const double took = millis(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  bytes = listing.size();
  return took;
}

// The cursor of the page after this one, if any: it follows the entries' closing bracket.
std::optional<std::string> next_cursor(const std::string& page) {
  constexpr std::string_view kCursor = R"(],"cursor":")";
  const auto at = page.rfind(kCursor);
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + kCursor.size();
  return page.substr(begin, page.find('"', begin) - begin);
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

  // Listing: the whole tree, every page asked for with the cursor of the page before, through the command.
  auto tree = [&](const std::optional<std::string>& cursor) {
    core::Json args = {{"root", root.string()}, {"path", root.string()}, {"depth", 3u}};
    if (cursor) args["cursor"] = *cursor;
    auto outcome = bench.call("local_fs_tree", args);
    if (!outcome) {
      std::fprintf(stderr, "tree failed: %s\n", outcome.error().value.dump().c_str());
      std::exit(1);
    }
    auto* text = std::get_if<core::JsonText>(&*outcome);
    if (!text) std::abort();  // the listing is written out as JSON text
    return std::move(text->text);
  };
  std::size_t pages = 0;
  auto whole_listing = [&] {
    std::size_t bytes = 0;
    pages = 0;
    std::optional<std::string> cursor;
    do {
      const std::string page = tree(cursor);
      bytes += page.size();
      ++pages;
      cursor = next_cursor(page);
    } while (cursor);
    return bytes;
  };
  auto time_listing = [&](std::size_t& bytes) {
    const auto start = Clock::now();
    bytes = whole_listing();
    return millis(Clock::now() - start);
  };
  {
    const core::Json first = core::Json::parse(tree(std::nullopt));
    std::printf("tree: %zu entries on the first page, truncated %s\n", first["entries"].size(),
                first["truncated"].dump().c_str());
  }
  std::size_t find_bytes = 0, tree_bytes = 0;
  (void)time_find(root, find_bytes);  // warm the caches for both
  (void)time_listing(tree_bytes);
  std::vector<double> find_ms, listing_ms, ratios;
  for (int round = 0; round < rounds; ++round) {
    // The two sides take turns going first.
    double find = 0, listing = 0;
    if (round % 2 == 0) {
      find = time_find(root, find_bytes);
      listing = time_listing(tree_bytes);
    } else {
      listing = time_listing(tree_bytes);
      find = time_find(root, find_bytes);
    }
    find_ms.push_back(find);
    listing_ms.push_back(listing);
    ratios.push_back(listing / find);
  }
  // The same walk called directly, without the bridge's dispatch: where the time goes.
  std::vector<double> direct_ms;
  auto registry = bench.app().folders;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto workspace = local_workspace::check_root(*registry, root.string());
    std::optional<std::string> cursor;
    do {
      auto page = local_workspace::list_tree(*workspace, root.string(), 3, cursor);
      if (!page) std::abort();
      cursor = next_cursor(page->text);
    } while (cursor);
    direct_ms.push_back(millis(Clock::now() - start));
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("find -printf '%%y %%s %%T@ %%p':  median %.2f ms over %d rounds (%zu bytes)\n", median(find_ms), rounds,
              find_bytes);
  std::printf("local_fs_tree, all %zu pages: median %.2f ms (%zu bytes)\n", pages, median(listing_ms), tree_bytes);
  std::printf("tree listing/find: min %.2f median %.2f max %.2f\n", ratios.front(), ratios[ratios.size() / 2],
              ratios.back());
  std::printf("list_tree called directly:   median %.2f ms for all pages\n", median(direct_ms));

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
