#pragma once
// api_fetch and api_abort: the page's API requests sent with the user's bearer token, their bodies streamed back
// over a channel, and cancellation by the page's identifier.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "auth/auth_service.h"
#include "cloud/fetch_request.h"
#include "cloud/http_client.h"
#include "cloud/request_registry.h"
#include "core/channel.h"
#include "core/host.h"

namespace kestrin::cloud {

/// The session of the environment in force, taken once per request; null when sign-in is not available.
using SessionSource = std::function<std::shared_ptr<auth::SessionAccess>()>;

class ApiProxy {
 public:
  ApiProxy(core::Host& host, SessionSource sessions, HttpSettings settings);
  /// Cancels every request still running and waits until none touches this object or its channel any more.
  ~ApiProxy();
  ApiProxy(const ApiProxy&) = delete;
  ApiProxy& operator=(const ApiProxy&) = delete;

  /// api_fetch: answers with the response head as soon as it has arrived; the body follows on `body` from a pool
  /// task. Blocks the calling (pool) thread until the head is there.
  /// `after_reply` starts the body stream once the response has been handed to the page (the pool when empty).
  core::Outcome fetch(const std::string& id, FetchRequest request, core::Channel body,
                      std::function<void(std::function<void()>)> after_reply = {});
  /// api_abort: cancels the request registered under `id`, if any.
  void abort(const std::string& id);

  const RequestRegistry& registry() const { return registry_; }

 private:
  using Opened = std::expected<std::unique_ptr<Transfer>, std::string>;
  Opened send(const PreparedRequest& request, const std::optional<std::string>& token,
              const std::shared_ptr<AbortSignal>& signal);
  Opened retry_with_new_token(auth::SessionAccess& session, const PreparedRequest& request, const std::string& sent,
                              std::unique_ptr<Transfer> rejected, const std::shared_ptr<AbortSignal>& signal);
  /// Sends each body chunk to `body`, then {"type":"end"}, or {"type":"error"} when a read fails; nothing after
  /// an abort. Triggers `stop` when the page of `body` is gone.
  static void stream_body(Transfer& transfer, const core::Channel& body, AbortSignal& stop);

  // Counts the requests that are running (sending or streaming) so that destruction can wait for them.
  std::shared_ptr<void> enter(const std::shared_ptr<AbortSignal>& signal);

  core::Host& host_;
  SessionSource sessions_;
  HttpClient client_;
  RequestRegistry registry_;

  std::mutex running_lock_;  // guards running_
  std::condition_variable running_done_;
  std::set<std::shared_ptr<AbortSignal>> running_;
};

/// The page's view of a response head: status, reason phrase, visible headers and the URL.
core::Json fetch_response(const ResponseHead& head, const util::Url& url);

}  // namespace kestrin::cloud
