#pragma once
// The desktop shell: one GTK window with a WebKitGTK web view, the application and ipc schemes, and the
// page bridge (commands with replies, channels and events pushed in batches).
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/dispatcher.h"
#include "gtk/gobject_ptr.h"
#include "platform/shell.h"
#include "resources/asset_bundle.h"

namespace kestrin::gtk {

class GtkShell : public platform::Shell, public platform::ChannelSink {
 public:
  GtkShell(GtkApplication* app, const resources::AssetBundle& assets, std::filesystem::path window_state_file);
  ~GtkShell() override;

  // platform::Shell
  void attach(core::Dispatcher& dispatcher, std::function<void()> on_focus) override;
  void run_on_main(std::function<void()> task) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  platform::ChannelSink& channels() override { return *this; }
  bool main_window_exists() override { return window_ != nullptr; }
  std::expected<void, std::string> create_main_window(const platform::MainWindowSpec& spec) override;
  void destroy_main_window() override;
  void present_main_window() override;
  std::optional<bool> main_window_focused() override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  void pick_folder(const std::string& title,
                   std::function<void(std::optional<std::filesystem::path>)> done) override;
  std::expected<void, std::string> notify(const std::string& title, const std::string& body) override;
  void set_badge(std::uint32_t count) override;

  // platform::ChannelSink
  void send_json(std::uint64_t channel, const nlohmann::ordered_json& item) override;
  void send_bytes(std::uint64_t channel, std::span<const std::uint8_t> item) override;

  /// Replaces the system URL opener (test builds record what would be opened instead of starting a browser).
  void set_url_opener(std::function<std::expected<void, std::string>(const std::string&)> opener) {
    url_opener_ = std::move(opener);
  }

  /// The main window's web view (null without a window); for probes of the web view itself.
  WebKitWebView* web_view() const { return web_view_; }

  /// Whether the main window is shown and not minimised.
  bool main_window_visible();

 private:
  static void on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self);
  static void on_app_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create_window(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void on_window_active(GObject*, GParamSpec*, gpointer self);
  static gboolean on_window_configure(GtkWidget*, GdkEvent*, gpointer self);
  static void on_window_destroy(GtkWidget*, gpointer self);

  bool page_is_application() const;
  void queue_item(std::string item, std::size_t weight);
  void queue_answer(std::function<void()> answer);
  void flush_pushes();
  void save_window_state_soon();

  GtkApplication* app_;
  const resources::AssetBundle& assets_;
  std::string content_security_policy_;
  std::filesystem::path window_state_file_;
  std::thread::id main_thread_;
  core::Dispatcher* dispatcher_ = nullptr;
  std::function<void()> on_focus_;
  std::function<std::expected<void, std::string>(const std::string&)> url_opener_;

  GObjectPtr<WebKitWebContext> context_;
  GtkWidget* window_ = nullptr;     // owned by GTK once shown
  WebKitWebView* web_view_ = nullptr;
  guint save_state_source_ = 0;
  GDBusConnection* session_bus_ = nullptr;

  // Pushes to the page (channel items and events), batched into one script per main-loop turn. Senders off
  // the main thread wait while too much is queued, so a fast producer cannot outrun the page unboundedly.
  std::mutex push_lock_;
  std::condition_variable push_drained_;
  // Either a script (a _deliver([...]) call being filled) or the answer of a call, kept in one queue so that
  // a call's answer reaches the page before what was sent after it.
  struct PushBatch {
    std::string script;
    std::size_t weight = 0;
    std::function<void()> answer;
  };
  std::deque<PushBatch> pending_batches_;
  std::size_t pending_weight_ = 0;    // bytes queued for the next batch
  std::size_t in_flight_weight_ = 0;  // bytes handed to the page and not yet run
  bool flush_scheduled_ = false;
};

}  // namespace kestrin::gtk
