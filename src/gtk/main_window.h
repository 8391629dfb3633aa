#pragma once
// The main window: a GTK window holding the web view, its navigation and new-window policy (deny unless it is
// the application's own page; web links go to the browser), focus, the saved window state, the page's own say
// before the window goes (its beforeunload handler) and the order in which keys reach page and application.
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gtk/signal_connections.h"
#include "gtk/window_state.h"
#include "platform/shell.h"
#include "util/glib_handle.h"

namespace kestrin::gtk {

class MainWindow {
 public:
  /// What the window tells its owner. Each hook runs on the main thread.
  struct Hooks {
    std::function<void()> focused;                         // the window became the active one
    std::function<void(const char* uri)> open_in_browser;  // a web link the page may not follow itself
    std::function<void()> page_committed;                  // the web view shows a new document
    std::function<void()> page_loaded;                     // a load ended (loaded or failed)
    std::function<void()> destroyed;                       // the window is gone (the user closed it, or destroy())
  };

  /// Builds the window, its web view (in `context`) and the view's scripts; nothing is shown or loaded yet.
  MainWindow(GtkApplication* app, WebKitWebContext* context, const platform::MainWindowSpec& spec,
             std::filesystem::path state_file, Hooks hooks);
  /// Destroys the window when it is still there.
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  /// Loads `uri` in the web view and shows the window.
  void show_and_load(const std::string& uri);
  void destroy();
  /// Un-minimises, shows and focuses the window.
  void present();
  /// Asks the page whether it may go: its beforeunload handler runs and may have the user asked (Leave or Stay).
  /// `done` gets true when the page may go (also without a window, or when the page does not answer at all),
  /// false when the user chose to stay. A request made while one is open joins it.
  void ask_page_to_leave(std::function<void(bool leave)> done);

  [[nodiscard]] bool alive() const { return alive_; }
  [[nodiscard]] bool focused() const;
  /// Whether the window is shown and not minimised.
  [[nodiscard]] bool visible() const;
  /// Null once the window is gone.
  [[nodiscard]] GtkWindow* window() const { return alive_ ? GTK_WINDOW(window_.get()) : nullptr; }
  [[nodiscard]] WebKitWebView* view() const { return alive_ ? view_.get() : nullptr; }
  [[nodiscard]] WebKitUserContentManager* content() const { return content_.get(); }

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   MainWindow* self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, MainWindow* self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, MainWindow* self);
  static void on_active(GtkWindow* window, GParamSpec*, MainWindow* self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, MainWindow* self);
  static void on_destroy(GtkWidget*, MainWindow* self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, MainWindow* self);
  static gboolean on_key_press(GtkWidget* window, GdkEventKey* event, MainWindow* self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, MainWindow* self);
  static void on_view_close(WebKitWebView*, MainWindow* self);

  void save_state_soon();
  /// Takes the window's geometry into the state while the window is still shown.
  void note_state();
  void finish_leave_request(bool leave);

  // An open request to let the page go: who waits for the answer, and the limit for a page that never answers.
  struct LeaveRequest {
    std::vector<std::function<void(bool)>> waiting;
    util::GSourceId unanswered_timer;
  };

  Hooks hooks_;
  std::filesystem::path state_file_;
  WindowState state_;  // as restored, then as the window was last seen; saved when it settles and when it goes
  bool alive_ = true;
  util::GObjectPtr<WebKitUserContentManager> content_;
  util::GObjectPtr<WebKitWebView> view_;
  util::GObjectPtr<GtkWidget> window_;
  util::GSourceId save_state_timer_;
  std::shared_ptr<LeaveRequest> leave_request_;
  bool may_close_ = false;     // the page agreed to go: the next close request of the window is carried out
  SignalConnections signals_;  // last: disconnected first
};

}  // namespace kestrin::gtk
