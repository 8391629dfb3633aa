// Streams a large body from a loopback server through api_fetch into a counting channel, and compares the
// throughput with libcurl downloading the same body straight to memory. Also samples the resident memory of
// the process while the proxy streams, which must stay flat whatever the body size, and compares with the curl
// program writing the body to /dev/null. Run by hand: build-dir/bin/cloud_stream_bench [MiB[,MiB...]] [rounds]
// With several sizes (e.g. `cloud_stream_bench 256,1024 5`) every round streams each size, and the host's peak
// resident size at the largest over the smallest shows whether its memory stays flat.
#include <curl/curl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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

// The curl program downloading `url` to /dev/null, as a user would compare; MiB/s from start to exit.
double curl_program(const std::string& url, std::uint64_t body_size) {
  const auto started = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execlp("curl", "curl", "--silent", "--fail", "--output", "/dev/null", url.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto elapsed = Clock::now() - started;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed (status %d)\n", status);
    std::exit(1);
  }
  return mib_per_s(body_size, elapsed);
}

std::string stats(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return fmt::format("min {:.2f} median {:.2f} max {:.2f}", values.front(), values[values.size() / 2], values.back());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// What one body size measured over the rounds.
struct Size {
  std::uint64_t mib = 0;
  std::vector<double> proxy, plain, discard, curl, ratios, curl_ratios, peaks;
  std::size_t worst_growth = 0, worst_peak = 0;
  std::uint64_t chunks = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Size> sizes;
  for (const char* at = argc > 1 ? argv[1] : "256"; *at;) {
    char* end = nullptr;
    sizes.push_back({.mib = std::max<std::uint64_t>(1, std::strtoull(at, &end, 10))});
    at = *end == ',' ? end + 1 : end;
    if (end == at && *at) break;  // not a number
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  // A private home so the host's folders land in a temporary place.
  const std::string home = kestrin::testing::make_temp_dir("kestrin-bench").string();
  ::setenv("HOME", home.c_str(), 1);
  for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
    ::unsetenv(variable);

  // The body server: one 64 KiB block repeated, as many MiB as the path says.
  httplib::Server server;
  static const std::string block(64 * 1024, 'k');
  server.Get(R"(/kestrin-api/big/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    const std::uint64_t body_size = std::stoull(request.matches[1].str()) * 1024 * 1024;
    response.set_content_provider(body_size, "application/octet-stream",
                                  [](size_t offset, size_t length, httplib::DataSink& sink) {
                                    (void)offset;
                                    return sink.write(block.data(), std::min(length, block.size()));
                                  });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread([&] { server.listen_after_bind(); }).detach();
  const std::string api = fmt::format("http://127.0.0.1:{}/kestrin-api/", port);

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

  // The throughput through the host; `peak` the largest resident size sampled while streaming.
  auto through_proxy = [&](const std::string& url, std::uint64_t body_size, std::size_t& peak_growth,
                           std::size_t& peak) -> double {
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
    peak = sampler.stop();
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
  auto direct = [&](const std::string& url, std::uint64_t body_size, bool keep) -> double {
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

  for (int round = 0; round < rounds; ++round) {
    // The sizes take turns going first, and the order of the four runs is reversed every other round, so none
    // always runs first or last.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      Size& size = sizes[round % 2 == 0 ? i : sizes.size() - 1 - i];
      const std::uint64_t body_size = size.mib * 1024 * 1024;
      const std::string url = fmt::format("{}big/{}", api, size.mib);
      std::size_t growth = 0, peak = 0;
      double proxy = 0, plain = 0, discard = 0, curl = 0;
      if (round % 2 == 0) {
        proxy = through_proxy(url, body_size, growth, peak);
        size.chunks = shell.sink.chunks();
        plain = direct(url, body_size, true);
        discard = direct(url, body_size, false);
        curl = curl_program(url, body_size);
      } else {
        curl = curl_program(url, body_size);
        discard = direct(url, body_size, false);
        plain = direct(url, body_size, true);
        proxy = through_proxy(url, body_size, growth, peak);
        size.chunks = shell.sink.chunks();
      }
      std::printf(
          "round %d, %llu MiB: api_fetch %.0f MiB/s (%llu chunks, resident peak %.1f MiB, growth %.1f MiB), libcurl "
          "to memory %.0f MiB/s, libcurl discarding %.0f MiB/s, curl to /dev/null %.0f MiB/s\n",
          round + 1, static_cast<unsigned long long>(size.mib), proxy, static_cast<unsigned long long>(size.chunks),
          peak / (1024.0 * 1024.0), growth / (1024.0 * 1024.0), plain, discard, curl);
      std::fflush(stdout);
      size.proxy.push_back(proxy);
      size.plain.push_back(plain);
      size.discard.push_back(discard);
      size.curl.push_back(curl);
      size.ratios.push_back(proxy / discard);
      size.curl_ratios.push_back(proxy / curl);
      size.worst_growth = std::max(size.worst_growth, growth);
      size.worst_peak = std::max(size.worst_peak, peak);
      size.peaks.push_back(static_cast<double>(peak));
    }
  }
  for (const auto& size : sizes) {
    const double best_proxy = *std::max_element(size.proxy.begin(), size.proxy.end());
    const double best_direct = *std::max_element(size.plain.begin(), size.plain.end());
    const double best_discard = *std::max_element(size.discard.begin(), size.discard.end());
    std::printf(
        "body %llu MiB: api_fetch best %.0f MiB/s, libcurl to memory best %.0f MiB/s, ratio %.2f "
        "(libcurl discarding %.0f MiB/s, ratio %.2f); largest resident growth while streaming %.1f MiB\n",
        static_cast<unsigned long long>(size.mib), best_proxy, best_direct, best_proxy / best_direct, best_discard,
        best_proxy / best_discard, size.worst_growth / (1024.0 * 1024.0));
    std::printf("body %llu MiB medians: api_fetch %.0f MiB/s, curl to /dev/null %.0f MiB/s\n",
                static_cast<unsigned long long>(size.mib), median(size.proxy), median(size.curl));
    // The channel counts the body without keeping it, as the discarding transfer does: that pair is like for
    // like. With one size the rows keep their plain labels.
    const std::string at = sizes.size() == 1 ? "" : fmt::format(" at {} MiB", size.mib);
    std::printf("api_fetch/libcurl discarding%s: %s\n", at.c_str(), stats(size.ratios).c_str());
    std::printf("api_fetch/curl to /dev/null%s: %s\n", at.c_str(), stats(size.curl_ratios).c_str());
    std::printf("host peak resident while streaming %llu MiB: %.1f MiB (growth over the start %.1f MiB)\n",
                static_cast<unsigned long long>(size.mib), size.worst_peak / (1024.0 * 1024.0),
                size.worst_growth / (1024.0 * 1024.0));
  }
  if (sizes.size() > 1) {
    // Each round's peak at the largest size over the same round's at the smallest: 1 when memory stays flat.
    const Size& small = sizes.front();
    const Size& large = sizes.back();
    std::vector<double> quotients;
    for (int round = 0; round < rounds; ++round) quotients.push_back(large.peaks[round] / small.peaks[round]);
    std::printf("host peak resident %llu/%llu MiB: %s\n", static_cast<unsigned long long>(large.mib),
                static_cast<unsigned long long>(small.mib), stats(quotients).c_str());
  }
  std::fflush(stdout);
  kestrin::testing::remove_tree(home);
  std::_Exit(0);
}
