// workspace_bench: the whole listing of a 20,000-entry folder through local_fs_tree (every page) against `find`
// listing it to the same depth with each entry's type, size and modification time, in rounds that alternate
// which goes first; and the host's peak memory during a 90 MiB upload and download. Run by hand:
//   build/bin/workspace_bench [rounds] [entries...]
// With several sizes (e.g. `workspace_bench 5 20000 200000`) every round lists each folder, and the quotient of
// the largest size's ratio over the smallest's shows whether the host's cost grows faster than find's. The
// host lists at most its entry cap (20,000): beside the whole `find` listing, a second baseline reads only as
// many lines of find's output as the host listed, so the same number of entries is compared at every size.
// Runs the real host (headless shell, every module installed) in a temporary home.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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

// `entries` entries within three levels, every folder the same shape whatever the size: 20 folders at the top,
// entries / 1000 folders in each of those and 48 files in each second-level folder; the rest are files at the
// top. For 20,000: 20 folders and 380 files at the top, 20 folders in each, 48 files in each of the 400.
void make_tree(const fs::path& root, int entries) {
  auto touch = [](const fs::path& file) { ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); };
  const int middle = std::max(1, entries / 1000);
  const int top_files = std::max(0, entries - 20 - 20 * middle * 49);
  for (int i = 0; i < top_files; ++i) touch(root / fmt::format("readme{}.md", i));
  for (int a = 0; a < 20; ++a)
    for (int b = 0; b < middle; ++b) {
      auto folder = root / fmt::format("pkg{}", a) / fmt::format("mod{}", b);
      fs::create_directories(folder);
      for (int c = 0; c < 48; ++c) touch(folder / fmt::format("file{}.cc", c));
    }
}

// The whole listing from `find`, each line carrying what a tree entry carries besides its name and path (type,
// size, modification time), read through a pipe into memory as the host's listing ends up in its caller's.
// Returns the milliseconds taken; `bytes` the listing's size. With `max_lines`, reading stops after that many
// lines and find is ended there.
double time_find(const fs::path& root, std::size_t& bytes, std::optional<std::size_t> max_lines = std::nullopt) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  auto start = Clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], 1);
    ::execlp("find", "find", root.c_str(), "-mindepth", "1", "-maxdepth", "3", "-printf", "%y %s %T@ %p\n", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string listing;
  std::size_t lines = 0;
  bool cut = false;
  char buffer[64 * 1024];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::abort();
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    if (max_lines) {
      std::size_t at = 0;
      while (lines < *max_lines && (at = chunk.find('\n', at)) != std::string_view::npos) ++lines, ++at;
      if (lines >= *max_lines) {
        listing.append(chunk.substr(0, at));
        cut = true;
        break;
      }
    }
    listing.append(chunk);
  }
  ::close(out[0]);
  if (cut) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  const double took = millis(Clock::now() - start);
  if (!cut && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) std::abort();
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

// What one folder size measured over the rounds.
struct Size {
  int entries = 0;
  fs::path root;
  std::size_t listed = 0, pages = 0, find_bytes = 0, tree_bytes = 0, head_bytes = 0;
  std::vector<double> find_ms, head_ms, listing_ms, ratios, head_ratios, direct_ms;
};

std::string stats(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return fmt::format("min {:.2f} median {:.2f} max {:.2f}", values.front(), values[values.size() / 2], values.back());
}

std::string thousands(int entries) {
  return entries % 1000 == 0 ? fmt::format("{}k", entries / 1000) : std::to_string(entries);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::vector<Size> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back({.entries = std::max(1000, std::atoi(argv[i]))});
  if (sizes.empty()) sizes.push_back({.entries = 20'000});
  log::init(log::Console::Stderr, std::nullopt);
  const fs::path home = kestrin::testing::make_temp_dir("kestrin-bench");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  fs::create_directories(home / "data" / kestrin::core::kAppId);
  std::string approved;
  for (auto& size : sizes) {
    size.root = sizes.size() == 1 ? home / "workspace" : home / fmt::format("workspace-{}", size.entries);
    fs::create_directories(size.root);
    make_tree(size.root, size.entries);
    approved += fmt::format("{}\"{}\"", approved.empty() ? "" : ",", size.root.string());
  }
  std::ofstream(home / "data" / kestrin::core::kAppId / "local-folders.json") << "[" << approved << "]";
  const fs::path root = sizes.front().root;

  Bench bench;
  if (!bench.start()) return 1;

  // Listing: the whole tree, every page asked for with the cursor of the page before, through the command.
  auto tree = [&](const fs::path& listed, const std::optional<std::string>& cursor) {
    core::Json args = {{"root", listed.string()}, {"path", listed.string()}, {"depth", 3u}};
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
  auto whole_listing = [&](Size& size) {
    std::size_t bytes = 0;
    size.pages = 0;
    std::optional<std::string> cursor;
    do {
      const std::string page = tree(size.root, cursor);
      bytes += page.size();
      ++size.pages;
      cursor = next_cursor(page);
    } while (cursor);
    return bytes;
  };
  auto time_listing = [&](Size& size) {
    const auto start = Clock::now();
    size.tree_bytes = whole_listing(size);
    return millis(Clock::now() - start);
  };
  for (auto& size : sizes) {
    // How many entries the host lists (the cap bounds it), counted outside the timed rounds.
    bool truncated = false;
    std::optional<std::string> cursor;
    do {
      const core::Json page = core::Json::parse(tree(size.root, cursor));
      size.listed += page["entries"].size();
      truncated = page["truncated"].get<bool>();
      cursor = page.contains("cursor") ? std::optional(page["cursor"].get<std::string>()) : std::nullopt;
    } while (cursor);
    std::printf("tree of %d entries: the host lists %zu, truncated %s\n", size.entries, size.listed,
                truncated ? "true" : "false");
    (void)time_find(size.root, size.find_bytes);  // warm the caches for both
    (void)time_listing(size);
  }
  const bool growth = sizes.size() > 1;
  for (int round = 0; round < rounds; ++round) {
    // The sizes, and the sides within a size, take turns going first.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      Size& size = sizes[round % 2 == 0 ? i : sizes.size() - 1 - i];
      double find = 0, head = 0, listing = 0;
      if (round % 2 == 0) {
        find = time_find(size.root, size.find_bytes);
        if (growth) head = time_find(size.root, size.head_bytes, size.listed);
        listing = time_listing(size);
      } else {
        listing = time_listing(size);
        if (growth) head = time_find(size.root, size.head_bytes, size.listed);
        find = time_find(size.root, size.find_bytes);
      }
      size.find_ms.push_back(find);
      size.listing_ms.push_back(listing);
      size.ratios.push_back(listing / find);
      if (growth) {
        size.head_ms.push_back(head);
        size.head_ratios.push_back(listing / head);
      }
    }
  }
  // The same walk called directly, without the bridge's dispatch: where the time goes.
  auto registry = bench.app().folders;
  for (auto& size : sizes)
    for (int round = 0; round < rounds; ++round) {
      auto start = Clock::now();
      auto workspace = local_workspace::check_root(*registry, size.root.string());
      std::optional<std::string> cursor;
      do {
        auto page = local_workspace::list_tree(*workspace, size.root.string(), 3, cursor);
        if (!page) std::abort();
        cursor = next_cursor(page->text);
      } while (cursor);
      size.direct_ms.push_back(millis(Clock::now() - start));
    }
  for (const auto& size : sizes) {
    if (growth) std::printf("-- %d entries\n", size.entries);
    std::printf("find -printf '%%y %%s %%T@ %%p':  median %.2f ms over %d rounds (%zu bytes)\n", median(size.find_ms),
                rounds, size.find_bytes);
    std::printf("local_fs_tree, all %zu pages: median %.2f ms (%zu bytes, %zu entries)\n", size.pages,
                median(size.listing_ms), size.tree_bytes, size.listed);
    if (growth) {
      std::printf("find, its first %zu lines:     median %.2f ms (%zu bytes)\n", size.listed, median(size.head_ms),
                  size.head_bytes);
      std::printf("tree listing/find at %s: %s\n", thousands(size.entries).c_str(), stats(size.ratios).c_str());
      std::printf("tree listing/find same count at %s: %s\n", thousands(size.entries).c_str(),
                  stats(size.head_ratios).c_str());
    } else {
      std::printf("tree listing/find: %s\n", stats(size.ratios).c_str());
    }
    std::printf("list_tree called directly:   median %.2f ms for all pages\n", median(size.direct_ms));
  }
  if (growth) {
    // Each round's ratio at the largest size over the same round's at the smallest: above 1 means the host's
    // cost grows faster with the folder's size than find's.
    const Size& small = sizes.front();
    const Size& large = sizes.back();
    std::vector<double> quotients, head_quotients;
    for (int round = 0; round < rounds; ++round) {
      quotients.push_back(large.ratios[round] / small.ratios[round]);
      head_quotients.push_back(large.head_ratios[round] / small.head_ratios[round]);
    }
    const auto label = fmt::format("{}/{}", thousands(large.entries), thousands(small.entries));
    std::printf("tree listing %s growth: %s\n", label.c_str(), stats(quotients).c_str());
    std::printf("tree listing same count %s growth: %s\n", label.c_str(), stats(head_quotients).c_str());
  }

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
