#include "auth/install.h"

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
  std::weak_ptr<AuthService> service;
  // Held by every background listener, so the host's teardown can end their waits.
  std::shared_ptr<util::CancelToken> shutting_down = std::make_shared<util::CancelToken>();
  // Listeners waiting now; shared with their tasks, which may outlive the module.
  std::shared_ptr<std::atomic<std::size_t>> oauth_listeners = std::make_shared<std::atomic<std::size_t>>(0);

  ~AuthModule() { shutting_down->trigger(); }
};

// Sign-in calls that arrive while a flow runs join it: one task runs the flow, and every caller waiting on it
// is answered with its outcome, without holding a thread each.
class SignInFlights {
 public:
  /// Adds `done` to the flight of `manager`; true when the caller must start that flight.
  bool join(const std::shared_ptr<AuthManager>& manager, core::Completion done) {
    std::scoped_lock guard(lock_);
    for (auto& flight : flights_)
      if (flight.manager == manager) {
        flight.waiting.push_back(std::move(done));
        return false;
      }
    flights_.push_back(Flight{manager, {std::move(done)}});
    return true;
  }
  /// Ends the flight of `manager`; returns the callers waiting on it.
  std::vector<core::Completion> land(const std::shared_ptr<AuthManager>& manager) {
    std::scoped_lock guard(lock_);
    for (auto it = flights_.begin(); it != flights_.end(); ++it)
      if (it->manager == manager) {
        auto waiting = std::move(it->waiting);
        flights_.erase(it);
        return waiting;
      }
    return {};
  }

 private:
  struct Flight {
    std::shared_ptr<AuthManager> manager;
    std::vector<core::Completion> waiting;
  };
  std::mutex lock_;
  std::vector<Flight> flights_;
};

std::shared_ptr<AuthManager> build_manager(core::Host& host, const std::shared_ptr<AuthModule>& module,
                                           config::Environment environment) {
  AuthManager::Options options;
  options.identity_url = config::lookup_environment(environment).identity_url;
  options.store = std::make_shared<TokenStore>(host.state().data_dir,
                                               std::string(config::environment_name(environment)), module->keys);
  options.http = module->http;
  platform::Shell& shell = host.shell();
  options.open_url = [&shell](const std::string& url) { return shell.open_url(url); };
  // A manager replaced by an environment switch (or outliving the host) no longer reaches the page.
  options.notify = [&shell, weak_service = module->service](const AuthManager& manager, const AuthState& state) {
    auto service = weak_service.lock();
    if (service && service->is_current(&manager)) shell.emit(kAuthChanged, core::Json(state.to_json()));
  };
  options.sign_in_timeout = module->options.sign_in_timeout;
  options.receiver_head_timeout = module->options.receiver_head_timeout;
  options.loop = host.io();
  return std::make_shared<AuthManager>(std::move(options));
}

void sign_in(core::Host& host, const std::shared_ptr<SignInFlights>& flights, std::shared_ptr<AuthManager> manager,
             core::Completion done) {
  if (!flights->join(manager, std::move(done))) return;
  bool started = host.pool().spawn([&host, flights, manager] {
    AuthState state = manager->sign_in();
    if (state.status == AuthState::Status::SignedIn) host.shell().run_on_main([&host] { host.show_main_window(); });
    for (auto& waiting : flights->land(manager)) waiting(core::ok(state.to_json()));
  });
  if (!started)
    for (auto& waiting : flights->land(manager)) waiting(core::reject(std::string(core::kNotStarted)));
}

[[nodiscard]] std::expected<std::string, std::string> oauth_return_listen(core::Host& host,
                                                                          const std::shared_ptr<AuthModule>& module) {
  // Each listener is served on the I/O loop for up to its whole life, holding a port: their number is bounded.
  auto listeners = module->oauth_listeners;
  if (listeners->fetch_add(1) >= module->options.max_oauth_listeners) {
    --*listeners;
    return std::unexpected("Sign-in listener failed: too many listeners are waiting");
  }
  auto listener = bind_loopback();
  if (!listener) {
    --*listeners;
    return std::unexpected("Sign-in listener failed: " + listener.error());
  }
  std::string redirect_uri = listener->redirect_uri;
  // Made once, where it stays: the count goes down when the receiver lets its callback go.
  struct Release {
    std::shared_ptr<std::atomic<std::size_t>> count;
    ~Release() {
      if (count) --*count;
    }
  };
  auto release = std::make_shared<Release>();
  release->count = listeners;
  ReceiveLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + module->options.oauth_return_life;
  limits.cancel = module->shutting_down.get();  // kept alive by `stop` below, as long as the receiver
  limits.head_timeout = module->options.receiver_head_timeout;
  serve_oauth_return(*host.io(), std::move(*listener), limits,
                     [&host, weak_module = std::weak_ptr<AuthModule>(module), stop = module->shutting_down,
                      release = std::move(release)](std::expected<std::string, ReceiveEnd> received) {
                       if (!received || stop->triggered()) return;
                       host.shell().run_on_main([&host, weak_module, query = std::move(*received)] {
                         if (!weak_module.lock()) return;  // the host is going away
                         host.show_main_window();
                         host.emit(kOAuthReturn, core::Json(query));
                       });
                     });
  return redirect_uri;
}

}  // namespace

std::shared_ptr<AuthService> install(core::Host& host, InstallOptions options) {
  auto module = std::make_shared<AuthModule>();
  module->keys = options.keys ? options.keys : make_secret_service_key_store(core::kAppId);
  module->http = std::make_shared<util::HttpClient>(util::identity_settings());
  module->options = std::move(options);

  auto service = std::make_shared<AuthService>(nullptr);
  module->service = service;
  service->replace(build_manager(host, module, host.state().config().environment));

  std::weak_ptr<AuthService> weak_service = service;
  std::weak_ptr<AuthModule> weak_module = module;
  // The host keeps the module through this step; its teardown ends the listeners' waits.
  host.add_environment_switch_step([&host, module, weak_service](config::Environment environment) {
    if (auto service = weak_service.lock()) service->replace(build_manager(host, module, environment));
  });

  // The commands hold the service and the module weakly: the host's teardown drops them, which cancels a
  // running sign-in and ends the listeners.
  using core::Call;
  using core::NoArgs;
  using core::RunsOn;
  auto& dispatcher = host.dispatcher();
  dispatcher.add<NoArgs>("auth_state", RunsOn::Main,
                         [weak_service](NoArgs, Call&) -> std::expected<core::Json, std::string> {
                           auto service = weak_service.lock();
                           if (!service) return AuthState::signed_out().to_json();
                           return service->manager()->state().to_json();
                         });
  auto flights = std::make_shared<SignInFlights>();
  dispatcher.add_async<NoArgs>("auth_sign_in", RunsOn::Main,
                               [&host, weak_service, flights](NoArgs, Call&, core::Completion done) {
                                 std::shared_ptr<AuthManager> manager;
                                 if (auto service = weak_service.lock()) manager = service->manager();
                                 if (!manager) return done(core::ok(AuthState::signed_out().to_json()));
                                 sign_in(host, flights, std::move(manager), std::move(done));
                               });
  // Started on the main thread, where the host also ends; the work itself runs on the pool.
  dispatcher.add_async<NoArgs>("auth_sign_out", RunsOn::Main,
                               [&host, weak_service](NoArgs, Call&, core::Completion done) {
                                 if (!start_sign_out(host, weak_service.lock(), [done] { done(core::ok()); }))
                                   done(core::reject(std::string(core::kNotStarted)));
                               });
  // Only the listener task holds the module strongly, for its own life.
  dispatcher.add<NoArgs>("oauth_return_listen", RunsOn::Pool,
                         [&host, weak_module](NoArgs, Call&) -> std::expected<std::string, std::string> {
                           auto module = weak_module.lock();
                           if (!module) return std::unexpected("Sign-in listener failed: the host is shutting down");
                           return oauth_return_listen(host, module);
                         });
  return service;
}

bool start_sign_out(core::Host& host, std::shared_ptr<AuthService> service, std::function<void()> done) {
  // The task reaches back into the host (its local sessions), so the host's end waits for it.
  return host.spawn_using_host([&host, service = std::move(service), done = std::move(done)] {
    host.close_local_sessions();
    if (service) {
      if (auto manager = service->manager()) manager->sign_out();
    }
    if (done) done();
  });
}

}  // namespace kestrin::auth
