// terminal_bench: `cat` of a 64 MiB file through a terminal (pseudo-terminal, reader thread, scrollback, one view)
// into a counting channel that acknowledges at once, against a bare loop reading the same `cat` through a
// pseudo-terminal into nothing. Rounds are interleaved; prints the throughput ratio (host / bare). Run by hand:
//   build/bin/terminal_bench [rounds]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "approved_folders/folders_registry.h"
#include "io/event_loop.h"
#include "local_workspace/roots.h"
#include "local_workspace/terminals.h"
#include "platform/shell.h"
#include "process/child_process.h"
#include "support/files.h"
#include "util/handle.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 64u << 20;

// Counts the bytes of one view and has them acknowledged at once by its own thread (a send runs under the
// terminal's lock, so it cannot acknowledge itself).
class CountingSink : public platform::ChannelSink {
 public:
  std::uint64_t current_page() const override { return 1; }
  bool send_json(std::uint64_t, std::uint64_t, const nlohmann::ordered_json& item) override {
    if (item.value("type", "") == "exit") {
      std::lock_guard lock(mutex_);
      exited_ = true;
      changed_.notify_all();
    }
    return true;
  }
  bool send_bytes(std::uint64_t, std::uint64_t, std::span<const std::uint8_t> item) override {
    std::lock_guard lock(mutex_);
    bytes_ += item.size();
    changed_.notify_all();
    return true;
  }
  /// Acknowledges every count until the terminal exits; the bytes received.
  std::uint64_t acknowledge_until_exit(const std::function<void(std::uint64_t)>& ack) {
    std::unique_lock lock(mutex_);
    std::uint64_t acked = 0;
    while (!exited_) {
      changed_.wait(lock, [&] { return exited_ || bytes_ != acked; });
      acked = bytes_;
      lock.unlock();
      ack(acked);
      lock.lock();
    }
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t bytes_ = 0;
  bool exited_ = false;
};

double bare_seconds(const fs::path& file, std::uint64_t& bytes) {
  util::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ::grantpt(master.get());
  ::unlockpt(master.get());
  util::Fd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  util::ChildSpec spec{.argv = {"/bin/sh", "-c", "cat " + file.string()}};
  spec.in = spec.out = spec.err = util::ChildStdio::from_fd(slave.get());
  spec.controlling_terminal = slave.get();
  const auto start = Clock::now();
  auto child = util::start_child(spec);
  if (!child) std::abort();
  slave.reset();
  std::vector<char> buffer(65536);
  bytes = 0;
  for (ssize_t n; (n = ::read(master.get(), buffer.data(), buffer.size())) > 0;) bytes += static_cast<std::uint64_t>(n);
  (void)child->wait();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double host_seconds(local_workspace::Terminals& terminals, const local_workspace::WorkspaceRoot& root,
                    const fs::path& file, std::uint64_t& bytes) {
  CountingSink sink;
  const auto start = Clock::now();
  auto opened = terminals.open(
      root, local_workspace::TerminalOpenRequest{"bench", std::nullopt, 80, 24, "v", core::Channel(1, 1, sink)});
  if (!opened) std::abort();
  terminals.input(root, "bench", "exec cat " + file.string() + "\n", [](auto) {});
  bytes = sink.acknowledge_until_exit([&](std::uint64_t count) { terminals.ack(root, "bench", "v", count); });
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const kestrin::testing::TempDir home_dir("terminal-bench");
  const fs::path& home = home_dir.path();
  fs::create_directories(home / "work");
  ::setenv("SHELL", "/bin/sh", 1);
  ::setenv("HOME", home.c_str(), 1);
  const auto file = home / "work" / "big.txt";
  {
    std::ofstream out(file, std::ios::binary);
    std::string line(1023, 'x');
    line += '\n';
    for (std::size_t written = 0; written < kFileBytes; written += line.size()) out << line;
  }
  std::ofstream(home / "folders.json") << "[\"" << (home / "work").string() << "\"]";
  auto registry = approved_folders::FolderRegistry::load(home / "folders.json");
  auto root = local_workspace::check_root(*registry, (home / "work").string());
  if (!root) {
    std::fprintf(stderr, "root: %s\n", root.error().message.c_str());
    return 1;
  }
  auto loop = io::EventLoop::start();
  if (!loop) {
    std::fprintf(stderr, "i/o loop: %s\n", loop.error().message().c_str());
    return 1;
  }
  local_workspace::Terminals terminals(*loop);
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    std::uint64_t bare_bytes = 0, host_bytes = 0;
    // The two sides take turns going first.
    double bare = 0, host = 0;
    if (round % 2 == 0) {
      bare = bare_seconds(file, bare_bytes);
      host = host_seconds(terminals, *root, file, host_bytes);
    } else {
      host = host_seconds(terminals, *root, file, host_bytes);
      bare = bare_seconds(file, bare_bytes);
    }
    const double ratio = (static_cast<double>(host_bytes) / host) / (static_cast<double>(bare_bytes) / bare);
    std::printf("round %d: bare %.0f MB/s (%llu bytes), host %.0f MB/s (%llu bytes), ratio %.2f\n", round,
                bare_bytes / bare / 1e6, static_cast<unsigned long long>(bare_bytes), host_bytes / host / 1e6,
                static_cast<unsigned long long>(host_bytes), ratio);
    ratios.push_back(ratio);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("throughput ratio host/bare: min %.2f median %.2f max %.2f (target >= 0.80)\n", ratios.front(),
              ratios[ratios.size() / 2], ratios.back());
  return 0;
}
