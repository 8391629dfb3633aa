#pragma once
// The loopback world of the cloud bridge tests, started once per test process: a plain HTTP API server (the
// environment's apiBaseUrl origin), an HTTPS server with a test CA (the serverUrl origin, and the reporting
// service reached through host remaps), and a server on another port that must never be reached. The
// environment catalogue is pointed at them before the first host is built.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "cloud/install.h"

namespace kestrin::cloud::testing {

/// One request as a server saw it.
struct SeenRequest {
  std::string server;  // "api", "server", "other"
  std::string method;
  std::string path;
  std::string query_key;                                     // the sentry_key parameter, when present
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;

  /// Values of a header, by case-insensitive name.
  std::vector<std::string> header(std::string_view name) const;
};

class TestWorld {
 public:
  /// The world of this process; started on first use, which must come before any host is built.
  static TestWorld& get();

  int api_port() const { return api_port_; }
  int server_port() const { return server_port_; }
  int other_port() const { return other_port_; }
  std::string api_base() const;     // "http://127.0.0.1:<api>/kestrin-api/"
  std::string server_base() const;  // "https://localhost:<server>/"
  std::string other_base() const;   // "http://127.0.0.1:<other>/"
  const std::filesystem::path& ca_file() const { return ca_file_; }

  /// Options that trust the test CA and route the reporting service's hosts (port 443) to the HTTPS server.
  BridgeOptions options(SessionSource sessions = nullptr) const;

  std::vector<SeenRequest> seen();
  void clear_seen();

  /// The token the "/kestrin-api/auth" route accepts.
  void set_accepted_token(std::string token);
  /// The access token the identity provider's token endpoint ("/id/token") issues next; empty: it refuses with
  /// "temporarily_unavailable".
  void set_issued_token(std::string token);
  /// Token requests the identity provider has answered.
  int token_requests() const { return token_requests_.load(); }
  /// Requests waiting in "/kestrin-api/slow-head" answer once released.
  void release_slow_heads();
  /// How many requests have reached "/kestrin-api/slow-head".
  int slow_heads_arrived() const { return slow_heads_arrived_.load(); }
  /// Streams of "/kestrin-api/stream" that ended because the client went away.
  int streams_cut() const { return streams_cut_.load(); }

 private:
  TestWorld();
  void add_routes(httplib::Server& server, const std::string& name);
  void record(const std::string& server, const httplib::Request& request);

  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::Server> api_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::unique_ptr<httplib::Server> other_;
  int api_port_ = 0, server_port_ = 0, other_port_ = 0;
  std::vector<std::thread> threads_;

  std::mutex lock_;
  std::vector<SeenRequest> seen_;
  std::string accepted_token_;
  std::string issued_token_;
  std::atomic<int> token_requests_{0};
  std::condition_variable released_;
  int release_generation_ = 0;
  std::atomic<int> slow_heads_arrived_{0};
  std::atomic<int> streams_cut_{0};
};

}  // namespace kestrin::cloud::testing
