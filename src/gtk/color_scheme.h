#pragma once
// The desktop's light or dark preference: the settings portal's "color-scheme" (kept current through its change
// signal), else GTK's own settings. It is applied to GTK, so menus and dialogs match, and the web view gives it
// to the page as prefers-color-scheme.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "gtk/signal_connections.h"
#include "util/glib_handle.h"

namespace kestrin::gtk {

/// The settings portal's answer: 0 no preference, 1 prefer dark, 2 prefer light; nothing without a portal.
using PortalColorScheme = std::optional<std::uint32_t>;

/// Whether the application prefers dark: the portal's choice when it makes one, else GTK's (the dark variant
/// asked for in GTK's settings, or a theme whose name ends in "-dark").
bool prefers_dark(PortalColorScheme portal, bool gtk_prefers_dark, std::string_view gtk_theme_name);

/// Follows the settings portal's colour scheme on `bus`: `changed` gets the value read when the portal appears,
/// every change it announces, and nothing when it goes. Without a bus or a portal it is never called.
class PortalColorSchemeWatch {
 public:
  PortalColorSchemeWatch(GDBusConnection* bus, std::function<void(PortalColorScheme)> changed);
  ~PortalColorSchemeWatch();
  PortalColorSchemeWatch(const PortalColorSchemeWatch&) = delete;
  PortalColorSchemeWatch& operator=(const PortalColorSchemeWatch&) = delete;

 private:
  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_vanished(GDBusConnection*, const gchar*, gpointer self);
  static void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer self);
  void read(const char* method);

  util::GObjectPtr<GDBusConnection> bus_;
  std::function<void(PortalColorScheme)> changed_;
  util::GObjectPtr<GCancellable> cancellable_;
  guint name_watch_ = 0;
  guint subscription_ = 0;
};

/// Keeps GTK's gtk-application-prefer-dark-theme in line with the desktop's preference. Main thread, after GTK
/// is initialised.
class ColorScheme {
 public:
  /// `bus` is the session bus (null: GTK's settings alone decide).
  explicit ColorScheme(GDBusConnection* bus);
  ColorScheme(const ColorScheme&) = delete;
  ColorScheme& operator=(const ColorScheme&) = delete;

 private:
  static void on_theme_changed(GtkSettings*, GParamSpec*, ColorScheme* self);
  void apply();

  GtkSettings* settings_;  // the default screen's, which lives as long as the display
  bool gtk_prefers_dark_;  // as the user's GTK settings had it, before this class set it
  PortalColorScheme portal_;
  std::optional<bool> applied_;
  SignalConnections signals_;
  PortalColorSchemeWatch portal_watch_;  // last: it reports into the members above
};

}  // namespace kestrin::gtk
