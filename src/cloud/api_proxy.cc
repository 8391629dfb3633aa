#include "cloud/api_proxy.h"

#include <utility>

#include "util/logging.h"

namespace kestrin::cloud {
namespace {

constexpr std::string_view kLogTarget = "kestrin_desktop_lib::api_proxy";

// Hands one body chunk to the page. A page that is gone takes nothing more: stopping the transfer closes the
// connection instead of reading on. A page behind on this channel holds the transfer (libcurl then stops
// reading its connection) until it has caught up; the resumption is posted to the loop, which serves every
// other transfer meanwhile.
util::AfterChunk send_to_page(const core::Channel& channel, std::span<const std::uint8_t> chunk,
                              const std::weak_ptr<util::TransferLoop>& loop, util::TransferId transfer) {
  if (!channel.send(chunk)) return util::AfterChunk::Stop;
  auto resume = [loop, transfer] {
    if (auto alive = loop.lock()) alive->resume(transfer);
  };
  return channel.pause_if_full(std::move(resume)) ? util::AfterChunk::Hold : util::AfterChunk::Continue;
}

}  // namespace

// One api_fetch from its check to its last body item.
struct ApiProxy::Fetch {
  explicit Fetch(core::Channel channel) : body(channel) {}

  std::string id;
  std::shared_ptr<util::CancelToken> cancel;
  std::optional<PreparedRequest> request;  // set once it passed the checks
  core::Channel body;
  std::shared_ptr<auth::SessionAccess> session;  // one for the whole request, retry included
  std::shared_ptr<void> running;                 // keeps the proxy's destruction waiting

  std::mutex lock;  // guards answer, current and finished
  Answer answer;    // emptied when called
  std::shared_ptr<Attempt> current;
  bool finished = false;
};

// One sending of the request; a 401 cured by a new token leads to a second.
struct ApiProxy::Attempt {
  std::optional<std::string> token;  // the credential it carries; never logged
  bool retry = false;
  util::TransferId transfer{};  // known from its head on; read on the loop only
};

ApiProxy::ApiProxy(core::Host& host, SessionSource sessions, util::HttpClient client)
    : host_(host), sessions_(std::move(sessions)), client_(std::move(client)) {}

ApiProxy::~ApiProxy() {
  std::unique_lock guard(running_lock_);
  for (const auto& cancel : running_) cancel->trigger();
  running_done_.wait(guard, [this] { return running_.empty(); });
}

std::shared_ptr<void> ApiProxy::enter(const std::shared_ptr<util::CancelToken>& cancel) {
  {
    std::scoped_lock guard(running_lock_);
    running_.insert(cancel);
  }
  // Released with the request's state, once neither the loop nor a pool task holds it.
  return std::shared_ptr<void>(nullptr, [this, cancel](void*) {
    std::scoped_lock guard(running_lock_);
    running_.erase(cancel);
    running_done_.notify_all();
  });
}

core::Json fetch_response(const util::ResponseHead& head, const util::Url& url) {
  auto visible = visible_response_headers(head.headers);
  if (visible.invalid_names > 0)
    log::get(kLogTarget)->warn("response headers with invalid names left out: {}", visible.invalid_names);
  core::Json headers = core::Json::array();
  for (auto& [name, value] : visible.headers) headers.push_back({std::move(name), std::move(value)});
  return core::Json{{"status", head.status},
                    {"statusText", reason_phrase(head.status)},
                    {"headers", std::move(headers)},
                    {"url", url.href()}};
}

void ApiProxy::fetch(const std::string& id, const FetchRequest& request, core::Channel body, Answer answer) {
  auto fetch = std::make_shared<Fetch>(body);
  fetch->id = id;
  fetch->cancel = registry_.add(id);
  fetch->answer = std::move(answer);
  fetch->running = enter(fetch->cancel);

  auto prepared = prepare_request(request, allowed_origins(host_.state().config().urls));
  if (!prepared) return reject(fetch, prepared.error());
  fetch->request = std::move(*prepared);
  begin(fetch);
}

void ApiProxy::begin(const std::shared_ptr<Fetch>& fetch) {
  if (fetch->cancel->triggered()) return reject(fetch, "aborted");
  fetch->session = sessions_ ? sessions_() : nullptr;
  std::optional<std::string> token = fetch->session ? fetch->session->current_access_token() : std::nullopt;
  send(fetch, std::move(token));
}

void ApiProxy::send(const std::shared_ptr<Fetch>& fetch, std::optional<std::string> token) {
  auto outgoing = with_bearer_token(*fetch->request, token);
  if (!outgoing) return reject(fetch, outgoing.error());
  auto attempt = std::make_shared<Attempt>();
  attempt->token = std::move(token);
  {
    std::scoped_lock guard(fetch->lock);
    if (fetch->finished) return;
    attempt->retry = fetch->current != nullptr;
    fetch->current = attempt;  // from here on an earlier attempt's end is ignored
  }

  util::TransferEvents events;
  events.head = [this, fetch, attempt](util::TransferId transfer, const util::ResponseHead& head) {
    attempt->transfer = transfer;
    if (head.status == 401 && attempt->token) {
      // The refresh waits on the identity provider: never on the loop. The rejected answer stays open meanwhile,
      // since it is the page's answer when no new token comes.
      bool started = host_.pool().spawn(
          [this, fetch, attempt, transfer, head] { after_unauthorized(fetch, attempt, transfer, head); });
      if (started) return util::AfterHead::Hold;
      reject(fetch, std::string(core::kNotStarted));
      return util::AfterHead::Stop;
    }
    return answer_head(fetch, attempt, head);
  };
  events.body = [fetch, attempt,
                 loop = std::weak_ptr<util::TransferLoop>(client_.loop())](std::span<const std::uint8_t> chunk) {
    return send_to_page(fetch->body, chunk, loop, attempt->transfer);
  };
  events.end = [this, fetch, attempt](util::TransferEnd end, const std::string& error) {
    finish(fetch, attempt, end, error);
  };
  auto started = client_.start(std::move(*outgoing), std::move(events), fetch->cancel);
  if (!started) reject(fetch, "network: " + started.error());
}

void ApiProxy::after_unauthorized(const std::shared_ptr<Fetch>& fetch, const std::shared_ptr<Attempt>& attempt,
                                  util::TransferId transfer, const util::ResponseHead& head) {
  auth::SessionAccess& session = *fetch->session;  // a token was sent, so there is a session
  std::optional<std::string> fresh;
  if (!attempt->retry) {
    if (auto stored = session.load_session()) {
      if (stored->access_token != *attempt->token) {
        fresh = stored->access_token;  // another request refreshed already
      } else if (stored->refresh_token) {
        // Concurrent callers holding the same stale token share one refresh: the session serialises them and
        // hands the later ones the tokens the first one obtained.
        if (auto renewed = session.refresh(*attempt->token)) fresh = renewed->access_token;
      }
    }
  }
  if (fetch->cancel->triggered()) return client_.cancel(transfer);  // the loop answers "aborted"
  if (fresh) {
    send(fetch, std::move(fresh));
    client_.cancel(transfer);  // the rejected answer is no longer wanted
    return;
  }
  session.sign_out_local();
  switch (answer_head(fetch, attempt, head)) {
    case util::AfterHead::Continue: client_.resume(transfer); break;
    case util::AfterHead::Hold: break;
    case util::AfterHead::Stop: client_.cancel(transfer); break;
  }
}

util::AfterHead ApiProxy::answer_head(const std::shared_ptr<Fetch>& fetch, const std::shared_ptr<Attempt>& attempt,
                                      const util::ResponseHead& head) {
  Answer answer;
  {
    std::scoped_lock guard(fetch->lock);
    // An abort that raced the head is answered as one, when the transfer ends.
    if (fetch->finished || fetch->current != attempt || !fetch->answer || fetch->cancel->triggered())
      return util::AfterHead::Stop;
    answer = std::exchange(fetch->answer, nullptr);
  }
  core::Json response = fetch_response(head, fetch->request->url);
  answer(core::ok(std::move(response)));
  return util::AfterHead::Continue;
}

void ApiProxy::finish(const std::shared_ptr<Fetch>& fetch, const std::shared_ptr<Attempt>& attempt,
                      util::TransferEnd end, const std::string& error) {
  Answer answer;
  {
    std::scoped_lock guard(fetch->lock);
    if (fetch->finished || fetch->current != attempt) return;  // a retry took over
    fetch->finished = true;
    answer = std::exchange(fetch->answer, nullptr);
  }
  registry_.remove(fetch->id, fetch->cancel.get());
  if (answer) {  // it ended before its head was answered
    answer(core::reject(end == util::TransferEnd::Failed ? "network: " + error : std::string("aborted")));
    return;
  }
  switch (end) {
    case util::TransferEnd::Complete: fetch->body.send(core::Json{{"type", "end"}}); break;
    case util::TransferEnd::Failed: fetch->body.send(core::Json{{"type", "error"}, {"message", error}}); break;
    case util::TransferEnd::Cancelled: break;  // the page asked for the stop, or went away; it expects nothing more
  }
}

void ApiProxy::reject(const std::shared_ptr<Fetch>& fetch, std::string message) {
  Answer answer;
  {
    std::scoped_lock guard(fetch->lock);
    if (fetch->finished) return;
    fetch->finished = true;
    answer = std::exchange(fetch->answer, nullptr);
  }
  registry_.remove(fetch->id, fetch->cancel.get());
  if (answer) answer(core::reject(std::move(message)));
}

void ApiProxy::abort(const std::string& id) {
  if (auto cancel = registry_.take(id)) cancel->trigger();
}

}  // namespace kestrin::cloud
