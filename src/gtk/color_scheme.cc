/*
 * Keeps GTK's dark preference in step with the desktop's settings portal, falling back to GTK's
 * own settings when the portal states no choice. The watch reads the portal's value whenever the
 * portal appears on the bus, listens for later changes and reports each result through one
 * callback. That callback stores the value and calls apply(), which theme name changes also reach,
 * so the decision is made in one place. The callbacks hold bare pointers to their objects, so
 * teardown has to cancel and unsubscribe.
 */
#include "gtk/color_scheme.h"

#include <memory>
#include <string>

#include "util/logging.h"

namespace kestrin::gtk {
namespace {

using VariantPtr = util::Handle<GVariant*, g_variant_unref, nullptr>;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";

// ReadOne answers the value itself, the older Read wraps it in a second variant: both are unwrapped.
PortalColorScheme scheme_of(GVariant* value) {
  VariantPtr current(g_variant_ref(value));
  // With a reply of (<<uint32 1>>) the caller takes off the tuple and this loop runs twice to
  // reach 1. Each inner value holds its own reference, so releasing the wrapper is fine.
  while (g_variant_is_of_type(current.get(), G_VARIANT_TYPE_VARIANT))
    current.reset(g_variant_get_variant(current.get()));
  if (!g_variant_is_of_type(current.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(current.get());
}

}  // namespace

bool prefers_dark(PortalColorScheme portal, bool gtk_prefers_dark, std::string_view gtk_theme_name) {
  if (portal == 1u) return true;
  if (portal == 2u) return false;
  // Reached with no portal value or one other than 1 and 2, such as 0; a theme named
  // "Adwaita-dark" then gives dark even if the GTK preference is off.
  return gtk_prefers_dark || gtk_theme_name.ends_with("-dark");
}

PortalColorSchemeWatch::PortalColorSchemeWatch(GDBusConnection* bus, std::function<void(PortalColorScheme)> changed)
    : bus_(util::retain(bus)), changed_(std::move(changed)), cancellable_(g_cancellable_new()) {
  // Without a bus, `changed` is never called.
  if (!bus_) return;
  // Subscribing before the first read means a change made in between is still delivered.
  // kAppearance is matched against the signal's first argument, so other namespaces are filtered
  // out.
  subscription_ = g_dbus_connection_signal_subscribe(bus_.get(), kPortalName, kSettingsInterface, "SettingChanged",
                                                     kPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
                                                     &PortalColorSchemeWatch::on_setting_changed, this, nullptr);
  // Started by the bus if it is installed but not running yet; without one it is reported gone at once.
  name_watch_ = g_bus_watch_name_on_connection(bus_.get(), kPortalName, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
                                               &PortalColorSchemeWatch::on_appeared,
                                               &PortalColorSchemeWatch::on_vanished, this, nullptr);
}

PortalColorSchemeWatch::~PortalColorSchemeWatch() {
  g_cancellable_cancel(cancellable_.get());  // a read still on its way never reaches this object
  if (name_watch_) g_bus_unwatch_name(name_watch_);
  if (subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

void PortalColorSchemeWatch::on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  static_cast<PortalColorSchemeWatch*>(self)->read("ReadOne");
}

void PortalColorSchemeWatch::on_vanished(GDBusConnection*, const gchar*, gpointer self) {
  // Also called at once when there is no portal at all: nothing to report then but "none".
  static_cast<PortalColorSchemeWatch*>(self)->changed_(std::nullopt);
}

void PortalColorSchemeWatch::read(const char* method) {
  struct Read {
    PortalColorSchemeWatch* watch;
    std::string method;
  };
  // The call returns at once and the answer arrives later on the main loop, within 5000 ms or as
  // an error. The Read block carries the method name along so that the callback can tell whether a
  // fallback is left.
  g_dbus_connection_call(
      bus_.get(), kPortalName, kPortalPath, kSettingsInterface, method,
      g_variant_new("(ss)", kAppearance, kColorSchemeKey), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      cancellable_.get(),
      [](GObject* bus, GAsyncResult* result, gpointer data) {
        // Taking ownership first frees the block on every return below.
        std::unique_ptr<Read> read(static_cast<Read*>(data));
        util::GErrorPtr error;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, util::out(error));
        if (!reply) {
          // After a cancel the watch may already be destroyed, so this return must come before any
          // use of read->watch.
          if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
          // Portals before version 2 have Read only.
          if (read->method == "ReadOne" && g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
            return read->watch->read("Read");
          log::get(log::kShell)
              ->info("colour scheme: the settings portal did not answer: {}", util::error_message(error, "no answer"));
          // `changed_` is not called here, so the receiver keeps the value it last had.
          return;
        }
        VariantPtr owned(reply);
        VariantPtr value(g_variant_get_child_value(reply, 0));
        read->watch->changed_(scheme_of(value.get()));
      },
      new Read{this, method});
}

void PortalColorSchemeWatch::on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                const gchar*, GVariant* parameters, gpointer self) {
  // Must precede g_variant_get, which needs a value of the type its format names.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // "&s" borrows the strings from `parameters`, while "v" hands over a new reference that `owned`
  // releases.
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  VariantPtr owned(value);
  if (std::string_view(space) == kAppearance && std::string_view(key) == kColorSchemeKey)
    static_cast<PortalColorSchemeWatch*>(self)->changed_(scheme_of(value));
}

ColorScheme::ColorScheme(GDBusConnection* bus)
    : settings_(gtk_settings_get_default()),
      gtk_prefers_dark_([this] {
        // Sampled before apply() first writes this same property; read later, it could return this
        // class's own choice instead of the user's. The lambda uses settings_, which must
        // therefore be declared ahead of this member.
        gboolean dark = FALSE;
        if (settings_) g_object_get(settings_, "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark != FALSE;
      }()),
      portal_watch_(bus, [this](PortalColorScheme scheme) {
        portal_ = scheme;
        apply();
      }) {
  if (!settings_) return;
  signals_.connect(settings_, "notify::gtk-theme-name", &ColorScheme::on_theme_changed, this);
  apply();
}

// Only the theme name is watched, so the preference written by apply() does not call back into it.
void ColorScheme::on_theme_changed(GtkSettings*, GParamSpec*, ColorScheme* self) { self->apply(); }

void ColorScheme::apply() {
  // The portal watch starts even when there are no settings, so its callback can still arrive
  // here.
  if (!settings_) return;
  gchar* name = nullptr;
  g_object_get(settings_, "gtk-theme-name", &name, nullptr);
  util::GCharPtr theme(name);
  bool dark = prefers_dark(portal_, gtk_prefers_dark_, theme ? std::string_view(theme.get()) : "");
  // A repeated report or a theme change with the same outcome stops here, before the log line and
  // the property write.
  if (applied_ == dark) return;
  applied_ = dark;
  log::get(log::kShell)
      ->info("colour scheme: {} (settings portal: {})", dark ? "dark" : "light",
             portal_ ? std::to_string(*portal_) : "none");
  // Setting the preference, even to the value it has, makes GTK load its theme again (about 10 ms at start).
  gboolean current = FALSE;
  g_object_get(settings_, "gtk-application-prefer-dark-theme", &current, nullptr);
  if ((current != FALSE) != dark) g_object_set(settings_, "gtk-application-prefer-dark-theme", dark, nullptr);
}

}  // namespace kestrin::gtk
