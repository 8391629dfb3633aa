#pragma once
// The update check, the pending update and the installation that restarts into the new version.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/host.h"
#include "http/http_client.h"
#include "update/installer.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace kestrin::update {

/// How an updater is configured; without an endpoint or a public key there is no updater.
struct UpdaterSettings {
  std::string endpoint;                           // the release manifest's address
  std::string public_key;                         // base64 of the minisign public-key file
  std::string ca_file;                            // trust anchors instead of the system store (a private server, tests)
  std::chrono::milliseconds check_delay{10'000};  // from start-up to the silent check
  /// A check or download that moves fewer than `min_speed` bytes per second for `stall_time` has stalled and
  /// fails; each also has a limit on its whole duration.
  long min_speed = 1024;
  std::chrono::seconds stall_time{30};
  std::chrono::milliseconds check_timeout{std::chrono::minutes(2)};
  std::chrono::milliseconds download_timeout{std::chrono::hours(1)};
  /// The most an unpacked release may take, whatever its archive's size (see UnpackLimits).
  std::uint64_t max_unpacked_bytes = UnpackLimits{}.max_bytes;
  /// Where the program is installed; the running program's folder when absent.
  std::optional<Installation> installation;
};

/// The update found by the last check, until an installation takes it.
struct PendingUpdate {
  Release release;
};

/// Called on the main thread with the program to start once the new version is installed; it returns only when
/// the restart failed, with the reason.
using Restart = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  Updater(core::Host& host, UpdaterSettings settings, PublicKey key, Installation installation, Restart restart);
  ~Updater();

  /// Checks the endpoint; a found update becomes the pending one, is announced and shown in the menu. An
  /// interactive check also tells the user what it found. Blocks: run it on the pool.
  void check(bool interactive);

  /// Downloads, verifies and installs the pending update, then restarts into it. Blocks: run it on the pool.
  /// Returns once the restart is queued; `restart_failed` then gets the reason if the restart fails (the call
  /// that asked is answered with it). An error is also shown to the user and leaves the update pending.
  [[nodiscard]] std::expected<void, std::string> install_pending(std::function<void(std::string)> restart_failed = {});

  /// The pending update's version.
  [[nodiscard]] std::optional<std::string> pending_version() const;

  /// Where the program is installed.
  const Installation& installation() const { return installation_; }

  /// What rebuilds the menu when the pending update changes (main thread).
  void on_pending_changed(std::function<void()> rebuild) { rebuild_menu_ = std::move(rebuild); }

  /// Starts the silent check after the configured delay, on the pool. Cancelled when the updater goes away.
  void start_background_check();

 private:
  [[nodiscard]] std::expected<Release, std::string> fetch_release();
  [[nodiscard]] std::expected<void, std::string> install(const Release& release);
  void rebuild_menu();
  void offer(const Release& release);
  void show_error(std::string text);

  core::Host& host_;
  UpdaterSettings settings_;
  PublicKey key_;
  Installation installation_;
  Restart restart_;
  std::string platform_;
  util::HttpClient check_http_;     // the manifest
  util::HttpClient download_http_;  // the release archive, on the same transfer loop
  std::function<void()> rebuild_menu_;

  mutable std::mutex pending_lock_;  // held only to replace, take or read
  std::optional<PendingUpdate> pending_;
  std::atomic<bool> installing_{false};

  struct StopSignal {
    std::mutex lock;
    std::condition_variable wake;
    bool stopped = false;
  };
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
};

/// The trusted comment's `key:value` field (fields are separated by white space), or nothing.
[[nodiscard]] std::optional<std::string> trusted_field(std::string_view comment, std::string_view key);

}  // namespace kestrin::update
