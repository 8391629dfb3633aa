// The baseline for start-up and idle memory: a bare GTK window with one web view that shows the application's
// own built web folder and prints PAGE_LOAD_FINISHED when the load has finished (the page, its style sheet and
// its script loaded and run), the line kestrin_load_probe prints at the same moment of the application.
// The folder is served through a custom scheme of the page's own origin, as the application serves its packed
// page, so that the page's root-relative assets load as they do there. The web view renderer is chosen as the
// application chooses it (DMA-BUF off unless the environment says otherwise).
//
// The page needs the host's bridge object: without one its first script line throws and it draws nothing. A
// stand-in defined before the page's scripts answers the calls the page makes at start as the host answers
// them before sign-in with no approved folder (signed out, no pending update, no folders) and refuses
// everything else, so the page draws what it draws in the application before sign-in. The stand-in answers
// inside the page; nothing crosses to this process.
// With --stay it keeps running afterwards, so its memory can be measured idle.
//   bare_window [--stay] <web folder>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

bool stay = false;
std::string folder = ".";

// The page's configuration and bridge, as the application defines them before the page's scripts run.
constexpr const char* kStandInBridge = R"JS((function () {
  'use strict';
  Object.defineProperty(window, '__KESTRIN_CONFIG__', {
    value: Object.freeze({
      environment: 'production', apiBaseUrl: 'https://api.kestrin.example/kestrin-api/',
      serverUrl: 'https://api.kestrin.example/', identityUrl: 'https://id.kestrin.example',
      webOrigin: 'https://app.kestrin.example', settingsUrl: 'https://app.kestrin.example/settings',
      dashboardUrl: 'https://app.kestrin.example/dashboard', appVersion: '0.1.0', os: 'linux', arch: 'x86_64',
      localRuns: null,
    }),
    configurable: false, writable: false,
  });
  var answers = { auth_state: { status: 'signed-out' }, update_pending: null, local_folders_list: [] };
  function invoke(command) {
    if (!Object.prototype.hasOwnProperty.call(answers, command)) {
      console.warn('bare window: no answer for ' + command);
      return Promise.reject({ code: 'unavailable', message: command + ' is not available in the bare window' });
    }
    return Promise.resolve(JSON.parse(JSON.stringify(answers[command])));
  }
  function Channel(onmessage) { this.onmessage = onmessage || null; }
  Channel.prototype.close = function () {};
  function refuse() { return Promise.reject({ code: 'unavailable', message: 'not available in the bare window' }); }
  Object.defineProperty(window, '__KESTRIN__', {
    value: Object.freeze({
      invoke: invoke,
      listen: function () { return Promise.resolve(function unlisten() {}); },
      Channel: Channel,
      upload: refuse,
      download: refuse,
    }),
    configurable: false, writable: false,
  });
})();)JS";

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("PAGE_LOAD_FINISHED\n");
  std::fflush(stdout);
  if (!stay) gtk_main_quit();
}

const char* content_type(const std::string& path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

// bare://localhost/<path>: the file of the web folder, "/" being index.html.
void on_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents((folder + path).c_str(), &contents, &length, &error)) {
    if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), content_type(path));
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything starts WebKit's processes, which read it: the application's own default.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stay") == 0)
      stay = true;
    else
      folder = argv[i];
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", on_request, nullptr, nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(kStandInBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  // BARE_WINDOW_CONSOLE=1 shows the page's console (the stand-in names calls it has no answer for).
  if (const char* console = std::getenv("BARE_WINDOW_CONSOLE"); console && std::strcmp(console, "1") == 0)
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                                TRUE);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 880);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
