#pragma once
// What the shell asks of the desktop around it: the URL opener, notifications, the launcher badge and the
// folder picker.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "util/glib_handle.h"

namespace kestrin::gtk {

class DesktopServices {
 public:
  using UrlOpener = std::function<std::expected<void, std::string>(const std::string&)>;
  using PickerDone = std::function<void(std::optional<std::filesystem::path>)>;

  DesktopServices();
  ~DesktopServices();
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

  /// Hands a URL to the system's default handler (or to the replacement opener).
  std::expected<void, std::string> open_url(const std::string& url);
  /// Replaces the system URL opener (test builds record what would be opened instead of starting a browser).
  void set_url_opener(UrlOpener opener) { url_opener_ = std::move(opener); }
  std::expected<void, std::string> notify(const std::string& title, const std::string& body);
  /// Sets the launcher badge through the session bus; 0 clears it. Nothing without a session bus.
  void set_badge(std::uint32_t count);
  /// Shows a folder picker over `parent` (may be null) without blocking the main loop. Main thread.
  void pick_folder(GtkWindow* parent, const std::string& title, PickerDone done);

 private:
  struct Picker;
  static void on_picker_response(GtkNativeDialog* dialog, gint response, Picker* picker);

  UrlOpener url_opener_;
  util::GObjectPtr<GDBusConnection> session_bus_;
  std::list<std::unique_ptr<Picker>> pickers_;  // dialogs shown and not answered yet
};

}  // namespace kestrin::gtk
