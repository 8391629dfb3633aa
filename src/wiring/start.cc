#include "wiring/start.h"

#include <chrono>

#include "core/install.h"
#include "local_runtime/install.h"
#include "local_workspace/install.h"
#include "menu/install.h"

namespace kestrin::wiring {
namespace {

constexpr std::chrono::milliseconds kLoginPathDelay{3000};

}  // namespace

std::expected<std::unique_ptr<Application>, std::string> start(platform::Shell& shell, StartOptions options) {
  auto state = core::prepare_state(options.host);
  if (!state) return std::unexpected(state.error());
  auto io = io::EventLoop::start();
  if (!io) return std::unexpected("the I/O loop did not start: " + io.error().message());
  // Children whose handle ends before they do are reaped through the loop.
  util::set_late_reaper(*io);
  auto app = std::make_unique<Application>();
  app->host = std::make_unique<core::Host>(shell, std::move(*state), options.host, std::move(*io));
  core::Host& host = *app->host;

  core::install(host);
  app->sign_in = auth::install(host, std::move(options.auth));  // before the others: they ask it for tokens
  auto local_runs = local_runtime::install(
      host, {.tokens = [weak = std::weak_ptr<auth::AuthService>(app->sign_in)]() -> std::optional<std::string> {
        auto service = weak.lock();
        return service ? service->current_access_token() : std::nullopt;
      }});
  app->folders = local_runs.folders;
  app->runtime_sessions = local_runs.sessions;
  app->cloud = cloud::install(host, app->sign_in, std::move(options.cloud));
  local_workspace::install(host, app->folders);
  app->updater = update::install(host, std::move(options.update));
  if (options.before_window) options.before_window(*app);
  if (auto registered = host.dispatcher().check_registrations(); !registered)
    return std::unexpected(registered.error());
  auto menu = menu::install(host, app->sign_in, update::menu_hooks(app->updater));
  if (!menu) return std::unexpected(menu.error());
  app->menu = std::move(*menu);
  if (app->updater)
    app->updater->on_pending_changed([weak = std::weak_ptr<menu::AppMenu>(app->menu)] {
      if (auto alive = weak.lock()) alive->install_menu();
    });

  shell.attach(host.dispatcher(), [&host] { host.on_main_window_focused(); });
  if (auto window = host.get_or_create_main_window(); !window) return std::unexpected(window.error());
  host.start_smoke_watchdog();
  // The login shell is read a moment after start, so that it does not compete with the window's first paint for
  // the processor; a local run asked for before then reads it at once.
  if (!options.host.smoke_test && options.resolve_login_path_at_start)
    app->login_path_delay = host.io()->after(kLoginPathDelay, [] { local_runtime::start_login_path_resolution(); });
  return app;
}

}  // namespace kestrin::wiring
