#pragma once
// Helpers of the local-runs tests: environment variables for a while, looking for live processes, and a page
// side that records what a channel delivers.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"
#include "support/processes.h"

namespace kestrin::testing {

/// Sets or clears environment variables while it lives.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const char* name, const char* value) { set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// Whether `pid` is still in the process table in any state, zombies included.
inline bool process_exists(pid_t pid) { return process_state(std::to_string(pid)).has_value(); }

/// Whether a live process has exactly these arguments.
inline bool process_running(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const auto& arg : argv) wanted += arg + '\0';
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = read_proc_file(entry.path() / "cmdline");
    auto state = process_state(name);
    if (text == wanted && state && *state != 'Z') return true;
  }
  return false;
}

/// The page side of channels: records every JSON item per channel, in delivery order.
class RecordingChannels final : public platform::ChannelSink {
 public:
  std::uint64_t current_page() const override { return 1; }
  bool send_json(std::uint64_t, std::uint64_t channel, const nlohmann::ordered_json& item) override {
    {
      std::scoped_lock guard(lock_);
      if (!accepting_) return false;
      items_[channel].push_back(item);
    }
    changed_.notify_all();
    return true;
  }
  bool send_bytes(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>) override { return false; }

  /// The page went away: items are refused from now on.
  void stop_accepting() {
    std::scoped_lock guard(lock_);
    accepting_ = false;
  }
  std::vector<nlohmann::ordered_json> items(std::uint64_t channel) {
    std::scoped_lock guard(lock_);
    return items_[channel];
  }
  /// Waits until some item of `channel` satisfies `match`; returns it.
  std::optional<nlohmann::ordered_json> wait_for(std::uint64_t channel,
                                                 const std::function<bool(const nlohmann::ordered_json&)>& match,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock guard(lock_);
    std::optional<nlohmann::ordered_json> found;
    changed_.wait_for(guard, timeout, [&] {
      for (const auto& item : items_[channel])
        if (match(item)) {
          found = item;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::vector<nlohmann::ordered_json>> items_;
  bool accepting_ = true;
};

}  // namespace kestrin::testing
