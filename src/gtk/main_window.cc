#include "gtk/main_window.h"

#include <string>
#include <utility>

#include "gtk/app_origin.h"
#include "gtk/downloads.h"
#include "gtk/page_dialogs.h"
#include "resources/bridge_js.h"
#include "util/logging.h"

namespace kestrin::gtk {
namespace {

constexpr guint kSaveStateDelayMs = 500;
// A page whose web process hangs never answers a close request; the window must still close. A page that asks
// the user stops this clock.
constexpr guint kUnansweredLeaveMs = 10'000;

void unref_script(WebKitUserScript* script) { webkit_user_script_unref(script); }
using UserScriptRef = util::Handle<WebKitUserScript*, unref_script, nullptr>;

void add_script(WebKitUserContentManager* content, std::string_view source) {
  std::string text(source);
  UserScriptRef script(webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
}

}  // namespace

MainWindow::MainWindow(GtkApplication* app, WebKitWebContext* context, const platform::MainWindowSpec& spec,
                       std::filesystem::path state_file, Hooks hooks)
    : hooks_(std::move(hooks)), state_file_(std::move(state_file)), content_(webkit_user_content_manager_new()) {
  add_script(content_.get(), resources::kBridgeJs);
  for (const auto& script : spec.init_scripts) add_script(content_.get(), script);

  // A widget starts with a floating reference; this window keeps its own until it goes.
  view_.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_.get(), nullptr))));
  GdkRGBA background{10 / 255.0, 10 / 255.0, 10 / 255.0, 1.0};
  webkit_web_view_set_background_color(view_.get(), &background);
  gtk_widget_set_size_request(GTK_WIDGET(view_.get()), spec.min_width, spec.min_height);
  // Scripts may ask for new windows (so "create" is asked rather than a silent pop-up block); none is made.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view_.get()), TRUE);
  signals_.connect(view_.get(), "decide-policy", &MainWindow::on_decide_policy, this);
  signals_.connect(view_.get(), "create", &MainWindow::on_create, this);
  signals_.connect(view_.get(), "load-changed", &MainWindow::on_load_changed, this);
  signals_.connect(view_.get(), "script-dialog", &MainWindow::on_script_dialog, this);
  signals_.connect(view_.get(), "close", &MainWindow::on_view_close, this);

  // GTK keeps a toplevel window in its list until it is destroyed; this reference keeps the pointer valid.
  window_ = util::retain(gtk_application_window_new(app));
  GtkWindow* window = GTK_WINDOW(window_.get());
  gtk_window_set_title(window, spec.title.c_str());
  state_.width = spec.width;
  state_.height = spec.height;
  util::GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), "window { background-color: #0A0A0A; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_.get()), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (auto saved = load_window_state(state_file_)) state_ = *saved;
  if (state_.width <= 0 || state_.height <= 0) {  // a saved state without a size of its own
    state_.width = spec.width;
    state_.height = spec.height;
  }
  apply_window_state(window, state_);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_.get()));
  signals_.connect(window, "notify::is-active", &MainWindow::on_active, this);
  signals_.connect(window_.get(), "configure-event", &MainWindow::on_configure, this);
  signals_.connect(window_.get(), "window-state-event", &MainWindow::on_configure, this);
  signals_.connect(window_.get(), "destroy", &MainWindow::on_destroy, this);
  signals_.connect(window_.get(), "delete-event", &MainWindow::on_delete, this);
  signals_.connect(window_.get(), "key-press-event", &MainWindow::on_key_press, this);
}

MainWindow::~MainWindow() { destroy(); }

void MainWindow::show_and_load(const std::string& uri) {
  if (!alive_) return;
  webkit_web_view_load_uri(view_.get(), uri.c_str());
  gtk_widget_show_all(window_.get());
  // Keys go to the focus widget first (on_key_press): the page has it from the start.
  gtk_widget_grab_focus(GTK_WIDGET(view_.get()));
}

void MainWindow::destroy() {
  if (!alive_) return;
  note_state();                       // while it is still shown
  gtk_widget_destroy(window_.get());  // on_destroy does the rest
}

void MainWindow::note_state() {
  if (alive_) update_window_state(window(), state_);
}

void MainWindow::present() {
  if (!alive_) return;
  gtk_window_deiconify(window());
  gtk_widget_show(window_.get());
  gtk_window_present(window());
}

void MainWindow::ask_page_to_leave(std::function<void(bool leave)> done) {
  if (!alive_) return done(true);
  if (leave_request_) {
    leave_request_->waiting.push_back(std::move(done));
    return;
  }
  leave_request_ = std::make_shared<LeaveRequest>();
  leave_request_->waiting.push_back(std::move(done));
  leave_request_->unanswered_timer.reset(g_timeout_add(
      kUnansweredLeaveMs,
      [](gpointer data) {
        auto* self = static_cast<MainWindow*>(data);
        self->leave_request_->unanswered_timer.release();  // this source ends by returning G_SOURCE_REMOVE
        log::get(log::kShell)->warn("close: the page did not answer, closing without it");
        self->finish_leave_request(true);
        return G_SOURCE_REMOVE;
      },
      this));
  // Runs the page's beforeunload handler; "close" follows only when the page agrees (at once without a page).
  webkit_web_view_try_close(view_.get());
}

void MainWindow::finish_leave_request(bool leave) {
  auto request = std::exchange(leave_request_, nullptr);
  if (!request) return;
  request->unanswered_timer.reset();
  for (auto& done : request->waiting) done(leave);
}

bool MainWindow::focused() const { return alive_ && gtk_window_is_active(window()); }

bool MainWindow::visible() const {
  if (!alive_ || !gtk_widget_get_visible(window_.get())) return false;
  GdkWindow* gdk = gtk_widget_get_window(window_.get());
  return !(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED));
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      MainWindow* self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Every branch decides explicitly: WebKit allows what a handler leaves undecided.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_application_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A file the application's page made and offers for saving (a link with a download attribute to its blob):
  // saved as a download, never shown in place of the page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_application_blob_uri(uri)) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  if (is_web_uri(uri) && self->hooks_.open_in_browser) self->hooks_.open_in_browser(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* MainWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, MainWindow* self) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (is_web_uri(uri) && self->hooks_.open_in_browser) self->hooks_.open_in_browser(uri);
  return nullptr;
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, MainWindow* self) {
  if (event == WEBKIT_LOAD_COMMITTED && self->hooks_.page_committed) self->hooks_.page_committed();
  if (event == WEBKIT_LOAD_FINISHED && self->hooks_.page_loaded) self->hooks_.page_loaded();
}

gboolean MainWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, MainWindow* self) {
  std::weak_ptr<LeaveRequest> request;
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM &&
      self->leave_request_) {
    self->leave_request_->unanswered_timer.reset();  // the user decides now, however long it takes
    request = self->leave_request_;
  }
  show_page_dialog(self->window(), dialog, [self, request](bool accepted) {
    // "Leave" is answered by the web view's "close"; "Stay" ends the request here. The request lives only as
    // long as this window, so a live request means a live window.
    if (auto open = request.lock(); open && open == self->leave_request_ && !accepted)
      self->finish_leave_request(false);
  });
  return TRUE;
}

void MainWindow::on_view_close(WebKitWebView*, MainWindow* self) {
  // Without a request of ours this is the page's own window.close(): the application's window stays.
  self->finish_leave_request(true);
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, MainWindow* self) {
  if (self->may_close_) {
    self->note_state();  // while it is still shown: it goes next
    return FALSE;
  }
  self->ask_page_to_leave([self](bool leave) {
    if (!leave || !self->alive_) return;
    self->may_close_ = true;
    gtk_window_close(self->window());  // a second request, from the main loop, that this handler lets through
  });
  return TRUE;
}

// GTK tries a window's accelerators before the focused widget sees a key; here the page comes first, so a
// terminal in it receives Ctrl+R, Ctrl+N, Ctrl+W and Ctrl+Q. The web view answers a key at once as taken and,
// when the page did not handle it (no preventDefault), delivers it to this window again, where the view lets
// it pass and the application's keys (menu accelerators, mnemonics, F10) get their turn.
gboolean MainWindow::on_key_press(GtkWidget* window, GdkEventKey* event, MainWindow*) {
  if (gtk_window_propagate_key_event(GTK_WINDOW(window), event)) return TRUE;
  if (gtk_window_activate_key(GTK_WINDOW(window), event)) return TRUE;
  // The window's own key bindings, which GTK's handler would run last; never GTK's handler itself, which would
  // give the key to the page a second time.
  gtk_bindings_activate_event(G_OBJECT(window), event);
  return TRUE;
}

void MainWindow::on_active(GtkWindow* window, GParamSpec*, MainWindow* self) {
  if (gtk_window_is_active(window) && self->hooks_.focused) self->hooks_.focused();
}

gboolean MainWindow::on_configure(GtkWidget*, GdkEvent*, MainWindow* self) {
  self->save_state_soon();
  return FALSE;
}

void MainWindow::save_state_soon() {
  if (save_state_timer_) return;
  // Resizing sends a stream of events; the state is written once things settle.
  save_state_timer_.reset(g_timeout_add(
      kSaveStateDelayMs,
      [](gpointer data) {
        auto* self = static_cast<MainWindow*>(data);
        self->save_state_timer_.release();  // this source ends by returning G_SOURCE_REMOVE
        self->note_state();
        if (self->alive_) save_window_state(self->state_file_, self->state_);
        return G_SOURCE_REMOVE;
      },
      this));
}

void MainWindow::on_destroy(GtkWidget*, MainWindow* self) {
  // The window is being taken down: what it was last seen as, not what a window half gone reports.
  save_window_state(self->state_file_, self->state_);
  self->save_state_timer_.reset();
  auto leave_request = std::exchange(self->leave_request_, nullptr);
  if (leave_request) leave_request->unanswered_timer.reset();
  self->signals_.disconnect_all();
  self->alive_ = false;
  // The owner may replace this window from the hook; nothing of it is touched afterwards.
  if (auto destroyed = self->hooks_.destroyed) destroyed();
  // The page went with its window: whoever waited to let it go may go on.
  if (leave_request)
    for (auto& done : leave_request->waiting) done(true);
}

}  // namespace kestrin::gtk
