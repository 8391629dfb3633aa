// watch_bench: starting a folder watch on a tree of 20,000 folders against `inotifywait -r` setting up the same
// tree (interleaved rounds, ratio host / inotifywait), then the time from a file write to its "files" message
// over many writes (median, 99th percentile, maximum). Run by hand:
//   build/bin/watch_bench [rounds] [writes] [folders...]
// With several sizes (e.g. `watch_bench 5 200 20000 100000`) every round starts both sides on each tree, and the
// quotient of the largest size's ratio over the smallest's shows whether the host's start grows faster with the
// number of folders than inotifywait's. Each side needs one inotify watch per folder (fs.inotify.max_user_watches).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "approved_folders/folders_registry.h"
#include "local_workspace/roots.h"
#include "local_workspace/watcher.h"
#include "platform/shell.h"
#include "process/child_process.h"
#include "support/files.h"
#include "util/handle.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Notes when each "files" message arrives.
class RecordingSink : public platform::ChannelSink {
 public:
  std::uint64_t current_page() const override { return 1; }
  bool send_json(std::uint64_t, std::uint64_t, const nlohmann::ordered_json& item) override {
    std::lock_guard lock(mutex_);
    if (item.value("type", "") == "files") {
      ++files_;
      last_ = Clock::now();
      changed_.notify_all();
    }
    return true;
  }
  bool send_bytes(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>) override { return true; }
  /// Waits for the next "files" message after `seen` of them; its arrival time.
  std::optional<Clock::time_point> wait_after(std::size_t seen) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return files_ > seen; })) return std::nullopt;
    return last_;
  }
  std::size_t files() {
    std::lock_guard lock(mutex_);
    return files_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t files_ = 0;
  Clock::time_point last_;
};

double inotifywait_millis(const fs::path& root) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
  util::Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  util::ChildSpec spec{.argv = {"inotifywait", "-r", "-m", root.string()}};
  spec.err = util::ChildStdio::from_fd(write_end.get());
  const auto start = Clock::now();
  auto child = util::start_child(spec);
  if (!child) {
    std::fprintf(stderr, "inotifywait: %s (install inotify-tools)\n", child.error().message().c_str());
    std::exit(1);
  }
  write_end.reset();
  std::string text;
  char buffer[512];
  while (text.find("Watches established.") == std::string::npos) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n <= 0) std::abort();
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return millis(Clock::now() - start);  // the child is killed when its handle goes
}

std::string stats(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return fmt::format("min {:.2f} median {:.2f} max {:.2f}", values.front(), values[values.size() / 2], values.back());
}

std::string thousands(int folders) {
  return folders % 1000 == 0 ? fmt::format("{}k", folders / 1000) : std::to_string(folders);
}

// A tree of `folders` folders (at least 200): folders / 200 at the top, 200 in each of those.
void make_tree(const fs::path& tree, int folders) {
  for (int a = 0; a < std::max(1, folders / 200); ++a)
    for (int b = 0; b < 200; ++b) fs::create_directories(tree / fmt::format("d{}", a) / fmt::format("e{}", b));
}

struct Size {
  int folders = 0;
  fs::path tree;
  std::optional<local_workspace::WorkspaceRoot> root;
  std::vector<double> ratios;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int writes = argc > 2 ? std::atoi(argv[2]) : 1000;
  std::vector<Size> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back({.folders = std::max(200, std::atoi(argv[i]))});
  if (sizes.empty()) sizes.push_back({.folders = 20'000});
  const kestrin::testing::TempDir home_dir("watch-bench");
  const fs::path& home = home_dir.path();
  std::string approved;
  for (auto& size : sizes) {
    size.tree = sizes.size() == 1 ? home / "tree" : home / fmt::format("tree-{}", size.folders);
    make_tree(size.tree, size.folders);
    approved += fmt::format("{}\"{}\"", approved.empty() ? "" : ",", size.tree.string());
  }
  std::ofstream(home / "folders.json") << "[" << approved << "]";
  auto registry = approved_folders::FolderRegistry::load(home / "folders.json");
  for (auto& size : sizes) {
    auto root = local_workspace::check_root(*registry, size.tree.string());
    if (!root) return 1;
    size.root.emplace(std::move(*root));
  }
  const auto& tree = sizes.front().tree;
  const auto& root = sizes.front().root;

  auto loop = io::EventLoop::start().value();
  // The host's watch is ended before the other side runs, as inotifywait has ended when its time is taken.
  auto host_millis = [&](const local_workspace::WorkspaceRoot& watched) -> std::optional<double> {
    RecordingSink sink;
    local_workspace::Watches watches(loop);
    const auto start = Clock::now();
    auto started = watches.start(watched, "bench", core::Channel(1, 1, sink));
    const double took = millis(Clock::now() - start);
    if (!started) {
      std::fprintf(stderr, "watch: %s\n", started.error().message.c_str());
      return std::nullopt;
    }
    return took;
  };
  for (int round = 0; round < rounds; ++round) {
    // The sizes, and the two sides within a size, take turns going first.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      Size& size = sizes[round % 2 == 0 ? i : sizes.size() - 1 - i];
      double theirs = 0;
      std::optional<double> host;
      if (round % 2 == 0) {
        theirs = inotifywait_millis(size.tree);
        host = host_millis(*size.root);
      } else {
        host = host_millis(*size.root);
        theirs = inotifywait_millis(size.tree);
      }
      if (!host) return 1;
      const double ours = *host;
      std::printf("round %d, %d folders: inotifywait -r %.1f ms, host %.1f ms, ratio %.2f\n", round, size.folders,
                  theirs, ours, ours / theirs);
      std::fflush(stdout);
      size.ratios.push_back(ours / theirs);
    }
  }
  if (sizes.size() == 1) {
    std::printf("start ratio host/inotifywait: %s (target <= 1.20)\n", stats(sizes.front().ratios).c_str());
  } else {
    for (const auto& size : sizes)
      std::printf("start ratio host/inotifywait at %s folders: %s (target <= 1.20)\n", thousands(size.folders).c_str(),
                  stats(size.ratios).c_str());
    // Each round's ratio at the largest size over the same round's at the smallest.
    const Size& small = sizes.front();
    const Size& large = sizes.back();
    std::vector<double> quotients;
    for (int round = 0; round < rounds; ++round) quotients.push_back(large.ratios[round] / small.ratios[round]);
    std::printf("watch start %s/%s growth: %s\n", thousands(large.folders).c_str(), thousands(small.folders).c_str(),
                stats(quotients).c_str());
  }

  RecordingSink sink;
  local_workspace::Watches watches(loop);
  if (!watches.start(*root, "latency", core::Channel(1, 1, sink))) return 1;
  std::vector<double> latencies;
  for (int i = 0; i < writes; ++i) {
    const auto seen = sink.files();
    const auto file =
        tree / fmt::format("d{}", i % std::max(1, sizes.front().folders / 200)) / fmt::format("f{}.txt", i % 7);
    const auto written = Clock::now();
    std::ofstream(file) << i;
    auto arrived = sink.wait_after(seen);
    if (!arrived) {
      std::fprintf(stderr, "write %d: no message\n", i);
      return 1;
    }
    latencies.push_back(millis(*arrived - written));
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "write to \"files\" message over %d writes: median %.1f ms, p99 %.1f ms, max %.1f ms (target p99 <= 120)\n",
      writes, latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100], latencies.back());
  return 0;
}
