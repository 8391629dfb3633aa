#include "gtk/desktop_services.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "core/host.h"
#include "gtk/signal_connections.h"

namespace kestrin::gtk {

struct DesktopServices::Picker {
  DesktopServices* services;
  util::GObjectPtr<GtkFileChooserNative> dialog;
  PickerDone done;
  SignalConnections signals;  // last: disconnected before the dialog reference goes
};

const std::vector<std::string>& DesktopServices::dock_names() {
  // Unity, GNOME Shell (Dash to Dock, Dash to Panel), KDE Plasma, Plank.
  static const std::vector<std::string> names = {"com.canonical.Unity", "org.gnome.Shell", "org.kde.plasmashell",
                                                 "net.launchpad.plank"};
  return names;
}

DesktopServices::DesktopServices() : DesktopServices(nullptr) {}

DesktopServices::DesktopServices(GDBusConnection* session_bus)
    : session_bus_(session_bus
                       ? util::retain(session_bus)
                       : util::GObjectPtr<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))) {
  if (!session_bus_) return;
  for (const auto& name : dock_names())
    dock_watches_.push_back(g_bus_watch_name_on_connection(session_bus_.get(), name.c_str(),
                                                           G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                           &DesktopServices::on_dock_appeared, nullptr, this, nullptr));
}

DesktopServices::~DesktopServices() {
  for (guint watch : dock_watches_) g_bus_unwatch_name(watch);
}

[[nodiscard]] std::expected<void, std::string> DesktopServices::open_url(const std::string& url) {
  if (url_opener_) return url_opener_(url);
  // The display's launch context hands the browser a startup id (X11) or an activation token (Wayland), so the
  // window manager or compositor lets it come to the front; without one, a Wayland compositor keeps it behind.
  GdkDisplay* display = gdk_display_get_default();
  util::GObjectPtr<GdkAppLaunchContext> context(display ? gdk_display_get_app_launch_context(display) : nullptr);
  if (context) gdk_app_launch_context_set_timestamp(context.get(), gtk_get_current_event_time());
  util::GErrorPtr error;
  if (g_app_info_launch_default_for_uri(url.c_str(), context ? G_APP_LAUNCH_CONTEXT(context.get()) : nullptr,
                                        util::out(error)))
    return {};
  return std::unexpected(util::error_message(error, "cannot open the address"));
}

void DesktopServices::notify(const std::string& title, const std::string& body, NotifyDone done) {
  if (!session_bus_) return done(std::unexpected("no session bus"));
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The desktop groups the notification under the application's own entry.
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(core::kAppId));
  // Title and body only: no icon, sound or actions; the service's own expiry.
  GVariant* arguments =
      g_variant_new("(susssasa{sv}i)", core::kProductName, 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1);
  // Asynchronous: a slow or absent service never holds up the main loop.
  g_dbus_connection_call(
      session_bus_.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify", arguments, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* bus, GAsyncResult* result, gpointer data) {
        std::unique_ptr<NotifyDone> done(static_cast<NotifyDone*>(data));
        util::GErrorPtr error;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, util::out(error));
        if (reply) {
          g_variant_unref(reply);
          (*done)({});
        } else {
          (*done)(std::unexpected(util::error_message(error, "notification refused")));
        }
      },
      new NotifyDone(std::move(done)));
}

void DesktopServices::set_badge(std::uint32_t count) {
  badge_ = count;
  send_badge();
}

void DesktopServices::on_dock_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  // Also called at once for a dock that is already there: the same count again changes nothing.
  static_cast<DesktopServices*>(self)->send_badge();
}

void DesktopServices::send_badge() {
  if (!session_bus_ || !badge_) return;
  std::uint32_t count = *badge_;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  std::string app_uri = fmt::format("application://{}.desktop", core::kAppId);
  // The floating parameter tuple is consumed by the call.
  g_dbus_connection_emit_signal(session_bus_.get(), nullptr, "/com/tarnwell/kestrin",
                                "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", app_uri.c_str(), &properties), nullptr);
}

void DesktopServices::show_message(GtkWindow* parent, bool error, const std::string& title, const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // The dialog owns itself: the answer (or closing it) destroys it.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void DesktopServices::ask(GtkWindow* parent, const std::string& title, const std::string& text,
                          const std::vector<std::string>& buttons,
                          std::function<void(std::optional<std::size_t>)> done) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                             "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  for (std::size_t i = 0; i < buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
  if (!buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  // The dialog owns the answer; its response (a button, or closing it) answers once and destroys it.
  auto* answer = new std::function<void(std::optional<std::size_t>)>(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto* answer = static_cast<std::function<void(std::optional<std::size_t>)>*>(data);
        auto callback = std::exchange(*answer, nullptr);
        gtk_widget_destroy(GTK_WIDGET(self));
        if (callback) callback(response >= 0 ? std::optional<std::size_t>(response) : std::nullopt);
      }),
      answer,
      +[](gpointer data, GClosure*) { delete static_cast<std::function<void(std::optional<std::size_t>)>*>(data); },
      GConnectFlags{});
  gtk_widget_show(dialog);
}

void DesktopServices::pick_folder(GtkWindow* parent, const std::string& title, PickerDone done) {
  auto picker = std::make_unique<Picker>();
  picker->services = this;
  picker->dialog.reset(
      gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr));
  picker->done = std::move(done);
  picker->signals.connect(picker->dialog.get(), "response", &DesktopServices::on_picker_response, picker.get());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(picker->dialog.get()));
  pickers_.push_back(std::move(picker));
}

void DesktopServices::on_picker_response(GtkNativeDialog* dialog, gint response, Picker* picker) {
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    util::GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (path) chosen = std::filesystem::path(path.get());
  }
  // Taken out of the list first: the answer may show the next picker.
  auto& pickers = picker->services->pickers_;
  auto found = std::find_if(pickers.begin(), pickers.end(), [picker](const auto& p) { return p.get() == picker; });
  if (found == pickers.end()) return;
  std::unique_ptr<Picker> answered = std::move(*found);
  pickers.erase(found);
  answered->done(std::move(chosen));
}

}  // namespace kestrin::gtk
