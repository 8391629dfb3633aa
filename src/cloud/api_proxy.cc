#include "cloud/api_proxy.h"

#include <utility>

namespace kestrin::cloud {

ApiProxy::ApiProxy(core::Host& host, SessionSource sessions, HttpSettings settings)
    : host_(host), sessions_(std::move(sessions)), client_(std::move(settings)) {}

ApiProxy::~ApiProxy() {
  std::unique_lock guard(running_lock_);
  for (const auto& signal : running_) signal->trigger();
  running_done_.wait(guard, [this] { return running_.empty(); });
}

std::shared_ptr<void> ApiProxy::enter(const std::shared_ptr<AbortSignal>& signal) {
  {
    std::scoped_lock guard(running_lock_);
    running_.insert(signal);
  }
  // Released when the handler and, after it, the body task have both let go.
  return std::shared_ptr<void>(nullptr, [this, signal](void*) {
    std::scoped_lock guard(running_lock_);
    running_.erase(signal);
    running_done_.notify_all();
  });
}

core::Json fetch_response(const ResponseHead& head, const util::Url& url) {
  core::Json headers = core::Json::array();
  for (const auto& [name, value] : visible_response_headers(head.headers)) headers.push_back({name, value});
  return core::Json{{"status", head.status},
                    {"statusText", reason_phrase(head.status)},
                    {"headers", std::move(headers)},
                    {"url", url.href()}};
}

ApiProxy::Opened ApiProxy::send(const PreparedRequest& request, const std::optional<std::string>& token,
                                const std::shared_ptr<AbortSignal>& signal) {
  auto outgoing = with_bearer_token(request, token);
  if (!outgoing) return std::unexpected(outgoing.error());
  auto opened = Transfer::open(client_, std::move(*outgoing), signal);
  if (!opened) {
    if (opened.error().kind == FailureKind::Aborted) return std::unexpected(std::string("aborted"));
    return std::unexpected("network: " + opened.error().message);
  }
  return std::move(*opened);
}

ApiProxy::Opened ApiProxy::retry_with_new_token(auth::SessionAccess& session, const PreparedRequest& request,
                                                const std::string& sent, std::unique_ptr<Transfer> rejected,
                                                const std::shared_ptr<AbortSignal>& signal) {
  auto stored = session.load_session();
  if (!stored) {
    session.sign_out_local();
    return rejected;
  }
  std::optional<std::string> fresh;
  if (stored->access_token != sent) {
    fresh = stored->access_token;  // another request refreshed already
  } else if (stored->refresh_token) {
    // Concurrent callers holding the same stale token share one refresh: the session serialises them and hands
    // the later ones the tokens the first one obtained.
    if (auto renewed = session.refresh(sent)) fresh = renewed->access_token;
  }
  if (!fresh) {
    session.sign_out_local();
    return rejected;
  }
  rejected.reset();  // closes the rejected exchange before the retry
  auto retried = send(request, fresh, signal);
  if (retried && (*retried)->head().status == 401) session.sign_out_local();
  return retried;
}

core::Outcome ApiProxy::fetch(const std::string& id, FetchRequest request, core::Channel body,
                              std::function<void(std::function<void()>)> after_reply) {
  auto signal = registry_.add(id);
  auto running = enter(signal);
  auto fail = [&](std::string message) {
    registry_.remove(id, signal.get());
    return core::reject(std::move(message));
  };

  auto prepared = prepare_request(request, allowed_origins(host_.state().config().urls));
  if (!prepared) return fail(prepared.error());

  // One session for the whole request: an environment switch meanwhile does not mix two environments' tokens.
  auto session = sessions_ ? sessions_() : nullptr;
  std::optional<std::string> token = session ? session->current_access_token() : std::nullopt;
  auto opened = send(*prepared, token, signal);
  if (!opened) return fail(opened.error());
  if ((*opened)->head().status == 401 && token) {
    opened = retry_with_new_token(*session, *prepared, *token, std::move(*opened), signal);
    if (!opened) return fail(opened.error());
  }

  std::shared_ptr<Transfer> transfer = std::move(*opened);
  core::Json response = fetch_response(transfer->head(), prepared->url);
  auto stream = [this, id, signal, transfer, body, running]() mutable {
    stream_body(*transfer, body, *signal);
    transfer.reset();
    registry_.remove(id, signal.get());
    running.reset();  // last: the proxy may be destroyed from here on
  };
  if (after_reply)
    after_reply(std::move(stream));
  else if (!host_.pool().spawn(std::move(stream)))
    return fail(std::string(core::kNotStarted));
  return core::ok(std::move(response));
}

void ApiProxy::stream_body(Transfer& transfer, const core::Channel& body, AbortSignal& stop) {
  // A page that is gone takes nothing more: stopping here closes the connection instead of reading on.
  auto outcome = transfer.read_body([&body, &stop](std::span<const std::uint8_t> chunk) {
    if (!body.send(chunk)) stop.trigger();
  });
  switch (outcome.end) {
    case BodyEnd::Complete: body.send(core::Json{{"type", "end"}}); break;
    case BodyEnd::Failed: body.send(core::Json{{"type", "error"}, {"message", outcome.message}}); break;
    case BodyEnd::Aborted: break;  // the page asked for the stop and expects nothing more
  }
}

void ApiProxy::abort(const std::string& id) {
  if (auto signal = registry_.take(id)) signal->trigger();
}

}  // namespace kestrin::cloud
