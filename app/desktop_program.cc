#include "app/desktop_program.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "fs/paths.h"
#include "gtk/gtk_shell.h"
#include "resources/asset_bundle.h"
#include "util/glib_handle.h"
#include "util/logging.h"
#include "wiring/start.h"

namespace kestrin::gtk {
namespace {

struct App {
  RunOptions options;
  bool smoke_test = false;
  std::unique_ptr<GtkShell> shell;
  std::unique_ptr<wiring::Application> application;
  int status = 0;
};

void configure_logging() {
  std::optional<std::filesystem::path> file;
  if (auto folder = util::log_dir(core::kAppId)) file = *folder / (std::string(core::kProductName) + ".log");
  log::init(log::Console::Stdout, file);
}

// Some GPU drivers leave the web view blank with the DMA-BUF renderer; the user's own choice wins.
void choose_renderer() {
  const char* chosen = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  if (!chosen) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  log::get(log::kShell)->info("web view renderer: dmabuf {}", chosen ? "as set by the user" : "disabled");
}

void on_activate(GtkApplication* gtk_app, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (app->application) {
    // A second launch (or a launcher click) while running brings the window forward.
    log::get(log::kShell)->info("second launch: showing the main window");
    app->application->host->show_main_window();
    return;
  }
  std::filesystem::path state_file;
  if (auto folder = util::config_dir(core::kAppId)) state_file = *folder / ".window-state.json";
  app->shell = std::make_unique<GtkShell>(gtk_app, resources::packed_web_app(), state_file);
  wiring::StartOptions start_options;
  start_options.host = core::HostOptions{app->smoke_test, KESTRIN_VERSION, app->options.smoke_timeout};
  start_options.before_window = app->options.before_window;
  start_options.update.settings = app->options.update;
  // Hold the application while the window is created so a failure ends the loop only through quit below.
  g_application_hold(G_APPLICATION(gtk_app));
  auto started = wiring::start(*app->shell, std::move(start_options));
  if (!started) {
    std::fprintf(stderr, "error while building Kestrin: %s\n", started.error().c_str());
    app->status = 1;
    g_application_release(G_APPLICATION(gtk_app));
    g_application_quit(G_APPLICATION(gtk_app));
    return;
  }
  app->application = std::move(*started);
  if (app->options.after_window) app->options.after_window(*app->application);
  log::get(log::kShell)->info("main window created: {}", app->smoke_test ? "smoke test" : "normal mode");
  g_application_release(G_APPLICATION(gtk_app));
}

void on_shutdown(GApplication*, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (!app->application) return;
  app->shell->stop_page_delivery();
  app->application->on_exit();  // logs "exit: closing local sessions"
  log::flush_all();
}

// SIGTERM, SIGINT and SIGHUP end the program like a quit from the desktop: the shutdown above still runs.
// GLib's signal source, not the I/O loop's signalfd: that needs the signals blocked in every thread, and GLib
// and WebKit start their programs (the browser for a link, WebKit's own processes) with the caller's mask, so
// those would never hear them.
gboolean on_quit_signal(gpointer gtk_app) {
  g_application_quit(G_APPLICATION(gtk_app));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run(int argc, char** argv, const RunOptions& options) {
  App app;
  app.options = options;
  app.smoke_test = core::is_smoke_test(argc, argv);
  g_set_prgname(core::kAppId);
  g_set_application_name(core::kProductName);
  configure_logging();
  choose_renderer();

  // A smoke test may run beside a normal instance, and without a session bus there is nobody to ask.
  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  // Held until the application has registered on it: let go at once, the connection would close and the
  // registration open another.
  util::GObjectPtr<GDBusConnection> session_bus;
  if (app.smoke_test) {
    flags = G_APPLICATION_NON_UNIQUE;
  } else {
    session_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!session_bus) {
      log::get(log::kShell)->warn("single instance: no session bus, running without the guard");
      flags = G_APPLICATION_NON_UNIQUE;
    }
  }
  GtkApplication* gtk_app = gtk_application_new(core::kAppId, flags);
  g_signal_connect(gtk_app, "activate", G_CALLBACK(on_activate), &app);
  g_signal_connect(gtk_app, "shutdown", G_CALLBACK(on_shutdown), &app);
  // Arguments are the host's own ("--smoke-test"); GApplication must not try to interpret them.
  char* program[] = {argv[0], nullptr};
  int status = 0;
  {
    util::GSourceId quit_signals[] = {util::GSourceId(g_unix_signal_add(SIGTERM, on_quit_signal, gtk_app)),
                                      util::GSourceId(g_unix_signal_add(SIGINT, on_quit_signal, gtk_app)),
                                      util::GSourceId(g_unix_signal_add(SIGHUP, on_quit_signal, gtk_app))};
    status = g_application_run(G_APPLICATION(gtk_app), 1, program);
  }
  g_object_unref(gtk_app);
  return app.status ? app.status : status;
}

}  // namespace kestrin::gtk
