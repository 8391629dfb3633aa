#include "gtk/desktop_services.h"

#include <algorithm>

#include <fmt/format.h>
#include <libnotify/notify.h>

#include "core/host.h"
#include "gtk/signal_connections.h"

namespace kestrin::gtk {

struct DesktopServices::Picker {
  DesktopServices* services;
  util::GObjectPtr<GtkFileChooserNative> dialog;
  PickerDone done;
  SignalConnections signals;  // last: disconnected before the dialog reference goes
};

DesktopServices::DesktopServices() : session_bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
  notify_init(core::kAppId);
}

DesktopServices::~DesktopServices() = default;

std::expected<void, std::string> DesktopServices::open_url(const std::string& url) {
  if (url_opener_) return url_opener_(url);
  util::GErrorPtr error;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, util::out(error))) return {};
  return std::unexpected(util::error_message(error, "cannot open the address"));
}

std::expected<void, std::string> DesktopServices::notify(const std::string& title, const std::string& body) {
  util::GObjectPtr<NotifyNotification> notification(notify_notification_new(title.c_str(), body.c_str(), nullptr));
  notify_notification_set_hint_string(notification.get(), "desktop-entry", core::kAppId);
  util::GErrorPtr error;
  if (notify_notification_show(notification.get(), util::out(error))) return {};
  return std::unexpected(util::error_message(error, "notification refused"));
}

void DesktopServices::set_badge(std::uint32_t count) {
  if (!session_bus_) return;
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

void DesktopServices::pick_folder(GtkWindow* parent, const std::string& title, PickerDone done) {
  auto picker = std::make_unique<Picker>();
  picker->services = this;
  picker->dialog.reset(gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                   nullptr, nullptr));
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
