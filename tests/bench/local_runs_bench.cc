// local_runs_bench: (1) 1 KiB messages from the page through the policy to the stand-in runtime and its echo back
// to a channel, against the same stand-in behind a minimal relay doing the same per-line work; (2) the policy's
// parse and rewrite of a 1 MiB "open" against a bare nlohmann parse and dump of it. Each round runs both sides,
// the first side alternating; the ratios are printed as min/median/max. Run by hand from its folder, where the
// stand-in runtime sits:
//   build/tests/local-runs/local_runs_bench [messages] [rounds] [lines|policy]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/host.h"
#include "fs/paths.h"
#include "headless/headless_shell.h"
#include "json/sorted_json.h"
#include "local_runtime/policy.h"
#include "local_runtime/runtime_sidecar.h"
#include "process/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "url/utf8.h"
#include "util/handle.h"
#include "util/logging.h"
#include "wiring/start.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

void print_ratio(const char* label, std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  std::printf("%s: min %.2f  median %.2f  max %.2f\n", label, ratios.front(), ratios[ratios.size() / 2], ratios.back());
}

std::string message(int seq) {
  std::string line = fmt::format(R"({{"pad":"","seq":{},"t":"msg"}})", seq);
  line.insert(8, std::string(1024 - line.size(), 'x'));
  return line;
}

// The same stand-in runtime fed the same messages with nothing in between: a minimal relay that does the work the
// host must do per line and no more. On the way in each page message is checked as JSON and written back
// compactly, members in name order, by the host's own quick check (the least its message check does) and the lines go
// out in writes of up to 64, as the host writes its queue (checked on one thread, written from a queue by another, as
// in the host). On the way out the lines are split out of 64 KiB reads, as the host reads them, and each is checked as
// UTF-8, looked at for a host message and wrapped as the channel item the page is handed.
double relay_rate(int count) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  util::Fd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  auto runtime = (util::executable_path().value().parent_path() / "kestrin-runtime").string();
  auto child = util::start_child({.argv = {runtime, "agent", "serve", "--stdio"},
                                  .in = util::ChildStdio::from_fd(in_read.get()),
                                  .out = util::ChildStdio::from_fd(out_write.get()),
                                  .err = util::ChildStdio::dev_null()});
  if (!child) std::abort();
  in_read.reset();
  out_write.reset();
  std::vector<std::string> messages;
  for (int i = 0; i < count; ++i) messages.push_back(message(i));
  auto start = Clock::now();
  // As in the host, the check runs on one thread and the writes on another, with the checked lines queued
  // between them: the runtime is never kept waiting on a check while lines are ready.
  std::mutex queue_lock;
  std::condition_variable queue_changed;
  std::vector<std::string> checked_batches;
  bool checked_all = false;
  std::thread checker([&] {
    constexpr int kLinesPerWrite = 64;
    std::string batch;
    int in_batch = 0;
    auto hand_over = [&] {
      {
        std::scoped_lock guard(queue_lock);
        checked_batches.push_back(std::move(batch));
      }
      queue_changed.notify_one();
      batch.clear();
      in_batch = 0;
    };
    for (const auto& text : messages) {
      // The host's own quick check: compact text, members in name order, without a document.
      auto checked = util::SortedJson::from(text, local_runtime::kMaxMessageNesting);
      if (!checked) std::abort();
      batch += checked->text();
      batch.push_back('\n');
      if (++in_batch == kLinesPerWrite) hand_over();
    }
    if (in_batch > 0) hand_over();
    {
      std::scoped_lock guard(queue_lock);
      checked_all = true;
    }
    queue_changed.notify_one();
  });
  std::thread writer([&] {
    for (;;) {
      std::vector<std::string> batches;
      {
        std::unique_lock guard(queue_lock);
        queue_changed.wait(guard, [&] { return !checked_batches.empty() || checked_all; });
        if (checked_batches.empty()) break;
        batches.swap(checked_batches);
      }
      for (const auto& batch : batches)
        for (std::size_t done = 0; done < batch.size();) {
          const ssize_t n = ::write(in_write.get(), batch.data() + done, batch.size() - done);
          if (n <= 0) std::abort();
          done += static_cast<std::size_t>(n);
        }
    }
    in_write.reset();
  });
  int seen = 0;
  std::size_t item_bytes = 0;
  std::string pending;
  std::vector<char> buffer(64 * 1024);
  auto on_line = [&](std::string_view line) {
    if (!util::is_valid_utf8(line)) std::abort();
    if (line.find("\"host.") != std::string_view::npos) std::abort();  // the stand-in only echoes here
    const nlohmann::ordered_json item = {{"channel", 1}, {"json", std::string(line)}};
    item_bytes += item["json"].get_ref<const std::string&>().size();
    ++seen;
  };
  while (seen < count) {
    const ssize_t n = ::read(out_read.get(), buffer.data(), buffer.size());
    if (n <= 0) std::abort();
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    for (auto newline = chunk.find('\n'); newline != std::string_view::npos; newline = chunk.find('\n')) {
      if (pending.empty()) {
        on_line(chunk.substr(0, newline));
      } else {
        pending.append(chunk.substr(0, newline));
        on_line(pending);
        pending.clear();
      }
      chunk.remove_prefix(newline + 1);
    }
    pending.append(chunk);
  }
  auto took = Clock::now() - start;
  checker.join();
  writer.join();
  if (item_bytes == 0) std::abort();
  return count / seconds(took);
}

// The whole host: each message a local_runtime_send call on the main thread, each echo a channel item.
struct HostPath {
  std::mutex lock;
  std::condition_variable changed;
  int seen = 0;
  int target = 0;
  headless::LineWriter writer{[this](const core::Json& line) {
    if (!line.contains("channel")) return;
    // Woken once per round, not per line: the relay counts lines without waking anyone either.
    bool done;
    {
      std::scoped_lock guard(lock);
      done = ++seen == target;
    }
    if (done) changed.notify_all();
  }};
  headless::HeadlessShell shell{writer};
  std::unique_ptr<wiring::Application> app;

  HostPath() {
    auto started = wiring::start(shell, {.host = {.app_version = "0.1.0"}});
    if (!started) std::abort();
    app = std::move(*started);
  }
  ~HostPath() { app->on_exit(); }

  double rate(int count, int round) {
    std::string id = fmt::format("bench-{}", round);
    std::atomic<bool> opened = false;
    app->host->dispatcher().dispatch(core::kMainWindowLabel, "local_runtime_open",
                                     {{"id", id}, {"onMessage", "__CHANNEL__:1"}}, std::nullopt,
                                     [&](core::Outcome outcome) {
                                       if (!outcome) std::abort();
                                       opened = true;
                                     });
    if (!kestrin::testing::eventually([&] { return opened.load(); })) std::abort();
    std::vector<core::Json> calls;
    for (int i = 0; i < count; ++i) calls.push_back({{"id", id}, {"line", message(i)}});
    {
      std::scoped_lock guard(lock);
      seen = 0;
      target = count;
    }
    auto start = Clock::now();
    for (auto& args : calls)
      app->host->dispatcher().dispatch(core::kMainWindowLabel, "local_runtime_send", std::move(args), std::nullopt,
                                       [](core::Outcome outcome) {
                                         if (!outcome) std::abort();
                                       });
    auto queued = Clock::now() - start;
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return seen >= count; });
    auto took = Clock::now() - start;
    if (std::getenv("KESTRIN_BENCH_DETAIL"))
      std::printf("  sends queued after %.3f s of %.3f s\n", seconds(queued), seconds(took));
    guard.unlock();
    app->host->dispatcher().dispatch(core::kMainWindowLabel, "local_runtime_close", {{"id", id}}, std::nullopt,
                                     [](core::Outcome) {});
    return count / seconds(took);
  }
};

void bench_line_rate(int count, int rounds) {
  HostPath host;
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    // The two sides take turns going first.
    double relay = 0, through_host = 0;
    if (round % 2 == 0) {
      relay = relay_rate(count);
      through_host = host.rate(count, round);
    } else {
      through_host = host.rate(count, round);
      relay = relay_rate(count);
    }
    std::printf("round %d: minimal relay %.0f lines/s, through the host %.0f lines/s\n", round, relay, through_host);
    ratios.push_back(through_host / relay);
  }
  print_ratio("1 KiB messages, host rate / minimal relay rate (target >= 0.5)", ratios);
}

void bench_policy(int rounds) {
  // An "open" of 1 MiB: the local options plus a large nested payload.
  nlohmann::json payload = nlohmann::json::array();
  for (int i = 0; payload.dump().size() < 1024 * 1024; ++i)
    payload.push_back(
        {{"name", fmt::format("item-{}", i)}, {"tags", {"a", "bb", "ccc"}}, {"size", i * 17}, {"ok", true}});
  const kestrin::testing::TempDir scratch("kestrin-bench");
  const fs::path& dir = scratch.path();
  fs::create_directories(dir / "library");
  nlohmann::json open = {
      {"t", "open"}, {"init", {{"local", {{"cwd", (dir / "library").string()}, {"auth", "x"}}}}}, {"payload", payload}};
  const std::string line = open.dump();
  auto registry = std::make_shared<approved_folders::FolderRegistry>(dir / "folders.json",
                                                                     std::vector<approved_folders::LocalFolder>{});
  const local_runtime::PolicyContext context{"https://gw.example", dir / "library", dir / "agent.db"};

  std::vector<double> ratios;
  std::size_t sink = 0;
  for (int round = 0; round < rounds; ++round) {
    auto time_bare = [&] {
      auto start = Clock::now();
      sink += nlohmann::json::parse(line).dump().size();
      return Clock::now() - start;
    };
    auto time_policy = [&] {
      auto start = Clock::now();
      auto passed = local_runtime::apply_message_policy(line, context, registry->lock());
      auto took = Clock::now() - start;
      if (!passed) std::abort();
      sink += passed->line.size();
      return took;
    };
    // The two sides take turns going first.
    Clock::duration bare{}, policy{};
    if (round % 2 == 0) {
      bare = time_bare();
      policy = time_policy();
    } else {
      policy = time_policy();
      bare = time_bare();
    }
    ratios.push_back(seconds(policy) / seconds(bare));
  }
  std::printf("(%zu bytes per message, %zu bytes produced)\n", line.size(), sink);
  print_ratio("1 MiB open, policy time / bare parse+dump time (target <= 2)", ratios);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  // A home of its own, so that nothing of the user's is touched.
  const kestrin::testing::TempDir home_dir("kestrin-bench-home");
  const fs::path& home = home_dir.path();
  ::setenv("HOME", home.c_str(), 1);
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) ::unsetenv(name);
  log::init(log::Console::Stderr, std::nullopt);
  // A third argument, "lines" or "policy", runs only that half (for profiling one of them).
  const std::string only = argc > 3 ? argv[3] : "";
  if (only != "policy") bench_line_rate(count, rounds);
  if (only != "lines") bench_policy(rounds * 3);
  return 0;
}
