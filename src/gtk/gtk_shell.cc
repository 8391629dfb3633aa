#include "gtk/gtk_shell.h"

#include <utility>

#include <fmt/format.h>

#include "gtk/app_icon.h"
#include "gtk/app_origin.h"
#include "gtk/main_loop.h"
#include "process/restart.h"
#include "util/logging.h"

namespace kestrin::gtk {
namespace {

// By default WebKit lets a web process grow to a share of the machine's memory before it frees caches. The
// application's page settles at about 200 MiB: from there the process frees what it can (caches, a full
// collection), and more firmly past 300 MiB. It is never killed for its size. Checked every few seconds.
constexpr guint kWebProcessMemoryMiB = 600;
constexpr double kConservativeShare = 0.33;
constexpr double kStrictShare = 0.5;
constexpr double kMemoryPollSeconds = 5;

WebKitWebContext* new_web_context() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, kWebProcessMemoryMiB);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, kConservativeShare);
  webkit_memory_pressure_settings_set_strict_threshold(settings, kStrictShare);
  webkit_memory_pressure_settings_set_poll_interval(settings, kMemoryPollSeconds);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", settings, nullptr));
  webkit_memory_pressure_settings_free(settings);
  return context;
}

}  // namespace

GtkShell::GtkShell(GtkApplication* app, const resources::AssetBundle& assets, std::filesystem::path window_state_file)
    : app_(app),
      window_state_file_(std::move(window_state_file)),
      context_(new_web_context()),
      bridge_(std::make_shared<PageBridge>()),
      downloads_(context_.get(),
                 [bridge = bridge_.get()](const nlohmann::ordered_json& outcome) {
                   bridge->emit("kestrin://download", outcome);
                 }),
      schemes_(context_.get(), assets, *bridge_),
      color_scheme_(g_application_get_dbus_connection(G_APPLICATION(app))),
      menu_(app, [this] { return main_gtk_window(); }, [this] { return web_view(); }, [this] { request_quit(); }) {}

GtkShell::~GtkShell() {
  window_.reset();  // its destroy hook still reaches the bridge
}

void GtkShell::attach(core::Dispatcher& dispatcher, std::function<void()> on_focus) {
  bridge_->set_dispatcher(&dispatcher);
  on_focus_ = std::move(on_focus);
}

void GtkShell::run_on_main(std::function<void()> task) {
  // Always queued, even from the main thread, so the task runs after the current work.
  post_to_main(std::move(task));
}

void GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) { bridge_->emit(event, payload); }

[[nodiscard]] std::expected<void, std::string> GtkShell::create_main_window(const platform::MainWindowSpec& spec) {
  if (main_window_exists()) return {};
  MainWindow::Hooks hooks;
  hooks.focused = [this] {
    if (on_focus_) on_focus_();
  };
  hooks.open_in_browser = [this](const char* uri) {
    if (auto opened = open_url(uri); !opened) log::get(log::kShell)->warn("open in browser failed: {}", opened.error());
  };
  hooks.page_committed = [bridge = bridge_.get()] { bridge->page_committed(); };
  // The icon theme is read and the packed icons decoded once the first page is there, not while it loads; GTK
  // gives every window the default icon when it is set.
  hooks.page_loaded = [this] {
    if (!std::exchange(icon_installed_, true)) install_default_icon();
  };
  hooks.destroyed = [bridge = bridge_.get()] { bridge->detach_view(); };
  // A window destroyed earlier is replaced here, outside its own signal handlers.
  window_ = std::make_unique<MainWindow>(app_, context_.get(), spec, window_state_file_, std::move(hooks));
  bridge_->attach_view(window_->view(), window_->content());
  window_->show_and_load(fmt::format("{}/{}", kAppOrigin, spec.route));
  return {};
}

void GtkShell::destroy_main_window() {
  if (!main_window_exists()) return;
  // Destroying the only window would end the application before a replacement is created; hold it over the gap.
  g_application_hold(G_APPLICATION(app_));
  window_->destroy();
  run_on_main([app = app_] { g_application_release(G_APPLICATION(app)); });
}

void GtkShell::present_main_window() {
  if (window_) window_->present();
}

std::optional<bool> GtkShell::main_window_focused() {
  if (!main_window_exists()) return std::nullopt;
  return window_->focused();
}

void GtkShell::reload_main_window() {
  // A reload runs the page's beforeunload handler, which may keep the page (its leave question, answered Stay).
  if (WebKitWebView* view = web_view()) webkit_web_view_reload(view);
}

void GtkShell::ask_page_to_leave(std::function<void(bool leave)> done) {
  if (!main_window_exists()) return done(true);
  // Answered from the main loop, never from inside the web view's own signal: the answer may destroy the window.
  window_->ask_page_to_leave([done = std::move(done)](bool leave) { post_to_main([done, leave] { done(leave); }); });
}

void GtkShell::request_quit() {
  ask_page_to_leave([app = app_](bool leave) {
    if (leave) g_application_quit(G_APPLICATION(app));
  });
}

[[nodiscard]] std::expected<void, std::string> GtkShell::open_url(const std::string& url) {
  return services_.open_url(url);
}

void GtkShell::pick_folder(const std::string& title, std::function<void(std::optional<std::filesystem::path>)> done) {
  run_on_main([this, title, done = std::move(done)]() mutable {
    services_.pick_folder(window_ ? window_->window() : nullptr, title, std::move(done));
  });
}

void GtkShell::notify(const std::string& title, const std::string& body,
                      std::function<void(std::expected<void, std::string>)> done) {
  services_.notify(title, body, std::move(done));
}

void GtkShell::set_badge(std::uint32_t count) { services_.set_badge(count); }

void GtkShell::show_message(platform::MessageKind kind, const std::string& title, const std::string& text) {
  services_.show_message(main_gtk_window(), kind == platform::MessageKind::Error, title, text);
}

void GtkShell::ask(const std::string& title, const std::string& text, const std::vector<std::string>& buttons,
                   std::function<void(std::optional<std::size_t>)> done) {
  services_.ask(main_gtk_window(), title, text, buttons, std::move(done));
}

[[nodiscard]] std::expected<void, std::string> GtkShell::restart(const std::filesystem::path& executable) {
  // The new process asks the bus for the application's name as it starts; it must find the name free rather
  // than hand its launch over to this process. The release is answered only once the bus has done it.
  GApplication* application = G_APPLICATION(app_);
  if (GDBusConnection* bus = g_application_get_dbus_connection(application)) {
    util::GErrorPtr error;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "ReleaseName", g_variant_new("(s)", g_application_get_application_id(application)),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, util::out(error));
    if (reply)
      g_variant_unref(reply);
    else
      log::get(log::kShell)
          ->warn("restart: cannot release the application name: {}", util::error_message(error, "no answer"));
  }
  log::flush_all();
  return util::exec_in_place(executable);
}

[[nodiscard]] std::expected<void, std::string> GtkShell::set_menu(const platform::MenuModel& menu,
                                                                  std::function<void(const std::string&)> on_item) {
  return menu_.install(menu, std::move(on_item));
}

}  // namespace kestrin::gtk
