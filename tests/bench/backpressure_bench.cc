// Back-pressure per channel: a large api_fetch body whose page takes it slowly, next to small api_fetch calls and
// error reports. The host runs in this process with the headless shell holding channel items until the "page"
// acknowledges them: one page worker takes the large body at a fixed slow rate, another takes every other
// channel at once. Reports the latency of the small calls with the large body running over their latency alone
// (min / median / max over interleaved rounds; goal <= 1.10) and the process's peak resident memory, which the
// channel windows bound whatever the body's size.
// Run by hand: build-dir/bin/backpressure_bench [body MiB = 1024] [rounds = 5] [page MiB/s = 100]
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/api_bench.h"
#include "cloud/install.h"
#include "config/environments.h"
#include "core/host.h"
#include "headless/headless_shell.h"
#include "support/files.h"
#include "url/base64.h"
#include "wiring/start.h"

namespace {

using namespace kestrin;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBigChannel = 1;
// As much as the desktop bridge lets one channel have queued or not yet run by the page.
constexpr std::size_t kChannelWindow = 8 * 1024 * 1024;
constexpr int kSmallCallsPerRound = 40;

// The page: what the shell writes arrives here (under the shell's lock, so it only queues), and two workers
// acknowledge it: the large body's at `rate` bytes per second, everything else at once.
class SlowPage {
 public:
  SlowPage(headless::HeadlessShell*& shell, double rate) : shell_(shell), rate_(rate) {
    slow_ = std::thread([this] { run(true); });
    quick_ = std::thread([this] { run(false); });
  }
  ~SlowPage() {
    {
      std::scoped_lock guard(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    slow_.join();
    quick_.join();
  }

  void take(const nlohmann::ordered_json& line) {
    auto channel = line.find("channel");
    if (channel == line.end()) return;
    const std::uint64_t id = channel->get<std::uint64_t>();
    std::scoped_lock guard(lock_);
    if (line.contains("bytes")) {
      // Kept until the page has run it, as the desktop bridge keeps what it has queued for the page.
      std::string text = line["bytes"].get<std::string>();
      std::size_t size = text.size() / 4 * 3;
      if (!text.empty() && text.back() == '=') size -= text.ends_with("==") ? 2 : 1;
      (id == kBigChannel ? big_ : others_).push_back({id, size, false, std::move(text)});
    } else {
      (id == kBigChannel ? big_ : others_).push_back({id, 0, true, {}});
    }
    changed_.notify_all();
  }

  /// Waits until channel `channel` has ended; true when it did within a minute.
  bool wait_for_end(std::uint64_t channel) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::minutes(1), [&] { return ended_.contains(channel); });
  }
  void forget(std::uint64_t channel) {
    std::scoped_lock guard(lock_);
    ended_.erase(channel);
  }
  std::uint64_t big_bytes() {
    std::scoped_lock guard(lock_);
    return big_taken_;
  }
  void reset_big() {
    std::scoped_lock guard(lock_);
    big_taken_ = 0;
  }

 private:
  struct Item {
    std::uint64_t channel;
    std::size_t bytes;
    bool last;
    std::string text;
  };

  void run(bool slow) {
    auto& queue = slow ? big_ : others_;
    auto next_free = Clock::now();
    for (;;) {
      Item item;
      {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return stopping_ || !queue.empty(); });
        if (stopping_) return;
        item = std::move(queue.front());
        queue.pop_front();
      }
      if (slow && item.bytes > 0) {
        // The page's handler takes its time over each chunk.
        next_free = std::max(next_free, Clock::now()) +
                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(item.bytes / rate_));
        std::this_thread::sleep_until(next_free);
      }
      if (item.bytes > 0) shell_->acknowledge(item.channel, item.bytes);
      std::scoped_lock guard(lock_);
      if (slow) big_taken_ += item.bytes;
      if (item.last) {
        ended_.insert(item.channel);
        changed_.notify_all();
      }
    }
  }

  headless::HeadlessShell*& shell_;
  const double rate_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Item> big_, others_;
  std::set<std::uint64_t> ended_;
  std::uint64_t big_taken_ = 0;
  bool stopping_ = false;
  std::thread slow_, quick_;
};

std::size_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// A loopback port nobody listens on: error reports sent there fail at once and resolve as dropped (202).
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

struct Summary {
  double min, median, max;
};
Summary summary(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const double page_rate = (argc > 3 ? std::atof(argv[3]) : 100.0) * 1024 * 1024;
  const std::uint64_t body_size = mib * 1024 * 1024;

  std::string home = (std::filesystem::temp_directory_path() / "kestrin-bench-XXXXXX").string();
  if (!::mkdtemp(home.data())) return 1;
  ::setenv("HOME", home.c_str(), 1);
  for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
    ::unsetenv(variable);

  httplib::Server server;
  static const std::string block(64 * 1024, 'k');
  server.Get("/kestrin-api/big", [body_size](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(body_size, "application/octet-stream",
                                  [](size_t, size_t length, httplib::DataSink& sink) {
                                    return sink.write(block.data(), std::min(length, block.size()));
                                  });
  });
  server.Get("/kestrin-api/small", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"ok":true})", "application/json");
  });
  server.new_task_queue = [] { return new httplib::ThreadPool(8); };
  // A small answer's head and body go out in two writes; without this the second waits for a delayed ACK.
  server.set_tcp_nodelay(true);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread([&] { server.listen_after_bind(); }).detach();
  const std::string api = fmt::format("http://127.0.0.1:{}/kestrin-api/", port);

  if (!bench::point_environments_at(api)) return 1;

  headless::HeadlessShell* shell_ref = nullptr;
  SlowPage page(shell_ref, page_rate);
  headless::LineWriter out([&page](const nlohmann::ordered_json& line) { page.take(line); });
  headless::HeadlessShell shell(out);
  shell_ref = &shell;
  shell.hold_channel_items(kChannelWindow);
  wiring::StartOptions options = bench::options_with_fixed_token();
  options.cloud.identity.connect_to = {fmt::format(":443:127.0.0.1:{}", closed_port())};
  options.cloud.reporting_domain = "sentry.example";
  auto started = wiring::start(shell, std::move(options));
  if (!started) {
    std::fprintf(stderr, "host start failed: %s\n", started.error().c_str());
    return 1;
  }
  core::Dispatcher& dispatcher = (*started)->host->dispatcher();

  std::uint64_t next_channel = 100;
  auto fetch = [&](const std::string& path, std::uint64_t channel) {
    dispatcher.dispatch(core::kMainWindowLabel, "api_fetch",
                        {{"id", fmt::format("c{}", channel)},
                         {"request", {{"method", "GET"}, {"url", api + path}}},
                         {"onBody", fmt::format("__CHANNEL__:{}", channel)}},
                        std::nullopt, [](core::Outcome outcome) {
                          if (!outcome)
                            std::fprintf(stderr, "api_fetch failed: %s\n", outcome.error().value.dump().c_str());
                        });
  };
  const std::string envelope =
      util::encode_standard(std::string_view(R"({"dsn":"https://key@o1.ingest.sentry.example/42"})"
                                             "\n{}"));

  // Small calls one after the other: an api_fetch until its body has ended, then an error report until it is
  // answered. The median latency of each pair, in microseconds.
  auto small_calls = [&]() -> double {
    std::vector<double> latencies;
    for (int i = 0; i < kSmallCallsPerRound; ++i) {
      const std::uint64_t channel = next_channel++;
      const auto begun = Clock::now();
      fetch("small", channel);
      if (!page.wait_for_end(channel)) {
        std::fprintf(stderr, "a small call did not end\n");
        std::exit(1);
      }
      page.forget(channel);
      std::promise<core::Outcome> answered;
      dispatcher.dispatch(core::kMainWindowLabel, "sentry_envelope", {{"body", envelope}}, std::nullopt,
                          [&answered](core::Outcome outcome) { answered.set_value(std::move(outcome)); });
      auto status = answered.get_future().get();
      if (!status || std::get<core::Json>(*status) != 202) {
        std::fprintf(stderr, "an error report was not answered as dropped\n");
        std::exit(1);
      }
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
    }
    return summary(latencies).median;
  };

  // The large body runs from its start until the page has taken all of it.
  auto big_running = [&]() -> std::pair<double, double> {
    page.reset_big();
    const auto begun = Clock::now();
    fetch("big", kBigChannel);
    // The small calls start once the body streams and its window has filled.
    while (page.big_bytes() < kChannelWindow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double latency = small_calls();
    if (!page.wait_for_end(kBigChannel) || page.big_bytes() != body_size) {
      std::fprintf(stderr, "the large body did not arrive whole\n");
      std::exit(1);
    }
    page.forget(kBigChannel);
    const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    return {latency, body_size / seconds / (1024 * 1024)};
  };

  small_calls();  // warm-up: connections, the pool's threads
  std::vector<double> ratios, alone_us, beside_us, big_rate;
  for (int round = 0; round < rounds; ++round) {
    double alone = 0;
    std::pair<double, double> beside;
    if (round % 2 == 0) {
      alone = small_calls();
      beside = big_running();
    } else {
      beside = big_running();
      alone = small_calls();
    }
    std::printf(
        "round %d: small calls alone %.0f us, beside the %llu MiB body %.0f us (ratio %.2f); the body "
        "at %.0f MiB/s (page %.0f MiB/s)\n",
        round + 1, alone, static_cast<unsigned long long>(mib), beside.first, beside.first / alone, beside.second,
        page_rate / (1024 * 1024));
    std::fflush(stdout);
    ratios.push_back(beside.first / alone);
    alone_us.push_back(alone);
    beside_us.push_back(beside.first);
  }
  const Summary ratio = summary(ratios);
  std::printf(
      "small-call latency beside/alone: min %.2f median %.2f max %.2f (alone median %.0f us, beside median "
      "%.0f us)\n",
      ratio.min, ratio.median, ratio.max, summary(alone_us).median, summary(beside_us).median);
  std::printf("peak resident memory: %.1f MiB (window per channel %zu MiB, body %llu MiB)\n",
              peak_resident_kib() / 1024.0, kChannelWindow >> 20, static_cast<unsigned long long>(mib));
  std::fflush(stdout);
  kestrin::testing::remove_tree(home);
  std::_Exit(0);
}
