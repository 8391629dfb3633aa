// Streams a large body from a loopback server through api_fetch into a counting channel, and compares the
// throughput with libcurl downloading the same body straight to memory. Also samples the resident memory of
// the process while the proxy streams, which must stay flat whatever the body size.
// Run by hand: build-dir/bin/cloud_stream_bench [MiB] [rounds]
#include <curl/curl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/api_bench.h"
#include "cloud/install.h"
#include "config/environments.h"
#include "core/host.h"
#include "headless/headless_shell.h"
#include "support/files.h"
#include "wiring/start.h"

namespace {

using namespace kestrin;
using Clock = std::chrono::steady_clock;

// Counts body bytes and notes the final message instead of handing them to a page.
class CountingSink : public platform::ChannelSink {
 public:
  std::uint64_t current_page() const override { return 1; }
  bool send_json(std::uint64_t, std::uint64_t, const nlohmann::ordered_json& item) override {
    std::scoped_lock guard(lock_);
    final_ = item;
    finished_.notify_all();
    return true;
  }
  bool send_bytes(std::uint64_t, std::uint64_t, std::span<const std::uint8_t> item) override {
    bytes_.fetch_add(item.size(), std::memory_order_relaxed);
    chunks_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void reset() {
    std::scoped_lock guard(lock_);
    final_ = nullptr;
    bytes_ = 0;
    chunks_ = 0;
  }
  nlohmann::ordered_json wait_for_final() {
    std::unique_lock guard(lock_);
    finished_.wait(guard, [this] { return !final_.is_null(); });
    return final_;
  }
  std::uint64_t bytes() const { return bytes_.load(); }
  std::uint64_t chunks() const { return chunks_.load(); }

 private:
  std::mutex lock_;
  std::condition_variable finished_;
  nlohmann::ordered_json final_;
  std::atomic<std::uint64_t> bytes_{0}, chunks_{0};
};

class BenchShell : public headless::HeadlessShell {
 public:
  using HeadlessShell::HeadlessShell;
  platform::ChannelSink& channels() override { return sink; }
  CountingSink sink;
};

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Samples the resident size until stopped; keeps the largest.
class MemorySampler {
 public:
  MemorySampler()
      : thread_([this] {
          while (!stop_) {
            peak_ = std::max<std::size_t>(peak_, resident_bytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  std::size_t stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread thread_;
};

double mib_per_s(std::uint64_t bytes, Clock::duration elapsed) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(elapsed).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::uint64_t body_size = mib * 1024 * 1024;

  // A private home so the host's folders land in a temporary place.
  const std::string home = kestrin::testing::make_temp_dir("kestrin-bench").string();
  ::setenv("HOME", home.c_str(), 1);
  for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
    ::unsetenv(variable);

  // The body server: one 64 KiB block repeated.
  httplib::Server server;
  static const std::string block(64 * 1024, 'k');
  server.Get("/kestrin-api/big", [body_size](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(body_size, "application/octet-stream",
                                  [](size_t offset, size_t length, httplib::DataSink& sink) {
                                    (void)offset;
                                    return sink.write(block.data(), std::min(length, block.size()));
                                  });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread([&] { server.listen_after_bind(); }).detach();
  const std::string api = fmt::format("http://127.0.0.1:{}/kestrin-api/", port);
  const std::string url = api + "big";

  if (!bench::point_environments_at(api)) return 1;

  headless::LineWriter out([](const nlohmann::ordered_json&) {});
  BenchShell shell(out);
  wiring::StartOptions options = bench::options_with_fixed_token();
  auto started = wiring::start(shell, std::move(options));
  if (!started) {
    std::fprintf(stderr, "host start failed: %s\n", started.error().c_str());
    return 1;
  }
  auto& host = (*started)->host;

  auto through_proxy = [&](std::size_t& peak_growth) -> double {
    shell.sink.reset();
    std::size_t before = resident_bytes();
    MemorySampler sampler;
    auto started = Clock::now();
    host->dispatcher().dispatch(
        core::kMainWindowLabel, "api_fetch",
        {{"id", "bench"}, {"request", {{"method", "GET"}, {"url", url}}}, {"onBody", "__CHANNEL__:1"}}, std::nullopt,
        [&](core::Outcome outcome) {
          if (!outcome) std::fprintf(stderr, "api_fetch failed: %s\n", outcome.error().value.dump().c_str());
        });
    auto final_item = shell.sink.wait_for_final();
    auto elapsed = Clock::now() - started;
    std::size_t peak = sampler.stop();
    peak_growth = peak > before ? peak - before : 0;
    if (final_item != nlohmann::ordered_json{{"type", "end"}} || shell.sink.bytes() != body_size) {
      std::fprintf(stderr, "proxy stream incomplete: %s, %llu bytes\n", final_item.dump().c_str(),
                   static_cast<unsigned long long>(shell.sink.bytes()));
      std::exit(1);
    }
    return mib_per_s(body_size, elapsed);
  };

  // libcurl alone, with the receive buffer the host's client uses, keeping the body in memory (the reference) or
  // only counting it.
  auto direct = [&](bool keep) -> double {
    std::string memory;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, cloud::proxy_client_settings().receive_buffer);
    if (keep)
      curl_easy_setopt(
          easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
            static_cast<std::string*>(user)->append(data, size * count);
            return size * count;
          });
    else
      curl_easy_setopt(
          easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void* user) -> size_t {
            static_cast<std::string*>(user)->resize(static_cast<std::string*>(user)->size() + size * count);
            static_cast<std::string*>(user)->clear();
            return size * count;
          });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &memory);
    auto started = Clock::now();
    CURLcode code = curl_easy_perform(easy);
    auto elapsed = Clock::now() - started;
    curl_easy_cleanup(easy);
    if (code != CURLE_OK || (keep && memory.size() != body_size)) {
      std::fprintf(stderr, "direct download failed\n");
      std::exit(1);
    }
    return mib_per_s(body_size, elapsed);
  };

  double best_proxy = 0, best_direct = 0, best_discard = 0;
  std::vector<double> ratios;
  std::size_t worst_growth = 0;
  std::uint64_t chunks = 0;
  for (int round = 0; round < rounds; ++round) {
    std::size_t growth = 0;
    double proxy = 0, plain = 0, discard = 0;
    // The order of the three runs is reversed every other round, so none always runs first or last.
    if (round % 2 == 0) {
      proxy = through_proxy(growth);
      chunks = shell.sink.chunks();
      plain = direct(true);
      discard = direct(false);
    } else {
      discard = direct(false);
      plain = direct(true);
      proxy = through_proxy(growth);
      chunks = shell.sink.chunks();
    }
    std::printf(
        "round %d: api_fetch %.0f MiB/s (%llu chunks, resident growth %.1f MiB), libcurl to memory %.0f MiB/s, "
        "libcurl discarding %.0f MiB/s\n",
        round + 1, proxy, static_cast<unsigned long long>(chunks), growth / (1024.0 * 1024.0), plain, discard);
    ratios.push_back(proxy / discard);
    best_discard = std::max(best_discard, discard);
    best_proxy = std::max(best_proxy, proxy);
    best_direct = std::max(best_direct, plain);
    worst_growth = std::max(worst_growth, growth);
  }
  std::printf(
      "body %llu MiB: api_fetch best %.0f MiB/s, libcurl to memory best %.0f MiB/s, ratio %.2f "
      "(libcurl discarding %.0f MiB/s, ratio %.2f); largest resident growth while streaming %.1f MiB\n",
      static_cast<unsigned long long>(mib), best_proxy, best_direct, best_proxy / best_direct, best_discard,
      best_proxy / best_discard, worst_growth / (1024.0 * 1024.0));
  std::sort(ratios.begin(), ratios.end());
  // The channel counts the body without keeping it, as the discarding transfer does: that pair is like for like.
  std::printf("api_fetch/libcurl discarding: min %.2f median %.2f max %.2f\n", ratios.front(),
              ratios[ratios.size() / 2], ratios.back());
  std::fflush(stdout);
  kestrin::testing::remove_tree(home);
  std::_Exit(0);
}
