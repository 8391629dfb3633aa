#pragma once
// The single managed state of the host, reachable from every command handler.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/environments.h"
#include "core/desktop_config.h"

namespace kestrin::core {

/// Notifications shown since the main window last had focus.
struct NotificationTracker {
  std::uint32_t unseen = 0;
  std::vector<std::string> threads;  // without duplicates, in order of first notification
};

class AppState {
 public:
  AppState(std::filesystem::path data_dir, std::string version, bool smoke_test, DesktopConfig config,
           config::Environment selected)
      : data_dir(std::move(data_dir)),
        version(std::move(version)),
        smoke_test(smoke_test),
        settings_file(this->data_dir / "settings.json"),
        config_(std::move(config)),
        selected_environment_(selected) {}

  const std::filesystem::path data_dir;
  const std::string version;
  const bool smoke_test;
  const std::filesystem::path settings_file;

  /// A copy of the page configuration in force.
  DesktopConfig config() const {
    std::shared_lock guard(config_lock_);
    return config_;
  }
  void replace_config(DesktopConfig config) {
    std::unique_lock guard(config_lock_);
    config_ = std::move(config);
  }

  /// Serialises environment switches and writes of the settings file; guards the selected environment.
  std::mutex settings_lock;
  config::Environment& selected_environment() { return selected_environment_; }  // under settings_lock

  std::mutex notifications_lock;
  NotificationTracker notifications;  // under notifications_lock

 private:
  mutable std::shared_mutex config_lock_;
  DesktopConfig config_;
  config::Environment selected_environment_;
};

}  // namespace kestrin::core
