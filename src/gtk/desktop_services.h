#pragma once
// What the shell asks of the desktop around it: the URL opener, notifications, the launcher badge, message
// dialogs and the folder picker.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "util/glib_handle.h"

namespace kestrin::gtk {

class DesktopServices {
 public:
  using UrlOpener = std::function<std::expected<void, std::string>(const std::string&)>;
  using PickerDone = std::function<void(std::optional<std::filesystem::path>)>;
  using NotifyDone = std::function<void(std::expected<void, std::string>)>;

  /// Well-known bus names of docks that show the launcher badge: when one appears, it is sent the badge again.
  static const std::vector<std::string>& dock_names();

  /// Uses the session bus; `session_bus` replaces it (tests use their own private bus).
  DesktopServices();
  explicit DesktopServices(GDBusConnection* session_bus);
  ~DesktopServices();
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

  /// Hands a URL to the system's default handler (or to the replacement opener).
  [[nodiscard]] std::expected<void, std::string> open_url(const std::string& url);
  /// Replaces the system URL opener (test builds record what would be opened instead of starting a browser).
  void set_url_opener(UrlOpener opener) { url_opener_ = std::move(opener); }
  /// Asks the freedesktop notification service to show a notification grouped under the application's desktop
  /// entry; `done` gets the service's answer on the main thread.
  void notify(const std::string& title, const std::string& body, NotifyDone done);
  /// Sets the launcher badge through the session bus; 0 clears it. Nothing without a session bus. Docks only
  /// listen, so the badge is sent again whenever a dock appears on the bus later.
  void set_badge(std::uint32_t count);
  /// Shows a message dialog with an OK button over `parent` (may be null) without blocking. Main thread.
  void show_message(GtkWindow* parent, bool error, const std::string& title, const std::string& text);
  /// Shows an information dialog with `buttons` over `parent` (may be null) without blocking; `done` gets the
  /// chosen button's index, or nothing when the dialog was closed. Main thread.
  void ask(GtkWindow* parent, const std::string& title, const std::string& text,
           const std::vector<std::string>& buttons, std::function<void(std::optional<std::size_t>)> done);
  /// Shows a folder picker over `parent` (may be null) without blocking the main loop. Main thread.
  void pick_folder(GtkWindow* parent, const std::string& title, PickerDone done);

 private:
  struct Picker;
  static void on_picker_response(GtkNativeDialog* dialog, gint response, Picker* picker);
  static void on_dock_appeared(GDBusConnection*, const gchar* name, const gchar* owner, gpointer self);
  void send_badge();

  UrlOpener url_opener_;
  util::GObjectPtr<GDBusConnection> session_bus_;
  std::optional<std::uint32_t> badge_;  // the count last sent
  std::vector<guint> dock_watches_;
  std::list<std::unique_ptr<Picker>> pickers_;  // dialogs shown and not answered yet
};

}  // namespace kestrin::gtk
