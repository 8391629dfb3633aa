/*
 * Creates the updater when its settings, key and installation folder all check out, and connects
 * it to the host's commands, the menu and the start-up work. The command handlers and menu hooks
 * share ownership of the updater, so it lives as long as they do. A null updater is a normal state
 * that the commands and menu_hooks handle.
 */
#include "update/install.h"

#include <string_view>

#include "util/logging.h"

namespace kestrin::update {
namespace {

using core::Call;
using core::Completion;
using core::NoArgs;
using core::RunsOn;

constexpr std::string_view kInstallForm = KESTRIN_INSTALL_FORM;

void register_commands(core::Host& host, const std::shared_ptr<Updater>& updater) {
  host.dispatcher().add<NoArgs>("update_pending", RunsOn::Main,
                                [updater](NoArgs, Call&) -> std::expected<core::Json, std::string> {
                                  auto version = updater ? updater->pending_version() : std::nullopt;
                                  return version ? core::Json(*version) : core::Json(nullptr);
                                });
  host.dispatcher().add_async<NoArgs>("update_apply", RunsOn::Pool, [updater](NoArgs, Call&, Completion done) {
    if (!updater) {
      done(core::reject("no update is pending"));
      return;
    }
    // On success the process restarts and the call stays unanswered; `done` lives on in the restart step and
    // answers only when the restart fails.
    auto installed = updater->install_pending([done](std::string error) { done(core::reject(std::move(error))); });
    // An installation that fails before the restart step is reported through the return value and
    // answered here.
    if (!installed) done(core::reject(installed.error()));
  });
}

}  // namespace

std::optional<UpdaterSettings> build_settings() {
  if (kInstallForm != "folder") return std::nullopt;  // a package manager owns the files
  UpdaterSettings settings;
  settings.endpoint = KESTRIN_UPDATE_ENDPOINT;
  settings.public_key = KESTRIN_UPDATE_PUBLIC_KEY;
  settings.ca_file = KESTRIN_UPDATE_CA_FILE;
  // The certificate file may stay empty; only the endpoint and the key are required.
  if (settings.endpoint.empty() || settings.public_key.empty()) return std::nullopt;
  return settings;
}

std::shared_ptr<Updater> install(core::Host& host, InstallOptions options) {
  std::shared_ptr<Updater> updater;
  // Settings passed in are taken as they are, so the install form is not consulted for them.
  auto settings = options.settings ? options.settings : build_settings();
  if (settings) {
    // Either failure is logged and leaves the updater null; a bad key is reported ahead of a bad
    // installation.
    auto key = decode_public_key(settings->public_key);
    auto installation = settings->installation ? *settings->installation : current_installation();
    if (!key)
      log::get(log::kUpdater)->error("updater: {}", key.error());
    else if (!installation)
      log::get(log::kUpdater)->error("updater: {}", installation.error());
    else
      updater =
          std::make_shared<Updater>(host, *settings, *key, *installation,
                                    [&host](const std::filesystem::path& program) -> std::expected<void, std::string> {
                                      // The host is captured by reference and must outlive the
                                      // updater.
                                      host.on_exit();  // local sessions end before the process is replaced
                                      return host.shell().restart(program);
                                    });
  }
  // Registered even without an updater, so that both commands still get an answer.
  register_commands(host, updater);
  if (updater && !host.state().smoke_test) {
    // The task holds its own copy of the installation and does not need the updater to stay alive.
    // If it cannot be started, the background check still goes ahead.
    if (!host.pool().spawn([installation = updater->installation()] { remove_leftovers(installation); }))
      log::get(log::kUpdater)->warn("update: the clean-up could not be started");
    updater->start_background_check();
  }
  return updater;
}

menu::UpdateHooks menu_hooks(const std::shared_ptr<Updater>& updater) {
  if (!updater) return {};
  return menu::UpdateHooks{
      .pending_version = [updater] { return updater->pending_version(); },
      .check = [updater](bool interactive) { updater->check(interactive); },
      .install_pending = [updater] { (void)updater->install_pending(); },
  };
}

}  // namespace kestrin::update
