// Notifications and the launcher badge against real D-Bus peers on a private bus: a notification service that
// records what it receives, and a listener that reads the badge signal as a dock would.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "core/host.h"
#include "gtk/desktop_services.h"
#include "private_bus.h"
#include "support/eventually.h"
#include "util/glib_handle.h"

namespace kestrin::gtk {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotificationsXml = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// One Notify call as it arrived. desktop_entry comes from the hints and stays empty when that hint
// is missing or not a string; actions counts the strings in the actions array.
struct ReceivedNotification {
  std::string app_name, icon, summary, body, desktop_entry;
  std::size_t actions = 0, hints = 0;
};

// A notification service on its own connection and thread, as a desktop runs one. With `refuse` set it answers
// every call with an error, as a service does when the user turned notifications off.
class NotificationService {
 public:
  explicit NotificationService(const std::string& address, bool refuse = false) : refuse_(refuse) {
    // Built in the constructor body, when the lock and the list already exist, because calls may
    // arrive as soon as the service is up. `this` comes back to on_call as its data pointer.
    service_.emplace(address, kNotificationsXml, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                     &kVtable, this);
  }
  bool ready() const { return service_->ready(); }
  // Returns a copy made under the lock, so a test can read it while on_call adds more.
  std::vector<ReceivedNotification> received() {
    std::scoped_lock guard(lock_);
    return received_;
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationService*>(data);
    if (std::string_view(method) != "Notify")
      return g_dbus_method_invocation_return_dbus_error(invocation, "org.test.Unknown", "unknown");
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter *actions = nullptr, *hints = nullptr;
    // The format must match the in arguments of kNotificationsXml in order. "&s" borrows text
    // owned by parameters, while "as" and "a{sv}" allocate iterators that are freed below.
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    ReceivedNotification note{
        app, icon, summary, body, "", g_variant_iter_n_children(actions), g_variant_iter_n_children(hints)};
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // g_variant_iter_loop releases the previous value on each turn, so the body must neither unref
    // it nor leave the loop early.
    while (g_variant_iter_loop(hints, "{&sv}", &key, &value))
      if (std::string_view(key) == "desktop-entry" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        note.desktop_entry = g_variant_get_string(value, nullptr);
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    {
      // Recording comes before either answer: once a caller has its outcome, received() already
      // holds the call, a refused one included.
      std::scoped_lock guard(self->lock_);
      self->received_.push_back(note);
    }
    if (self->refuse_)
      return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Disabled",
                                                        "notifications are turned off");
    // Each path answers the invocation exactly once, since answering gives up its reference. "(u)"
    // is the one out argument declared in the XML.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
  }

  // The two null entries are the property getter and setter; the interface declares no properties.
  static constexpr GDBusInterfaceVTable kVtable = {&NotificationService::on_call, nullptr, nullptr, {}};

  bool refuse_;
  std::mutex lock_;
  std::vector<ReceivedNotification> received_;
  std::optional<testing::BusService> service_;  // last: gone first, with the calls it answers
};

// A count of -1 means the signal had no "count" entry, which keeps it apart from a badge that was
// set to 0.
struct BadgeUpdate {
  std::string app_uri;
  std::int64_t count = -1;
  bool visible = false;
};

class DesktopBus : public testing::PrivateBus {
 protected:
  util::GObjectPtr<GDBusConnection> connect() { return testing::connect_to_bus(address_); }

  // Listens to badge signals from anyone, on a connection of its own, as a dock does.
  std::vector<BadgeUpdate>& listen_to_badges(GDBusConnection* dock) {
    // The null sender, object path and first argument match any value. GLib runs the handler in
    // the main context of the subscribing thread, so badges_ grows only as that context is turned
    // and needs no lock.
    g_dbus_connection_signal_subscribe(
        dock, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          BadgeUpdate update;
          const gchar* uri = nullptr;
          GVariantIter* properties = nullptr;
          g_variant_get(parameters, "(&sa{sv})", &uri, &properties);
          update.app_uri = uri;
          const gchar* key = nullptr;
          GVariant* value = nullptr;
          while (g_variant_iter_loop(properties, "{&sv}", &key, &value)) {
            // These getters need the exact types, an int64 "count" and a boolean "count-visible";
            // other keys are skipped.
            if (std::string_view(key) == "count") update.count = g_variant_get_int64(value);
            if (std::string_view(key) == "count-visible") update.visible = g_variant_get_boolean(value);
          }
          g_variant_iter_free(properties);
          static_cast<std::vector<BadgeUpdate>*>(data)->push_back(update);
        },
        &badges_, nullptr);
    // A reference, so the caller sees later updates arrive in the same list.
    return badges_;
  }

  std::vector<BadgeUpdate> badges_;
};

TEST_F(DesktopBus, NotificationCarriesTitleBodyAndTheDesktopEntryOnly) {
  NotificationService service(address_);
  ASSERT_TRUE(service.ready());
  DesktopServices services(connection_.get());
  // The outer optional tells whether the callback has run, the inner expected whether the
  // notification was shown.
  std::optional<std::expected<void, std::string>> outcome;
  services.notify("Run finished", "Fix the build is done.",
                  [&](std::expected<void, std::string> shown) { outcome = shown; });
  ASSERT_TRUE(turn_until([&] { return outcome.has_value(); }));
  EXPECT_TRUE(outcome->has_value());
  auto received = service.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].summary, "Run finished");
  EXPECT_EQ(received[0].body, "Fix the build is done.");
  EXPECT_EQ(received[0].desktop_entry, core::kAppId);
  EXPECT_EQ(received[0].icon, "");
  EXPECT_EQ(received[0].actions, 0u);
  // One hint in total, together with the desktop_entry check above, shows that no other hint was
  // sent.
  EXPECT_EQ(received[0].hints, 1u);
}

TEST_F(DesktopBus, RefusedOrUnservedNotificationIsAnErrorForTheCaller) {
  {
    // The inner scope ends this service before the second half, which needs the name without an
    // owner.
    NotificationService refusing(address_, /*refuse=*/true);
    ASSERT_TRUE(refusing.ready());
    DesktopServices services(connection_.get());
    std::optional<std::expected<void, std::string>> outcome;
    services.notify("Run failed", "x", [&](std::expected<void, std::string> shown) { outcome = shown; });
    ASSERT_TRUE(turn_until([&] { return outcome.has_value(); }));
    ASSERT_FALSE(outcome->has_value());
    // Searches for the text instead of comparing it whole, because GLib may put the D-Bus error
    // name in front of the message.
    EXPECT_NE(outcome->error().find("notifications are turned off"), std::string::npos) << outcome->error();
  }
  // Nobody serves the name: an error too, without blocking the caller.
  DesktopServices services(connection_.get());
  std::optional<std::expected<void, std::string>> outcome;
  auto started = std::chrono::steady_clock::now();
  services.notify("Run failed", "x", [&](std::expected<void, std::string> shown) { outcome = shown; });
  // Times only the notify call itself; the failure arrives later, through the callback.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_TRUE(turn_until([&] { return outcome.has_value(); }));
  EXPECT_FALSE(outcome->has_value());
}

TEST_F(DesktopBus, BadgeSignalCarriesCountAndVisibilityAndIsSentAgainToADockThatAppearsLater) {
  auto dock = connect();
  // Listening starts before the first set_badge, as the bus does not keep signals for later
  // subscribers.
  auto& badges = listen_to_badges(dock.get());
  DesktopServices services(connection_.get());
  services.set_badge(3);
  // Waiting after each change ties each index to one set_badge call.
  ASSERT_TRUE(turn_until([&] { return badges.size() == 1; }));
  EXPECT_EQ(badges[0].app_uri, std::string("application://") + core::kAppId + ".desktop");
  EXPECT_EQ(badges[0].count, 3);
  EXPECT_TRUE(badges[0].visible);
  services.set_badge(0);
  ASSERT_TRUE(turn_until([&] { return badges.size() == 2; }));
  EXPECT_EQ(badges[1].count, 0);
  EXPECT_FALSE(badges[1].visible);
  // Leaves a visible, nonzero badge in force, so the repeated signal can be told from the hidden
  // one before it.
  services.set_badge(2);
  ASSERT_TRUE(turn_until([&] { return badges.size() == 3; }));

  // A dock (re)starts and takes its name: it hears the badge in force without a new notification.
  GVariant* owned = g_dbus_connection_call_sync(
      dock.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", DesktopServices::dock_names().front().c_str(), 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_TRUE(owned);
  g_variant_unref(owned);
  // No set_badge came between the third update and this one, so the fourth is the answer to the
  // dock name gaining an owner.
  ASSERT_TRUE(turn_until([&] { return badges.size() == 4; }));
  EXPECT_EQ(badges[3].count, 2);
  EXPECT_TRUE(badges[3].visible);
}

}  // namespace
}  // namespace kestrin::gtk
