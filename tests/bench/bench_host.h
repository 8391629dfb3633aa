#pragma once
// A started host (headless shell, every module installed) in a temporary home whose approved folder is
// <home>/workspace, beside an unapproved <home>/outside; commands are dispatched as the bridge does and
// waited for without sleeping. For the hand-run benchmarks.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "core/host.h"
#include "headless/headless_shell.h"
#include "support/files.h"
#include "util/logging.h"
#include "wiring/start.h"

namespace kestrin::bench {

/// Dispatches a command as the bridge does and runs the shell's main-thread work until it is answered, asleep
/// in between as the application's main loop would be.
[[nodiscard]] inline core::Outcome call_and_wait(wiring::Application& app, headless::HeadlessShell& shell,
                                                 std::string_view command, core::Json args,
                                                 std::optional<core::RawBody> raw = std::nullopt) {
  std::optional<core::Outcome> answer;
  std::mutex lock;
  app.host->dispatcher().dispatch(core::kMainWindowLabel, command, std::move(args), std::move(raw),
                                  [&](core::Outcome outcome) {
                                    {
                                      std::scoped_lock guard(lock);
                                      answer = std::move(outcome);
                                    }
                                    shell.run_on_main([] {});  // wakes the loop below
                                  });
  shell.run_until([&] {
    std::scoped_lock guard(lock);
    return answer.has_value();
  });
  return std::move(*answer);
}

class BenchHost {
 public:
  BenchHost() : writer_([](const nlohmann::ordered_json&) {}), shell_(writer_) {
    namespace fs = std::filesystem;
    log::init(log::Console::Stderr, std::nullopt);
    home_ = testing::make_temp_dir("kestrin-bench");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
    fs::create_directories(root());
    fs::create_directories(outside());
    fs::create_directories(home_ / "data" / core::kAppId);
    std::ofstream(home_ / "data" / core::kAppId / "local-folders.json") << "[\"" << root() << "\"]";
    wiring::StartOptions options;
    options.host = core::HostOptions{false, "bench"};
    auto started = wiring::start(shell_, std::move(options));
    if (!started) {
      std::fprintf(stderr, "host start failed: %s\n", started.error().c_str());
      std::exit(1);
    }
    app_ = std::move(*started);
  }
  ~BenchHost() { testing::remove_tree(home_); }

  std::string root() const { return (home_ / "workspace").string(); }
  std::string outside() const { return (home_ / "outside").string(); }
  wiring::Application& app() { return *app_; }

  [[nodiscard]] core::Outcome call(std::string_view command, core::Json args,
                                   std::optional<core::RawBody> raw = std::nullopt) {
    return call_and_wait(*app_, shell_, command, std::move(args), std::move(raw));
  }

 private:
  std::filesystem::path home_;
  headless::LineWriter writer_;
  headless::HeadlessShell shell_;
  std::unique_ptr<wiring::Application> app_;
};

}  // namespace kestrin::bench
