#pragma once
// An in-process host with the headless shell and its own temporary home folder, for integration tests.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/host.h"
#include "headless/headless_shell.h"
#include "support/eventually.h"
#include "support/files.h"
#include "wiring/start.h"

namespace kestrin::testing {

/// A temporary folder used as HOME and for every XDG base folder while it lives.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return root_; }
  /// The host's data folder below this home.
  std::filesystem::path data_dir() const { return root_ / ".local/share" / core::kAppId; }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct TestHostOptions {
  bool smoke_test = false;
  /// Runs before the host is set up (to seed files in the home folder).
  std::function<void(const TempHome&)> before_setup;
  /// How the subsystems are built (test key stores, loopback servers); smoke_test above wins for the host.
  wiring::StartOptions start;
};

class TestHost {
 public:
  explicit TestHost(TestHostOptions options = {});
  ~TestHost();

  core::Host& host() { return *app_->host; }
  /// The started application with the services its subsystems handed back.
  wiring::Application& app() { return *app_; }
  headless::HeadlessShell& shell() { return shell_; }
  const TempHome& home() const { return home_; }

  /// Calls a command as the page would and waits for its outcome, running main-thread tasks meanwhile.
  [[nodiscard]] core::Outcome call(std::string_view command, core::Json args = core::Json::object(),
                                   std::optional<core::RawBody> raw = std::nullopt,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Runs queued main-thread tasks.
  void run_pending() { shell_.run_pending(); }
  /// Every line the shell has written so far (events, channel items, window changes, ...).
  std::vector<core::Json> lines();
  /// Waits (running main-thread tasks) until a written line satisfies `match`; returns it.
  std::optional<core::Json> wait_for_line(const std::function<bool(const core::Json&)>& match,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// The lines written since the last take (or since the start), forgetting them.
  std::vector<core::Json> take_lines();
  /// Forgets the lines written so far.
  void clear_lines();

 private:
  TempHome home_;
  std::mutex lines_lock_;
  std::vector<core::Json> lines_;
  headless::LineWriter writer_;
  headless::HeadlessShell shell_;
  std::unique_ptr<wiring::Application> app_;
};

/// Unwraps a JSON outcome, failing the test when it is a rejection or raw bytes.
core::Json expect_json(const core::Outcome& outcome);
/// The rejection value of an outcome, failing the test when it succeeded.
core::Json expect_rejection(const core::Outcome& outcome);

}  // namespace kestrin::testing
