/*
 * Takes an update from the check to the restart. A check fetches the manifest and keeps a newer
 * release as the pending one; install_pending takes that release, has it downloaded, verified and
 * swapped in, and queues the restart on the main thread. The pending release is shared between
 * threads under pending_lock_, and installing_ admits one installation at a time. Queued work
 * holds a weak pointer to the updater, or a shared one for the restart, so the updater must be
 * owned by a std::shared_ptr.
 */
#include "update/updater.h"

#include <fmt/format.h>

#include "util/logging.h"

namespace kestrin::update {
namespace {

// 1 MiB for the manifest and 1 GiB for a release, whose body sits in memory as a whole while it is
// verified and unpacked.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
constexpr std::size_t kMaxDownloadBytes = std::size_t{1} << 30;

// Serves both clients, which differ only in the total timeout.
util::HttpSettings http_settings(const UpdaterSettings& settings, const std::string& version,
                                 std::chrono::milliseconds total_timeout) {
  util::HttpSettings http;
  http.connect_timeout = std::chrono::seconds(30);
  http.total_timeout = total_timeout;
  // A server that stops sending must not hold the check, or the pending update, forever.
  http.low_speed_limit = settings.min_speed;
  http.low_speed_time = settings.stall_time;
  http.follow_redirects = true;  // release files are often served from another host
  // The signature protects the bytes, but over plain http anyone on the path could offer an update.
  http.https_only = true;
  http.user_agent = fmt::format("Kestrin/{}", version);
  http.ca_file = settings.ca_file;
  return http;
}

bool success(long status) { return status >= 200 && status < 300; }

}  // namespace

// Returns the value of the first field named `key`, with fields separated by spaces or tabs; a
// value therefore cannot contain either.
std::optional<std::string> trusted_field(std::string_view comment, std::string_view key) {
  constexpr std::string_view kSpace = " \t";
  while (!comment.empty()) {
    std::size_t start = comment.find_first_not_of(kSpace);
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    std::size_t end = comment.find_first_of(kSpace);
    std::string_view field = comment.substr(0, end);
    // The colon must directly follow the key: with "version", the field "version:1.2.0" gives
    // "1.2.0" and "versions:3" is passed over. "version:" gives an empty string, which is not the
    // same as no field.
    if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == ':')
      return std::string(field.substr(key.size() + 1));
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end);
  }
  return std::nullopt;
}

// Members are initialised in the order of their declaration, and the clients read settings_
// because the parameter has been moved from. So settings_ must be declared before both clients,
// and check_http_ before download_http_, which takes its loop.
Updater::Updater(core::Host& host, UpdaterSettings settings, PublicKey key, Installation installation, Restart restart)
    : host_(host),
      settings_(std::move(settings)),
      key_(key),
      installation_(std::move(installation)),
      restart_(std::move(restart)),
      platform_(platform_key(host.state().config().os, host.state().config().arch)),
      check_http_(http_settings(settings_, host.state().version, settings_.check_timeout)),
      download_http_(http_settings(settings_, host.state().version, settings_.download_timeout), check_http_.loop()) {}

// Ends the wait of a background check that has not begun yet. It does not wait for the task, which
// holds its own share of stop_ and can still use the lock once the updater is gone.
Updater::~Updater() {
  std::scoped_lock guard(stop_->lock);
  stop_->stopped = true;
  stop_->wake.notify_all();
}

void Updater::start_background_check() {
  // Only a weak pointer is captured, so a long delay does not keep the updater alive.
  bool started = host_.pool().spawn([weak = weak_from_this(), stop = stop_, delay = settings_.check_delay] {
    {
      std::unique_lock guard(stop->lock);
      // wait_for returns the predicate's value: true means stopped, false means the delay has
      // passed and the check is due.
      if (stop->wake.wait_for(guard, delay, [&] { return stop->stopped; })) return;
    }
    if (auto updater = weak.lock()) updater->check(false);
  });
  if (!started) log::get(log::kUpdater)->warn("update check failed: the task could not be started");
}

// Empty while the found release is being installed, because install_pending takes it out; a check
// finishing meanwhile can set a new one.
std::optional<std::string> Updater::pending_version() const {
  std::scoped_lock guard(pending_lock_);
  if (!pending_) return std::nullopt;
  return pending_->release.version_text;
}

void Updater::rebuild_menu() {
  host_.shell().run_on_main([weak = weak_from_this()] {
    if (auto updater = weak.lock(); updater && updater->rebuild_menu_) updater->rebuild_menu_();
  });
}

// Captures the shell but not the updater, so the message still appears if the updater is gone by
// then. The shell has to outlive the queued task.
void Updater::show_error(std::string text) {
  host_.shell().run_on_main([&shell = host_.shell(), text = std::move(text)] {
    shell.show_message(platform::MessageKind::Error, core::kProductName, text);
  });
}

std::expected<Release, std::string> Updater::fetch_release() {
  util::HttpRequest request{"GET", settings_.endpoint, {{"Accept", "application/json"}}, {}};
  auto response = check_http_.send(request, kMaxManifestBytes);
  if (!response) return std::unexpected(response.error());
  if (!success(response->status))
    return std::unexpected(fmt::format("the update server answered with status {}", response->status));
  return parse_manifest(response->body, platform_);
}

// Without `interactive`, a failure goes only to the log and the lack of a newer version is not
// mentioned.
void Updater::check(bool interactive) {
  auto release = fetch_release();
  if (!release) {
    log::get(log::kUpdater)->warn("update check failed: {}", release.error());
    if (interactive) show_error(fmt::format("Could not check for updates: {}", release.error()));
    return;
  }
  auto running = parse_version(host_.state().version);
  // Only a newer version is an update: an older or equal one (a stale or replayed manifest) is not taken.
  if (!running || release->version <= *running) {
    if (interactive)
      host_.shell().run_on_main([&shell = host_.shell()] {
        shell.show_message(platform::MessageKind::Info, core::kProductName, "You're running the latest version.");
      });
    return;
  }
  {
    std::scoped_lock guard(pending_lock_);
    // Replaces a release found by an earlier check. The lock is released before the event and the
    // menu rebuild, which may lead to reads of the pending version.
    pending_ = PendingUpdate{*release};
  }
  host_.emit("kestrin://update-available", release->version_text);
  rebuild_menu();
  if (interactive) offer(*release);
}

// The version is captured by value because the dialog runs after `release` may be gone. Accepting
// installs whatever is pending at that moment, which can be a newer release than the one named in
// the dialog.
void Updater::offer(const Release& release) {
  host_.shell().run_on_main([weak = weak_from_this(), &host = host_, version = release.version_text] {
    host.shell().ask("Update available", fmt::format("{} {} is available.", core::kProductName, version),
                     {"Restart to Update", "Later"}, [weak, &host](std::optional<std::size_t> choice) {
                       // An empty choice compares unequal to 0 as well, so a dialog closed without
                       // an answer counts as "Later".
                       if (choice != 0u) return;
                       // The restart replaces the page, which may hold unsaved work: it has its say first.
                       host.after_page_leaves("restart to update", [weak, &host] {
                         bool started = host.pool().spawn([weak] {
                           // The result can be dropped: install_pending logs and shows a failed
                           // installation itself.
                           if (auto updater = weak.lock()) (void)updater->install_pending();
                         });
                         if (!started)
                           log::get(log::kUpdater)->warn("update install failed: the task could not be started");
                       });
                     });
  });
}

// All checks work on the bytes in memory, and the installation folder is touched only by the last
// call. An error before that leaves the disk unchanged.
std::expected<void, std::string> Updater::install(const Release& release) {
  util::HttpRequest request{"GET", release.url, {{"Accept", "application/octet-stream"}}, {}};
  auto response = download_http_.send(request, kMaxDownloadBytes);
  if (!response) return std::unexpected(response.error());
  if (!success(response->status))
    return std::unexpected(fmt::format("Download request failed with status: {}", response->status));
  // The download lives only in memory: what is checked here is what gets unpacked.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(response->body.data()),
                                            response->body.size());
  auto signature = parse_signature(release.signature);
  if (!signature) return std::unexpected(signature.error());
  auto comment = verify(bytes, *signature, key_);
  if (!comment) return std::unexpected(comment.error());
  // The signed comment names what was signed, so a genuine older or foreign release cannot be passed off as
  // this one.
  auto signed_version = trusted_field(*comment, "version");
  // A missing field compares unequal and is refused. The texts must match exactly, so a signed
  // "1.2" does not serve a release "1.2.0".
  if (signed_version != release.version_text)
    return std::unexpected(fmt::format("the signature is for version {}, not {}", signed_version.value_or("(none)"),
                                       release.version_text));
  auto signed_platform = trusted_field(*comment, "platform");
  if (signed_platform != platform_)
    return std::unexpected(
        fmt::format("the signature is for platform {}, not {}", signed_platform.value_or("(none)"), platform_));
  auto running = parse_version(host_.state().version);
  if (!running || release.version <= *running)
    return std::unexpected(fmt::format("version {} is not newer than {}", release.version_text, host_.state().version));
  // Only the byte limit comes from the settings; the ratio, its floor and the entry count keep
  // their defaults.
  return install_archive(bytes, installation_, UnpackLimits{.max_bytes = settings_.max_unpacked_bytes});
}

std::expected<void, std::string> Updater::install_pending(std::function<void(std::string)> restart_failed) {
  std::optional<PendingUpdate> taken;
  {
    std::scoped_lock guard(pending_lock_);
    // Tested before installing_ is set, so that this early return cannot leave the flag on and
    // block later installations.
    if (!pending_) return std::unexpected("no update is pending");
    // One installation at a time: an update found while another installs waits for its turn.
    if (installing_.exchange(true)) return std::unexpected("an update is already being installed");
    // A plain move would leave pending_ engaged with a moved-from release; the exchange really
    // empties it.
    taken = std::exchange(pending_, std::nullopt);
  }
  auto installed = install(taken->release);
  if (!installed) {
    installing_ = false;
    log::get(log::kUpdater)->warn("update install failed: {}", installed.error());
    {
      // Back as the pending update, unless a later check has found one meanwhile.
      std::scoped_lock guard(pending_lock_);
      if (!pending_) pending_ = std::move(taken);
    }
    rebuild_menu();
    show_error(fmt::format("Could not install the update: {}", installed.error()));
    return std::unexpected(installed.error());
  }
  log::get(log::kUpdater)->info("update installed: {}, restarting", taken->release.version_text);
  // `self` keeps the updater alive until the restart has been tried. installing_ stays set until
  // then, so no second installation can start in between.
  host_.shell().run_on_main([this, self = shared_from_this(), restart_failed = std::move(restart_failed)] {
    auto restarted = restart_(installation_.root / installation_.executable);
    // Still here: the new version is installed but could not be started.
    installing_ = false;
    // Returning at all counts as a failure, even without an error. The release is not made pending
    // again, since it is already in place.
    std::string text = restarted ? std::string("the application did not restart") : restarted.error();
    log::get(log::kUpdater)->error("update restart failed: {}", text);
    host_.shell().show_message(platform::MessageKind::Error, core::kProductName,
                               fmt::format("Could not restart {}: {}", core::kProductName, text));
    if (restart_failed) restart_failed(text);
  });
  // Success means installed, with the restart queued; a failed restart is reported only through
  // `restart_failed`, the log and the message.
  return {};
}

}  // namespace kestrin::update
