#pragma once
// D-Bus for the desktop-service tests: a private bus per test, and stand-in services (a notification service, a
// settings portal) that run on their own connection and thread, as a desktop runs them.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "util/glib_handle.h"

namespace kestrin::gtk::testing {

/// A client connection to the bus at `address`.
inline util::GObjectPtr<GDBusConnection> connect_to_bus(const std::string& address) {
  return util::GObjectPtr<GDBusConnection>(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
}

/// A private bus per test; the code under test and its peers all connect to it.
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_daemon_.reset(g_test_dbus_new(G_TEST_DBUS_NONE));
    g_test_dbus_up(bus_daemon_.get());
    address_ = g_test_dbus_get_bus_address(bus_daemon_.get());
    connection_ = connect_to_bus(address_);
  }
  void TearDown() override {
    connection_.reset();
    g_test_dbus_down(bus_daemon_.get());
  }

  /// Runs the main context until `done` holds or 5 s have passed.
  template <typename Predicate>
  bool turn_until(Predicate done) {
    return kestrin::testing::eventually(done, std::chrono::seconds(5), [] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    });
  }

  util::GObjectPtr<GTestDBus> bus_daemon_;
  std::string address_;
  util::GObjectPtr<GDBusConnection> connection_;
};

/// One object of a service at `path`, implementing the first interface of `xml` with `vtable` (whose calls get
/// `data`), owned under the well-known `name` on a connection and thread of its own until destroyed.
class BusService {
 public:
  BusService(const std::string& address, const char* xml, const char* path, const char* name,
             const GDBusInterfaceVTable* vtable, gpointer data) {
    thread_ = std::thread([=, this] { run(address, xml, path, name, vtable, data); });
    kestrin::testing::eventually([this] { return ready_.load() || failed_.load(); }, std::chrono::seconds(10));
  }
  ~BusService() {
    if (ready_) g_main_loop_quit(loop_);
    thread_.join();
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  /// Whether the service owns its name and answers.
  bool ready() const { return ready_.load(); }
  /// The service's connection, for signals it sends; valid while ready.
  GDBusConnection* connection() const { return connection_; }

 private:
  void run(const std::string& address, const char* xml, const char* path, const char* name,
           const GDBusInterfaceVTable* vtable, gpointer data) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    auto bus = connect_to_bus(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    guint object =
        g_dbus_connection_register_object(bus.get(), path, node->interfaces[0], vtable, data, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) {
      g_variant_unref(owned);
      connection_ = bus.get();
      loop_ = g_main_loop_new(context, FALSE);
      ready_ = true;
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    } else {
      failed_ = true;
    }
    g_dbus_connection_unregister_object(bus.get(), object);
    g_dbus_node_info_unref(node);
    // Closed before it goes, so that peers see the name leave at once.
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    bus.reset();
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  std::atomic<bool> ready_{false}, failed_{false};
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace kestrin::gtk::testing
