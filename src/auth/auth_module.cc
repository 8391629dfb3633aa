/*
 * Connects the sign-in service to the host: it builds a manager for the current environment,
 * replaces it when the environment changes and answers the page's auth calls. Handlers look up the
 * manager on each call, so they follow a switch. The host is given the service and the module,
 * while callbacks hold them weakly, so teardown is not held up by a registered handler or a
 * waiting job. A separate path listens for an OAuth return in the background and passes its query
 * to the page as an event.
 */
#include "auth/auth_module.h"

#include <mutex>

#include "auth/auth_manager.h"
#include "auth/loopback.h"
#include "config/environments.h"
#include "util/logging.h"

namespace kestrin::auth {
namespace {

constexpr std::string_view kAuthChanged = "kestrin://auth-changed";
constexpr std::string_view kOAuthReturn = "kestrin://oauth-return";

// What the module keeps for the host's life: the parts every manager shares, and the stop signal of the
// background OAuth return listeners.
struct AuthModule {
  InstallOptions options;
  std::shared_ptr<KeyStore> keys;
  std::shared_ptr<const util::HttpClient> http;
  // Weak, so that neither the module nor the notify callbacks that copy this pointer keep the
  // service alive.
  std::weak_ptr<AuthService> service;
  // Held by every background listener, so the host's teardown can end their waits.
  std::shared_ptr<util::CancelToken> shutting_down = std::make_shared<util::CancelToken>();

  // Listeners share ownership of the cancel token, so it stays valid for them after the module is
  // gone.
  ~AuthModule() { shutting_down->trigger(); }
};

// The module's service pointer must already be set, because notify takes a copy of it here. The
// store is created with the environment's name, while the key store and HTTP client are shared by
// all managers.
std::shared_ptr<AuthManager> build_manager(core::Host& host, const std::shared_ptr<AuthModule>& module,
                                           config::Environment environment) {
  AuthManager::Options options;
  options.identity_url = config::lookup_environment(environment).identity_url;
  options.store = std::make_shared<TokenStore>(host.state().data_dir, std::string(config::environment_name(environment)),
                                               module->keys);
  options.http = module->http;
  platform::Shell& shell = host.shell();
  options.open_url = [&shell](const std::string& url) { return shell.open_url(url); };
  // A manager replaced by an environment switch (or outliving the host) no longer reaches the page.
  options.notify = [&shell, weak_service = module->service](const AuthManager& manager, const AuthState& state) {
    auto service = weak_service.lock();
    // The pointer comparison drops states from a manager that is still finishing a flow after it
    // was replaced.
    if (service && service->is_current(&manager)) shell.emit(kAuthChanged, core::Json(state.to_json()));
  };
  options.sign_in_timeout = module->options.sign_in_timeout;
  options.receiver_read_timeout = module->options.receiver_read_timeout;
  return std::make_shared<AuthManager>(std::move(options));
}

// Blocks until the flow ends. A failed or cancelled sign-in is still an ok outcome; the page
// learns the result from the status in the JSON.
core::Outcome sign_in(core::Host& host, const std::shared_ptr<AuthManager>& manager) {
  AuthState state = manager->sign_in();
  if (state.status == AuthState::Status::SignedIn) host.shell().run_on_main([&host] { host.show_main_window(); });
  return core::ok(core::Json(state.to_json()));
}


// Returns the redirect URI at once while a pool job waits for the browser, because the page needs
// the address before anyone can be sent to it.
core::Outcome oauth_return_listen(core::Host& host, const std::shared_ptr<AuthModule>& module) {
  auto listener = bind_loopback();
  if (!listener) return core::reject("Sign-in listener failed: " + listener.error());
  std::string redirect_uri = listener->redirect_uri;
  // Fixed before the job is queued, so time spent waiting for a pool thread counts against the
  // listener's life.
  auto deadline = std::chrono::steady_clock::now() + module->options.oauth_return_life;
  // The job holds the module weakly but the stop signal strongly. A strong module pointer would
  // keep its destructor from running, and that destructor is what ends this wait.
  host.pool().spawn([&host, weak_module = std::weak_ptr<AuthModule>(module), stop = module->shutting_down,
                     listener = std::make_shared<LoopbackListener>(std::move(*listener)), deadline,
                     read_timeout = module->options.receiver_read_timeout] {
    ReceiveLimits limits;
    limits.deadline = deadline;
    limits.cancel = stop.get();
    limits.read_timeout = read_timeout;
    auto received = receive_oauth_return(*listener, limits);
    listener->socket.reset();
    // A time-out or shutdown ends silently; the page gets no event for it.
    if (!received || stop->triggered()) return;
    host.shell().run_on_main([&host, weak_module, query = std::move(*received)] {
      if (!weak_module.lock()) return;  // the host is going away
      host.show_main_window();
      host.emit(kOAuthReturn, core::Json(query));
    });
  });
  return core::ok(core::Json(redirect_uri));
}

}  // namespace

void install(core::Host& host, InstallOptions options) {
  auto module = std::make_shared<AuthModule>();
  // Read before the options are moved into the module below. A key store passed in by the caller
  // takes precedence over the default one.
  module->keys = options.keys ? options.keys : make_secret_service_key_store(core::kAppId);
  module->http = std::make_shared<util::HttpClient>(util::identity_settings());
  module->options = std::move(options);

  // Starts without a manager, because the first manager's notify callback needs a service to refer
  // to.
  auto service = std::make_shared<AuthService>(nullptr);
  module->service = service;
  service->replace(build_manager(host, module, host.state().config().environment));
  host.provide(service);
  host.provide(module);

  // The new manager loads the session stored for its own environment, so a switch can change who
  // is signed in.
  host.add_environment_switch_step([&host, weak_module = std::weak_ptr<AuthModule>(module), weak_service = std::weak_ptr<AuthService>(service)](
                                       config::Environment environment) {
    auto service = weak_service.lock();
    auto module = weak_module.lock();
    if (service && module) service->replace(build_manager(host, module, environment));
  });

  auto& dispatcher = host.dispatcher();
  std::weak_ptr<AuthService> weak_service = service;
  // Once the service is gone this answers signed out rather than failing, so a late call from the
  // page still gets a valid state.
  dispatcher.add_handler("auth_state", {}, [weak_service](const core::CallContext&) {
    auto service = weak_service.lock();
    if (!service) return core::ok(core::Json(AuthState::signed_out().to_json()));
    return core::ok(core::Json(service->manager()->state().to_json()));
  });
  dispatcher.add_handler("auth_sign_in", {}, [&host, weak_service](const core::CallContext&) {
    // Only the manager is held while the flow waits, so the host's teardown can drop the service and cancel it.
    std::shared_ptr<AuthManager> manager;
    if (auto service = weak_service.lock()) manager = service->manager();
    if (!manager) return core::ok(core::Json(AuthState::signed_out().to_json()));
    return sign_in(host, manager);
  });
  dispatcher.add_handler("auth_sign_out", {}, [&host](const core::CallContext&) {
    sign_out(host);
    return core::ok();
  });
  dispatcher.add_handler("oauth_return_listen", {}, [&host, weak_module = std::weak_ptr<AuthModule>(module)](
                                                        const core::CallContext&) -> core::Outcome {
    auto module = weak_module.lock();
    if (!module) return core::reject("Sign-in listener failed: the host is shutting down");
    return oauth_return_listen(host, module);
  });
}

// Local sessions are closed first, while the tokens are still in place.
void sign_out(core::Host& host) {
  host.close_local_sessions();
  auto service = host.service<AuthService>();
  auto manager = service ? service->manager() : nullptr;
  // Released before the sign-out, which may block on network requests; only the manager has to
  // stay alive for those.
  service.reset();
  if (manager) manager->sign_out();
}

}  // namespace kestrin::auth
