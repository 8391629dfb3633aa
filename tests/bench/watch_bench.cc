// watch_bench: starting a folder watch on a tree of 20,000 folders against `inotifywait -r` setting up the same
// tree (interleaved rounds, ratio host / inotifywait), then the time from a file write to its "files" message
// over many writes (median, 99th percentile, maximum). Run by hand:
//   build/bin/watch_bench [rounds] [writes]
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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int writes = argc > 2 ? std::atoi(argv[2]) : 1000;
  const kestrin::testing::TempDir home_dir("watch-bench");
  const fs::path& home = home_dir.path();
  const auto tree = home / "tree";
  for (int a = 0; a < 100; ++a)
    for (int b = 0; b < 200; ++b) fs::create_directories(tree / fmt::format("d{}", a) / fmt::format("e{}", b));
  std::ofstream(home / "folders.json") << "[\"" << tree.string() << "\"]";
  auto registry = approved_folders::FolderRegistry::load(home / "folders.json");
  auto root = local_workspace::check_root(*registry, tree.string());
  if (!root) return 1;

  auto loop = io::EventLoop::start().value();
  std::vector<double> ratios, ours_ms, theirs_ms;
  // The host's watch is ended before the other side runs, as inotifywait has ended when its time is taken.
  auto host_millis = [&]() -> std::optional<double> {
    RecordingSink sink;
    local_workspace::Watches watches(loop);
    const auto start = Clock::now();
    auto started = watches.start(*root, "bench", core::Channel(1, 1, sink));
    const double took = millis(Clock::now() - start);
    if (!started) {
      std::fprintf(stderr, "watch: %s\n", started.error().message.c_str());
      return std::nullopt;
    }
    return took;
  };
  for (int round = 0; round < rounds; ++round) {
    // The two sides take turns going first.
    double theirs = 0;
    std::optional<double> host;
    if (round % 2 == 0) {
      theirs = inotifywait_millis(tree);
      host = host_millis();
    } else {
      host = host_millis();
      theirs = inotifywait_millis(tree);
    }
    if (!host) return 1;
    const double ours = *host;
    std::printf("round %d: inotifywait -r %.1f ms, host %.1f ms, ratio %.2f\n", round, theirs, ours, ours / theirs);
    ratios.push_back(ours / theirs);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("start ratio host/inotifywait: min %.2f median %.2f max %.2f (target <= 1.20)\n", ratios.front(),
              ratios[ratios.size() / 2], ratios.back());

  RecordingSink sink;
  local_workspace::Watches watches(loop);
  if (!watches.start(*root, "latency", core::Channel(1, 1, sink))) return 1;
  std::vector<double> latencies;
  for (int i = 0; i < writes; ++i) {
    const auto seen = sink.files();
    const auto file = tree / fmt::format("d{}", i % 100) / fmt::format("f{}.txt", i % 7);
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
