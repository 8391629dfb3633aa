// thread_census: the host's thread count at rest and with work open: 6 terminals, then 3 watches, 2 runtimes and
// 10 api_fetch streams that a loopback server keeps trickling. Each stage takes about half a minute, the time the
// task pool's idle workers take to end. The host runs in this process (headless shell,
// every module installed), so /proc/self/task counts its threads; the census's own threads (the loopback server
// and its connections) are counted apart by name and left out. It runs beside the stand-in runtime, in the
// local-runs test folder:  cd build/tests/local-runs && ./thread_census
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "auth/auth_service.h"
#include "bench/api_bench.h"
#include "config/environments.h"
#include "core/host.h"
#include "headless/headless_shell.h"
#include "support/files.h"
#include "util/logging.h"
#include "wiring/start.h"

namespace {

using namespace kestrin;
namespace fs = std::filesystem;

// Thread names of this process, with how many threads carry each.
std::map<std::string, int> thread_names() {
  std::map<std::string, int> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  return names;
}

// The server's threads are named here before they serve, so the count can leave them out.
constexpr const char* kServerThread = "census-server";

// The host's threads now, and their names.
int count_host_threads(std::string* listing) {
  int total = 0;
  for (const auto& [name, count] : thread_names()) {
    if (name == kServerThread) continue;
    total += count;
    if (listing) *listing += fmt::format(" {}x{}", name, count);
  }
  return total;
}

// A stage's count once the task pool's workers started by its commands (one per command running at once, at
// most 64) have been idle long enough to end (30 s): what stays is what the open work holds.
int host_threads(const char* stage) {
  const int peak = count_host_threads(nullptr);
  std::this_thread::sleep_for(std::chrono::seconds(32));
  std::string listing;
  const int settled = count_host_threads(&listing);
  std::printf("%-24s %2d threads (%2d just after its commands):%s\n", stage, settled, peak, listing.c_str());
  return settled;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path home = testing::make_temp_dir("kestrin-census");
  ::setenv("HOME", home.c_str(), 1);
  for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
    ::unsetenv(variable);
  log::init(log::Console::Stderr, std::nullopt);
  const fs::path root = home / "workspace";
  for (const char* folder : {"a", "b", "c"}) fs::create_directories(root / folder);
  fs::create_directories(home / ".local/share" / core::kAppId);
  std::ofstream(home / ".local/share" / core::kAppId / "local-folders.json") << "[\"" << root.string() << "\"]";

  // A server whose answers trickle: 1 KiB every 100 ms until the census ends.
  std::atomic<bool> serving = true;
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };  // created by the listener: named as it is
  server.Get("/kestrin-api/stream", [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      static const std::string block(1024, 's');
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!serving) {
        sink.done();
        return true;
      }
      return sink.write(block.data(), block.size());
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] {
    ::pthread_setname_np(::pthread_self(), kServerThread);
    server.listen_after_bind();
  });
  const std::string api = fmt::format("http://127.0.0.1:{}/kestrin-api/", port);
  if (!bench::point_environments_at(api)) return 1;

  std::atomic<int> stream_items = 0;
  headless::LineWriter out([&](const nlohmann::ordered_json& line) {
    if (line.contains("channel")) ++stream_items;
  });
  headless::HeadlessShell shell(out);
  wiring::StartOptions options = bench::options_with_fixed_token();
  auto started = wiring::start(shell, std::move(options));
  if (!started) {
    std::fprintf(stderr, "host start failed: %s\n", started.error().c_str());
    return 1;
  }
  auto& app = **started;

  std::atomic<int> answered = 0, failed = 0;
  std::uint64_t channel = 1;
  auto call = [&](std::string_view command, core::Json args) {
    app.host->dispatcher().dispatch(core::kMainWindowLabel, command, std::move(args), std::nullopt,
                                    [&, name = std::string(command)](core::Outcome outcome) {
                                      if (!outcome) {
                                        std::fprintf(stderr, "%s failed: %s\n", name.c_str(),
                                                     outcome.error().value.dump().c_str());
                                        ++failed;
                                      }
                                      ++answered;
                                    });
  };
  // Runs the shell's main-thread work until `done` holds (pool commands answer on their own thread and streams
  // arrive on the host's threads, so the main loop is woken now and then to look).
  auto pump_until = [&](const std::function<bool()>& done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "%s: no answer within 30 s\n", what);
        std::exit(1);
      }
      shell.run_on_main([] {});
      shell.run_until([] { return true; });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  auto settle = [&](int expected) {
    pump_until([&] { return answered.load() >= expected; }, "the calls");
    if (failed) {
      std::fprintf(stderr, "calls did not all succeed\n");
      std::exit(1);
    }
  };

  int calls = 0;
  const int at_rest = host_threads("at rest");
  for (int i = 0; i < 6; ++i, ++calls)
    call("local_terminal_open", {{"root", root.string()},
                                 {"name", fmt::format("t{}", i)},
                                 {"cols", 80},
                                 {"rows", 24},
                                 {"viewId", fmt::format("v{}", i)},
                                 {"onOutput", fmt::format("__CHANNEL__:{}", channel++)}});
  settle(calls);
  const int terminals = host_threads("6 terminals");
  for (const char* folder : {"a", "b", "c"}) {
    call("local_watch_start", {{"id", std::string("w-") + folder},
                               {"root", (root / folder).string()},
                               {"onEvent", fmt::format("__CHANNEL__:{}", channel++)}});
    ++calls;
  }
  settle(calls);
  const int watches = host_threads("+ 3 watches");
  for (int i = 0; i < 2; ++i, ++calls)
    call("local_runtime_open",
         {{"id", fmt::format("census-{}", i)}, {"onMessage", fmt::format("__CHANNEL__:{}", channel++)}});
  settle(calls);
  const int runtimes = host_threads("+ 2 runtimes");
  for (int i = 0; i < 10; ++i)
    call("api_fetch", {{"id", fmt::format("stream-{}", i)},
                       {"request", {{"method", "GET"}, {"url", api + "stream"}}},
                       {"onBody", fmt::format("__CHANNEL__:{}", channel++)}});
  pump_until([&] { return stream_items.load() > 100; }, "the streams");
  const int streams = host_threads("+ 10 streaming fetches");

  serving = false;
  app.on_exit();
  started->reset();
  server.stop();
  listener.join();
  testing::remove_tree(home);
  std::printf("threads: at rest %d, 6 terminals %d, + 3 watches %d, + 2 runtimes %d, + 10 streams %d\n", at_rest,
              terminals, watches, runtimes, streams);
  return 0;
}
