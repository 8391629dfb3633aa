/*
 * Runs the application on a headless shell inside a temporary home and lets tests send commands
 * and read the lines it writes. Output passes through writer_ into lines_, guarded by lines_lock_.
 * call() and wait_for_line() run the shell's pending work while they wait, so a test needs no
 * event loop of its own.
 */
#include "support/test_host.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

namespace kestrin::testing {

namespace {
constexpr const char* kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"};
}

// Saves each old value before changing any, with nullopt for a variable that was unset, so the
// destructor can tell unset from empty. The environment belongs to the whole process, so nested
// homes must go in reverse order.
TempHome::TempHome() : root_(make_temp_dir()) {
  for (const char* name : kVariables) {
    const char* value = std::getenv(name);
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root_ / ".local/state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root_ / ".cache").c_str(), 1);
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  remove_tree(root_);
}

TestHost::TestHost(TestHostOptions options)
    : writer_([this](const core::Json& line) {
        std::scoped_lock guard(lines_lock_);
        lines_.push_back(line);
      }),
      shell_(writer_) {
  // The home exists and the host has not started, so files laid down here are in place at its
  // start.
  if (options.before_setup) options.before_setup(home_);
  // These assignments replace whatever the test put in options.start for the same settings.
  options.start.host.smoke_test = options.smoke_test;
  options.start.host.app_version = KESTRIN_VERSION;
  options.start.resolve_login_path_at_start = false;
  auto started = wiring::start(shell_, std::move(options.start));
  if (!started) throw std::runtime_error("host start failed: " + started.error());
  app_ = std::move(*started);
}

TestHost::~TestHost() {
  // Exit comes before the last turn, so work it queues for the shell still runs while the
  // application exists.
  if (app_) app_->on_exit();
  shell_.run_pending();
}

core::Outcome TestHost::call(std::string_view command, core::Json args, std::optional<core::RawBody> raw,
                             std::chrono::milliseconds timeout) {
  // Shared with the callback instead of living on the stack: after a timeout this function has
  // returned, and a late answer still needs somewhere to go.
  auto result = std::make_shared<std::optional<core::Outcome>>();
  auto lock = std::make_shared<std::mutex>();
  app_->host->dispatcher().dispatch(core::kMainWindowLabel, command, std::move(args), std::move(raw),
                                    [result, lock](core::Outcome outcome) {
                                      std::scoped_lock guard(*lock);
                                      *result = std::move(outcome);
                                    });
  auto answered = [&] {
    std::scoped_lock guard(*lock);
    return result->has_value();
  };
  // The turn runs without the lock held, since run_pending may itself run the callback, which
  // takes it.
  if (eventually(answered, timeout, [this] { shell_.run_pending(); })) {
    std::scoped_lock guard(*lock);
    return std::move(**result);
  }
  ADD_FAILURE() << "no answer to " << command << " within " << timeout.count() << " ms";
  return core::reject("test timeout");
}

std::vector<core::Json> TestHost::lines() {
  std::scoped_lock guard(lines_lock_);
  return lines_;
}

std::vector<core::Json> TestHost::take_lines() {
  std::scoped_lock guard(lines_lock_);
  // Reads and empties under one lock, so a line written between a separate lines() and
  // clear_lines() is not lost.
  return std::exchange(lines_, {});
}

void TestHost::clear_lines() {
  std::scoped_lock guard(lines_lock_);
  lines_.clear();
}

std::optional<core::Json> TestHost::wait_for_line(const std::function<bool(const core::Json&)>& match,
                                                  std::chrono::milliseconds timeout) {
  std::optional<core::Json> found;
  eventually(
      [&] {
        // `match` runs with the lock held, so it should look at its argument alone and not call
        // lines(). The hit is copied and stays recorded, so a later wait can find it again.
        std::scoped_lock guard(lines_lock_);
        auto hit = std::find_if(lines_.begin(), lines_.end(), match);
        if (hit != lines_.end()) found = *hit;
        return found.has_value();
      },
      timeout, [this] { shell_.run_pending(); });
  return found;
}

core::Json expect_json(const core::Outcome& outcome) {
  if (!outcome) {
    ADD_FAILURE() << "rejected: " << outcome.error().value.dump();
    return nullptr;
  }
  if (const auto* json = std::get_if<core::Json>(&*outcome)) return *json;
  if (const auto* text = std::get_if<core::JsonText>(&*outcome)) {
    // The false turns parse exceptions off: bad text comes back as a discarded value.
    auto parsed = core::Json::parse(text->text, nullptr, false);
    if (parsed.is_discarded()) ADD_FAILURE() << "result text is not JSON: " << text->text;
    return parsed;
  }
  ADD_FAILURE() << "raw bytes instead of JSON";
  return nullptr;
}

core::Json expect_rejection(const core::Outcome& outcome) {
  if (outcome) {
    ADD_FAILURE() << "expected a rejection";
    return nullptr;
  }
  return outcome.error().value;
}

}  // namespace kestrin::testing
