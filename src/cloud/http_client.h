#pragma once
// The bridge's HTTP clients over libcurl: one exchange at a time, its head first, then its body in chunks as
// they arrive, and a cancellation signal that wakes a waiting exchange at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::cloud {

/// Header pairs in wire order; a name may repeat.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// How a client connects. The two clients of the host differ only in these settings.
struct HttpSettings {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds total_timeout{0};  // zero: no limit on the whole exchange
  bool follow_redirects = false;
  long max_redirects = 10;
  std::string user_agent;  // empty: no user-agent header
  /// Receive buffer per read; larger reads mean fewer, larger body chunks. Zero: libcurl's default.
  long receive_buffer = 0;
  /// A PEM file of trust anchors used instead of the system store. Tests point it at their own CA;
  /// verification of the peer and its host name is never turned off.
  std::string ca_file;
  /// libcurl "HOST:PORT:CONNECT-HOST:CONNECT-PORT" remaps, which tests use to reach named hosts on loopback.
  std::vector<std::string> connect_to;
};

/// The API proxy's client: 30 s to connect, no overall limit, redirects returned as they are, our user agent.
HttpSettings proxy_client_settings();
/// The identity client: 30 s to connect, 60 s overall, up to 10 redirects followed, no user agent.
HttpSettings identity_client_settings();

/// A client: its settings and the connections, host-name lookups and TLS sessions its exchanges share, so a
/// request reuses an idle connection to the same origin. Thread-safe; exchanges may run on any thread.
class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpSettings& settings() const { return settings_; }

 private:
  friend struct ExchangeSetup;
  struct Share;
  HttpSettings settings_;
  std::unique_ptr<Share> share_;
};

struct HttpRequest {
  std::string method;  // upper-case token
  std::string url;
  HeaderList headers;  // sent in this order, besides the client's own
  std::string body;    // empty: no body
};

struct ResponseHead {
  long status = 0;
  HeaderList headers;  // names in lower case, values as received without surrounding white space
};

/// A cancellation handle shared by the registry and one running exchange.
class AbortSignal {
 public:
  /// Marks the signal and wakes the exchange waiting on it, if any.
  void trigger();
  bool triggered() const { return triggered_.load(std::memory_order_acquire); }

  /// The exchange that trigger() must wake; cleared before that exchange goes away.
  void set_waker(std::function<void()> wake);

 private:
  std::atomic<bool> triggered_{false};
  std::mutex waker_lock_;  // guards waker_
  std::function<void()> waker_;
};

enum class FailureKind { Aborted, Network };

struct TransferError {
  FailureKind kind;
  std::string message;  // the client's error text for network failures
};

enum class BodyEnd { Complete, Failed, Aborted };

struct BodyOutcome {
  BodyEnd end;
  std::string message;  // the client's error text when the read failed
};

using ChunkSink = std::function<void(std::span<const std::uint8_t>)>;

/// One HTTP exchange whose head has arrived and whose body has not been read yet.
class Transfer {
 public:
  /// Sends the request and waits for the final response head, racing `abort`.
  static std::expected<std::unique_ptr<Transfer>, TransferError> open(const HttpClient& client,
                                                                     HttpRequest request,
                                                                     std::shared_ptr<AbortSignal> abort);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const ResponseHead& head() const;
  /// Reads the body to its end, handing each chunk to `sink` as it arrives; stops early on abort.
  BodyOutcome read_body(const ChunkSink& sink);

 private:
  struct Impl;
  explicit Transfer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Sends a request, reads its response to the end without keeping the body, and returns the final status.
std::expected<long, TransferError> perform_for_status(const HttpClient& client, HttpRequest request);

}  // namespace kestrin::cloud
