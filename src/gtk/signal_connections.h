#pragma once
// The one way this shell connects GLib signals: an owner that remembers every handler it connected and
// disconnects them all when it goes, so no handler outlives the object its user data points to.
#include <list>
#include <tuple>
#include <type_traits>

#include <glib-object.h>

#include "util/glib_handle.h"

namespace kestrin::gtk {

namespace detail {
template <typename F>
struct HandlerTraits;
template <typename R, typename... A>
struct HandlerTraits<R(A...)> {
  static_assert(sizeof...(A) >= 2, "a signal handler takes the instance first and its data last");
  using Data = std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>;
  using Instance = std::tuple_element_t<0, std::tuple<A...>>;
};
}  // namespace detail

class SignalConnections {
 public:
  SignalConnections() = default;
  ~SignalConnections() { disconnect_all(); }
  SignalConnections(const SignalConnections&) = delete;
  SignalConnections& operator=(const SignalConnections&) = delete;

  /// Connects `handler` to `signal` of `instance`. The handler is a plain function whose first parameter is
  /// the emitting instance and whose last is `data`'s own type, so handlers never cast their user data.
  template <typename Instance, typename Handler, typename Data>
  void connect(Instance* instance, const char* signal, Handler* handler, Data* data) {
    using Traits = detail::HandlerTraits<Handler>;
    static_assert(std::is_same_v<typename Traits::Data, Data*>, "the handler's last parameter is its data");
    static_assert(std::is_pointer_v<typename Traits::Instance>, "the handler's first parameter is the instance");
    gulong id = g_signal_connect(instance, signal, G_CALLBACK(handler), data);
    connections_.emplace_back(G_OBJECT(instance), id);
  }

  /// Disconnects every handler whose instance is still alive (a finalised instance took its handlers along).
  void disconnect_all() { connections_.clear(); }

 private:
  struct Connection {
    Connection(GObject* instance, gulong id) : id(id) { g_weak_ref_init(&weak, instance); }
    ~Connection() {
      if (auto alive = util::GObjectPtr<GObject>(static_cast<GObject*>(g_weak_ref_get(&weak)));
          alive && g_signal_handler_is_connected(alive.get(), id))
        g_signal_handler_disconnect(alive.get(), id);
      g_weak_ref_clear(&weak);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    GWeakRef weak;  // registered by address: connections never move (hence the list)
    gulong id;
  };
  std::list<Connection> connections_;
};

}  // namespace kestrin::gtk
