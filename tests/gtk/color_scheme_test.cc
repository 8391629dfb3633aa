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
#include "private_bus.h"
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
    service_.emplace(address, kPortalXml, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Desktop", &kVtable,
                     this);
  }
  bool ready() const { return service_->ready(); }

  void announce(const char* space, const char* key, std::uint32_t scheme) {
    GDBusConnection* bus = service_->connection();
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                  "SettingChanged", g_variant_new("(ssv)", space, key, g_variant_new_uint32(scheme)),
                                  nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

 private:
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

  static constexpr GDBusInterfaceVTable kVtable = {&SettingsPortal::on_call, nullptr, nullptr, {}};

  std::uint32_t scheme_;
  bool read_one_;
  std::optional<testing::BusService> service_;  // last: gone first, with the calls it answers
};

class PortalBus : public testing::PrivateBus {
 protected:
  // Runs the main context until `count` reports have come, or 5 s have passed.
  bool reports_reach(std::size_t count) {
    return turn_until([&] { return reports_.size() >= count; });
  }
  std::function<void(PortalColorScheme)> record() {
    return [this](PortalColorScheme scheme) { reports_.push_back(scheme); };
  }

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
