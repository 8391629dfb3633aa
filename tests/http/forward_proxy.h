#pragma once
// A forwarding proxy on loopback for the proxy tests, speaking the three ways a client asks one: an HTTP request
// with an absolute URI (forwarded with a Via header), CONNECT (a tunnel), and SOCKS 5 (a tunnel). It resolves
// every name ending in ".invalid", and "localhost", to 127.0.0.1, so a request for such a name can only arrive
// through it. Each request it takes is logged: "GET http://host:port/path", "CONNECT host:port",
// "SOCKS5 host:port".
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/handle.h"

namespace kestrin::testing {

class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  int port() const { return port_; }
  std::vector<std::string> log() const;

  /// The header value the proxy adds to each request it forwards.
  static constexpr const char* kVia = "1.1 kestrin-test-proxy";

 private:
  void accept_connections();
  void serve(util::Fd client);
  void note(std::string line);

  int port_ = 0;  // before the listener, which sets it
  util::Fd listener_;
  util::Fd stop_read_, stop_write_;  // closing the write end wakes every wait
  std::thread acceptor_;
  mutable std::mutex lock_;
  std::vector<std::string> log_;
  std::vector<std::thread> connections_;
};

/// A port on loopback where nothing listens.
int closed_port();

}  // namespace kestrin::testing
