#pragma once
// The host's HTTP client over libcurl. Transfers run on a transfer loop: one thread driving a libcurl multi
// handle, which owns the connections, host-name lookups and TLS sessions its transfers reuse (libcurl shares
// those only within one multi handle, never across threads). Starting a transfer registers it and returns;
// its response head, body chunks and end reach the owner through callbacks on the loop's thread. Each request
// goes through the proxy the desktop names for it (see system_proxy.h); a request whose proxy is not known yet
// joins the loop once it is, without holding up the others.
//
//   auto loop = std::make_shared<util::TransferLoop>();
//   util::HttpClient client(settings, loop);              // several clients may share one loop
//   auto response = client.send({"GET", url});            // blocking, for small answers
//   client.start(request, events, cancel);                // streaming, answered on the loop
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/cancel.h"

namespace kestrin::util {

class SystemProxy;

/// Header pairs in wire order; a name may repeat.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// How a client's transfers connect.
struct HttpSettings {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds total_timeout{0};  // zero: no limit on the whole exchange
  /// A transfer slower than `low_speed_limit` bytes per second for `low_speed_time` fails, so that a server
  /// that stops sending mid-answer does not hold it forever. Zero in either: no such limit.
  long low_speed_limit = 0;
  std::chrono::seconds low_speed_time{0};
  bool follow_redirects = false;  // to the schemes the requests themselves may use
  long max_redirects = 10;
  /// Only https, for the request and for every redirect target; otherwise http and https.
  bool https_only = false;
  /// Sends the URL's path exactly as given, dot segments included: for URLs that our own parser has normalised.
  bool path_as_is = false;
  std::string user_agent;  // empty: no user-agent header
  /// Receive buffer per read; larger reads mean fewer, larger body chunks. Zero: libcurl's default.
  long receive_buffer = 0;
  /// A PEM file of trust anchors used instead of the system store. Tests point it at their own CA;
  /// verification of the peer and its host name is never turned off.
  std::string ca_file;
  /// libcurl "HOST:PORT:CONNECT-HOST:CONNECT-PORT" remaps, which tests use to reach named hosts on loopback.
  /// A client with remaps never goes through the desktop's proxy (only libcurl's own proxy variables apply): its
  /// remapped hosts are test servers on this machine.
  std::vector<std::string> connect_to;
};

/// The identity requests' settings: 30 s to connect, 60 s for the whole exchange, up to 10 redirects followed.
HttpSettings identity_settings();

struct HttpRequest {
  std::string method = "GET";  // upper-case token
  std::string url;
  HeaderList headers;  // sent in this order, besides the client's own
  std::string body;    // empty: no body (POST, PUT and PATCH still announce a zero length)
};

struct ResponseHead {
  long status = 0;
  HeaderList headers;  // names in lower case, values without surrounding white space
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;
  std::string body;
};

/// Names a running transfer for resume() and cancel(); never reused within one loop.
enum class TransferId : std::uint64_t {};

enum class TransferEnd { Complete, Failed, Cancelled };
/// What a transfer does once its head has been handed over.
enum class AfterHead { Continue, Hold, Stop };

/// What a transfer does once a body chunk has been taken: Hold keeps the rest of the body, and the end, back
/// until resume() (libcurl keeps the next chunk: the connection is not read meanwhile); Stop ends the transfer
/// as Cancelled. A bool converts to it: true goes on, false stops.
struct AfterChunk {
  enum Next { Continue, Hold, Stop } next;
  AfterChunk(Next then) : next(then) {}                      // NOLINT(google-explicit-constructor)
  AfterChunk(bool go_on) : next(go_on ? Continue : Stop) {}  // NOLINT(google-explicit-constructor)
};

/// A transfer's owner. Every callback runs on the loop's thread, must not block, and may call start(),
/// resume() and cancel().
struct TransferEvents {
  /// The final response head (redirects that are followed and interim answers are not reported), before any
  /// body chunk, with the transfer's identifier. Hold keeps the body, and the end, back until resume(); Stop
  /// ends the transfer as Cancelled.
  std::function<AfterHead(TransferId, const ResponseHead&)> head;
  /// One body chunk as it arrived; Stop (false) ends the transfer as Cancelled, Hold pauses it after this
  /// chunk until resume().
  std::function<AfterChunk(std::span<const std::uint8_t>)> body;
  /// Called exactly once, last. `error` is libcurl's text when the transfer failed. A transfer ends Cancelled
  /// when its token was triggered, its owner stopped it, or the loop shut down.
  std::function<void(TransferEnd, const std::string& error)> end;
};

/// One thread driving a libcurl multi handle, started by the first transfer. Thread-safe.
class TransferLoop {
 public:
  /// A loop whose requests take their proxies from `proxies`, or from the process's SystemProxy when that is null.
  explicit TransferLoop(std::shared_ptr<SystemProxy> proxies = nullptr);
  /// Ends the transfers still running as Cancelled (their `end` runs) and stops the thread.
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  /// Registers a transfer and returns at once. An error (libcurl unusable, out of memory) means no callback
  /// will run. A triggered `cancel` ends the transfer as Cancelled.
  [[nodiscard]] std::expected<TransferId, std::string> start(const HttpSettings& settings, HttpRequest request,
                                                             TransferEvents events,
                                                             std::shared_ptr<CancelToken> cancel = nullptr);
  /// Lets a held transfer (after its head or a chunk) go on with its body. Does nothing for a transfer that has
  /// ended or is not held.
  void resume(TransferId id);
  /// Ends a transfer as Cancelled. Does nothing for a transfer that has ended.
  void cancel(TransferId id);

  /// Whether the caller runs on this loop's thread (where waiting for a transfer would never end).
  [[nodiscard]] bool on_loop_thread() const {
    return std::this_thread::get_id() == thread_id_.load(std::memory_order_acquire);
  }

 private:
  struct State;
  // Sets libcurl up and starts the thread, at the first transfer: libcurl's global set-up initialises OpenSSL,
  // which a program that has not sent a request yet (a window starting) should not pay for.
  void launch();
  [[nodiscard]] bool launched() const { return thread_id_.load(std::memory_order_acquire) != std::thread::id(); }

  std::shared_ptr<State> state_;  // shared with the thread, which may outlive this object when it ends it
  std::shared_ptr<SystemProxy> proxies_;
  std::once_flag launched_;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_;  // set last by launch(), once the thread runs
};

/// Settings plus the loop its transfers run on.
class HttpClient {
 public:
  /// A client on `loop`, or on a loop of its own when that is null.
  explicit HttpClient(HttpSettings settings, std::shared_ptr<TransferLoop> loop = nullptr);

  [[nodiscard]] const HttpSettings& settings() const { return settings_; }
  [[nodiscard]] const std::shared_ptr<TransferLoop>& loop() const { return loop_; }

  /// Starts a streaming transfer (see TransferLoop::start).
  [[nodiscard]] std::expected<TransferId, std::string> start(HttpRequest request, TransferEvents events,
                                                             std::shared_ptr<CancelToken> cancel = nullptr) const {
    return loop_->start(settings_, std::move(request), std::move(events), std::move(cancel));
  }
  void resume(TransferId id) const { loop_->resume(id); }
  void cancel(TransferId id) const { loop_->cancel(id); }

  /// Sends a request and waits for the whole response, of any status. The error is the transport's own text
  /// (no connection, time-out, TLS, ...), or a note that the body exceeded `max_body` bytes. Must not be called
  /// from a transfer callback.
  [[nodiscard]] std::expected<HttpResponse, std::string> send(const HttpRequest& request,
                                                              std::size_t max_body = 4 * 1024 * 1024) const;

 private:
  HttpSettings settings_;
  std::shared_ptr<TransferLoop> loop_;
};

}  // namespace kestrin::util
