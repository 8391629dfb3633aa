#pragma once
// The desktop shell: the platform::Shell of the desktop program, composed of the page bridge, the URI schemes,
// the desktop services and the main window.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/dispatcher.h"
#include "gtk/color_scheme.h"
#include "gtk/desktop_services.h"
#include "gtk/downloads.h"
#include "gtk/main_window.h"
#include "gtk/menu_bar.h"
#include "gtk/page_bridge.h"
#include "gtk/uri_schemes.h"
#include "platform/shell.h"
#include "resources/asset_bundle.h"
#include "util/glib_handle.h"

namespace kestrin::gtk {

class GtkShell : public platform::Shell {
 public:
  GtkShell(GtkApplication* app, const resources::AssetBundle& assets, std::filesystem::path window_state_file);
  ~GtkShell() override;

  /// Connects the bridge to the dispatcher and the focus hook to the host. Called once after set-up.
  void attach(core::Dispatcher& dispatcher, std::function<void()> on_focus) override;

  // platform::Shell
  void run_on_main(std::function<void()> task) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  platform::ChannelSink& channels() override { return *bridge_; }
  bool main_window_exists() override { return window_ && window_->alive(); }
  [[nodiscard]] std::expected<void, std::string> create_main_window(const platform::MainWindowSpec& spec) override;
  void destroy_main_window() override;
  void present_main_window() override;
  std::optional<bool> main_window_focused() override;
  void reload_main_window() override;
  void ask_page_to_leave(std::function<void(bool leave)> done) override;
  [[nodiscard]] std::expected<void, std::string> open_url(const std::string& url) override;
  void pick_folder(const std::string& title, std::function<void(std::optional<std::filesystem::path>)> done) override;
  void notify(const std::string& title, const std::string& body,
              std::function<void(std::expected<void, std::string>)> done) override;
  void set_badge(std::uint32_t count) override;
  void show_message(platform::MessageKind kind, const std::string& title, const std::string& text) override;
  void ask(const std::string& title, const std::string& text, const std::vector<std::string>& buttons,
           std::function<void(std::optional<std::size_t>)> done) override;
  [[nodiscard]] std::expected<void, std::string> restart(const std::filesystem::path& executable) override;
  [[nodiscard]] std::expected<void, std::string> set_menu(const platform::MenuModel& menu,
                                                          std::function<void(const std::string&)> on_item) override;

  /// Quits the application once the page agrees (Quit in the menu, its key).
  void request_quit();

  /// Called when the application shuts down, before its local sessions close: the main loop no longer runs the
  /// page's scripts, so the page is let go and a thread waiting for it to take items returns at once.
  void stop_page_delivery() { bridge_->detach_view(); }

  /// Replaces the system URL opener (test builds record what would be opened instead of starting a browser).
  void set_url_opener(DesktopServices::UrlOpener opener) { services_.set_url_opener(std::move(opener)); }

  /// The main window's web view (null without a window); for probes of the web view itself.
  [[nodiscard]] WebKitWebView* web_view() const { return window_ ? window_->view() : nullptr; }

  /// Whether the main window is shown and not minimised.
  [[nodiscard]] bool main_window_visible() const { return window_ && window_->visible(); }
  /// The main window (null without one); for probes of the window and its menu bar.
  [[nodiscard]] GtkWindow* main_gtk_window() const { return window_ ? window_->window() : nullptr; }

 private:
  GtkApplication* app_;
  std::filesystem::path window_state_file_;
  std::function<void()> on_focus_;
  bool icon_installed_ = false;  // the default window icon is set once, after the first page load
  // Declared in the order they are needed: the window goes first, then what it uses.
  util::GObjectPtr<WebKitWebContext> context_;
  std::shared_ptr<PageBridge> bridge_;
  Downloads downloads_;
  UriSchemes schemes_;
  DesktopServices services_;
  ColorScheme color_scheme_;
  MenuBar menu_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace kestrin::gtk
