#pragma once
// api_fetch and api_abort: the page's API requests sent with the user's bearer token, their bodies streamed back
// over a channel, and cancellation by the page's identifier. Transfers run on the bridge's transfer loop, so a
// request holds no thread while it waits for its answer or streams its body; a body whose channel is over its
// window pauses its own transfer until the page has caught up, and the loop serves the others meanwhile.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "auth/auth_service.h"
#include "cloud/fetch_request.h"
#include "cloud/request_registry.h"
#include "core/channel.h"
#include "core/host.h"
#include "http/http_client.h"
#include "util/cancel.h"

namespace kestrin::cloud {

/// The session of the environment in force, taken once per request; null when sign-in is not available.
using SessionSource = std::function<std::shared_ptr<auth::SessionAccess>()>;

class ApiProxy {
 public:
  /// Receives the outcome of one api_fetch exactly once, on any thread: the FetchResponse or the rejection.
  using Answer = std::function<void(core::Outcome)>;

  /// `client` carries the proxy's settings; its transfer loop may be shared with other clients.
  ApiProxy(core::Host& host, SessionSource sessions, util::HttpClient client);
  /// Cancels every request still running and waits until none touches this object or its channel any more.
  ~ApiProxy();
  ApiProxy(const ApiProxy&) = delete;
  ApiProxy& operator=(const ApiProxy&) = delete;

  /// api_fetch. Checks the request, registers it under `id` and returns; blocks on nothing. `answer` gets the
  /// response head as soon as it has arrived, and body items follow on `body` after `answer` has returned.
  void fetch(const std::string& id, const FetchRequest& request, core::Channel body, Answer answer);
  /// api_abort: cancels the request registered under `id`, if any.
  void abort(const std::string& id);

  const RequestRegistry& registry() const { return registry_; }

 private:
  struct Fetch;
  struct Attempt;
  // Looks up the token (it may refresh, so never on the caller's thread) and sends the first attempt.
  void begin(const std::shared_ptr<Fetch>& fetch);
  void send(const std::shared_ptr<Fetch>& fetch, std::optional<std::string> token);
  // After a 401 to a request that carried a token: refresh off the loop, then retry once or give up.
  void after_unauthorized(const std::shared_ptr<Fetch>& fetch, const std::shared_ptr<Attempt>& attempt,
                          util::TransferId transfer, const util::ResponseHead& head);
  // Hands the head to the page, unless the request has ended or been superseded meanwhile (then Stop).
  util::AfterHead answer_head(const std::shared_ptr<Fetch>& fetch, const std::shared_ptr<Attempt>& attempt,
                              const util::ResponseHead& head);
  void finish(const std::shared_ptr<Fetch>& fetch, const std::shared_ptr<Attempt>& attempt, util::TransferEnd end,
              const std::string& error);
  void reject(const std::shared_ptr<Fetch>& fetch, std::string message);

  // Counts the requests that are running (waiting, sending or streaming) so that destruction can wait for them.
  std::shared_ptr<void> enter(const std::shared_ptr<util::CancelToken>& cancel);

  core::Host& host_;
  SessionSource sessions_;
  util::HttpClient client_;
  RequestRegistry registry_;

  std::mutex running_lock_;  // guards running_
  std::condition_variable running_done_;
  std::set<std::shared_ptr<util::CancelToken>> running_;
};

/// The page's view of a response head: status, reason phrase, visible headers and the URL.
core::Json fetch_response(const util::ResponseHead& head, const util::Url& url);

}  // namespace kestrin::cloud
