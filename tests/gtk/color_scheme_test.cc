// The desktop's colour scheme: the rule that picks dark or light, and the settings portal followed over a private
// bus with a portal service of the test's own (current and older portals, changes, a portal that goes).
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "gtk/color_scheme.h"
#include "support/eventually.h"
#include "util/glib_handle.h"

namespace kestrin::gtk {
namespace {

using namespace std::chrono_literals;

TEST(ColorSchemeRule, ThePortalsChoiceWinsElseGtksOwn) {
  struct Case {
    PortalColorScheme portal;
    bool gtk_prefers_dark;
    const char* theme;
    bool dark;
  } cases[] = {
      {1u, false, "Adwaita", true},
      {2u, true, "Adwaita-dark", false},
      {0u, false, "Adwaita", false},
      {0u, true, "Adwaita", true},
      {0u, false, "Adwaita-dark", true},
      {std::nullopt, false, "Yaru-dark", true},
      {std::nullopt, false, "Darkness", false},
      {std::nullopt, false, "", false},
      {7u, false, "Adwaita", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.theme) + " portal " + (c.portal ? std::to_string(*c.portal) : "none"));
    EXPECT_EQ(prefers_dark(c.portal, c.gtk_prefers_dark, c.theme), c.dark);
  }
}

constexpr const char* kPortalXml = R"(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>)";

// A settings portal on its own connection and thread, as the desktop runs one. An older portal (`read_one` false)
// has Read only, which answers the value wrapped in a second variant.
class SettingsPortal {
 public:
  SettingsPortal(const std::string& address, std::uint32_t scheme, bool read_one)
      : scheme_(scheme), read_one_(read_one) {
    thread_ = std::thread([this, address] { run(address); });
    testing::eventually([this] { return ready_.load(); }, 10s);
  }
  ~SettingsPortal() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ready() const { return ready_.load(); }

  void announce(const char* space, const char* key, std::uint32_t scheme) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                  "SettingChanged", g_variant_new("(ssv)", space, key, g_variant_new_uint32(scheme)),
                                  nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    util::GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    bus_ = bus.get();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&SettingsPortal::on_call, nullptr, nullptr, {}};
    guint object = g_dbus_connection_register_object(bus.get(), "/org/freedesktop/portal/desktop", node->interfaces[0],
                                                     &vtable, this, nullptr, nullptr);
    GVariant* owned =
        g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    loop_ = g_main_loop_new(context, FALSE);
    ready_ = owned != nullptr;
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(bus.get(), object);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    bus.reset();
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SettingsPortal*>(data);
    const gchar *space = nullptr, *key = nullptr;
    g_variant_get(parameters, "(&s&s)", &space, &key);
    std::string_view name(method);
    if (name == "ReadOne" && !self->read_one_)
      return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                        "no such method");
    if (std::string_view(space) != "org.freedesktop.appearance" || std::string_view(key) != "color-scheme")
      return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                        "no such setting");
    GVariant* value = g_variant_new_uint32(self->scheme_);
    if (name == "Read") value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }

  std::uint32_t scheme_;
  bool read_one_;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;  // the portal thread's, alive while ready
};

class PortalBus : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_daemon_.reset(g_test_dbus_new(G_TEST_DBUS_NONE));
    g_test_dbus_up(bus_daemon_.get());
    address_ = g_test_dbus_get_bus_address(bus_daemon_.get());
    connection_.reset(g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
  }
  void TearDown() override {
    connection_.reset();
    g_test_dbus_down(bus_daemon_.get());
  }

  // Runs the main context until `count` reports have come, or 5 s have passed.
  bool reports_reach(std::size_t count) {
    return testing::eventually([&] { return reports_.size() >= count; }, 5s,
                               [] {
                                 while (g_main_context_iteration(nullptr, FALSE)) {
                                 }
                               });
  }
  std::function<void(PortalColorScheme)> record() {
    return [this](PortalColorScheme scheme) { reports_.push_back(scheme); };
  }

  util::GObjectPtr<GTestDBus> bus_daemon_;
  std::string address_;
  util::GObjectPtr<GDBusConnection> connection_;
  std::vector<PortalColorScheme> reports_;
};

TEST_F(PortalBus, WithoutAPortalOnlyNoneIsReported) {
  PortalColorSchemeWatch watch(connection_.get(), record());
  ASSERT_TRUE(reports_reach(1));
  EXPECT_EQ(reports_, std::vector<PortalColorScheme>{std::nullopt});
  PortalColorSchemeWatch no_bus(nullptr, record());  // no session bus at all: nothing, and no crash
}

TEST_F(PortalBus, FollowsThePortalsValueItsChangesAndItsEnd) {
  for (bool read_one : {true, false}) {
    SCOPED_TRACE(read_one ? "ReadOne" : "older portal with Read only");
    reports_.clear();
    auto portal = std::make_unique<SettingsPortal>(address_, 1u, read_one);
    ASSERT_TRUE(portal->ready());
    PortalColorSchemeWatch watch(connection_.get(), record());
    ASSERT_TRUE(reports_reach(1));
    EXPECT_EQ(reports_.back(), PortalColorScheme(1u));

    portal->announce("org.freedesktop.appearance", "accent-color", 0u);  // not the colour scheme: ignored
    portal->announce("org.freedesktop.appearance", "color-scheme", 2u);
    ASSERT_TRUE(reports_reach(2));
    EXPECT_EQ(reports_, (std::vector<PortalColorScheme>{1u, 2u}));

    portal.reset();  // the portal ends: no preference of its own any more
    ASSERT_TRUE(reports_reach(3));
    EXPECT_EQ(reports_.back(), std::nullopt);
  }
}

}  // namespace
}  // namespace kestrin::gtk
