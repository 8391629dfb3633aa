/*
 * Runs one environment's browser sign-in, keeps its tokens fresh and publishes the resulting
 * state. A sign-in goes through discovery, the loopback redirect and the code exchange in
 * run_flow; sign_in then saves the tokens and announces the outcome. The token store holds the
 * session and state_ is the in-memory picture of it, so a session change is written to the store
 * first and passed to set_state afterwards. Where locks nest, the order is sign_in_lock_,
 * session_end_lock_, then pending_lock_ or state_lock_; refresh takes refresh_lock_ before the
 * endpoint and state locks.
 */
#include "auth/auth_manager.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "auth/json_object.h"
#include "auth/pkce.h"
#include "json/json_depth.h"
#include "url/base64.h"
#include "url/url.h"
#include "util/logging.h"

namespace kestrin::auth {
namespace {

// Renewal starts this long before expiry, so that a token handed out does not run out during the
// request that carries it.
constexpr std::uint64_t kRefreshMarginMs = 60'000;
// One hour, assumed when the provider sends no expires_in.
constexpr std::uint64_t kDefaultLifetimeMs = 3'600'000;
constexpr std::string_view kAuthLogTarget = "kestrin_desktop_lib::auth";

// Compares before adding, because unsigned addition would wrap to a small number and make a
// long-lived token look expired. With a = max - 5 and b = 10, a exceeds max - 10 and the result is
// max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The members of a token endpoint response; all absent when the body cannot be read as one.
struct TokenResponse {
  std::optional<std::string> access_token, refresh_token, id_token, scope, error, error_description;
  // In seconds, as the provider sends it; token_request converts it to milliseconds.
  std::optional<std::uint64_t> expires_in;
};

// Reads all or nothing: one member of the wrong type discards the whole response, so a
// half-understood answer never becomes a session. For example,
// {"access_token":"a","expires_in":"3600"} has a string where a number belongs and yields an empty
// result, which token_request reports as a failure even with status 200.
TokenResponse read_token_response(std::string_view body) {
  auto document = parse_object_without_repeats(body);
  if (!document) return {};
  TokenResponse response;
  bool readable = true;
  auto text = [&](const char* name, std::optional<std::string>& field) {
    auto found = document->find(name);
    // A null member counts as absent and does not spoil the response.
    if (found == document->end() || found->is_null()) return;
    if (!found->is_string())
      readable = false;
    else
      field = found->get<std::string>();
  };
  text("access_token", response.access_token);
  text("refresh_token", response.refresh_token);
  text("id_token", response.id_token);
  text("scope", response.scope);
  text("error", response.error);
  text("error_description", response.error_description);
  if (auto found = document->find("expires_in"); found != document->end() && !found->is_null()) {
    // Negative and fractional numbers are not unsigned in the JSON library, so they make the
    // response unreadable too.
    if (found->is_number_unsigned())
      response.expires_in = found->get<std::uint64_t>();
    else
      readable = false;
  }
  return readable ? response : TokenResponse{};
}

}  // namespace

// Takes the middle part of a dot-separated token, decodes it and reads its claims; the signature
// part is ignored. Only "sub" is required: without it the user is unknown, while a missing or
// mistyped name or email is just left out.
AuthUser user_from_tokens(const TokenSet& tokens) {
  const AuthUser unknown{"unknown", std::nullopt, std::nullopt};
  if (!tokens.id_token) return unknown;
  std::string_view token = *tokens.id_token;
  auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return unknown;
  std::string_view payload = token.substr(first_dot + 1);
  // For "h.p.s" the text after the first dot is "p.s", cut here to "p". With no second dot, find
  // returns npos and substr keeps everything, so "h.p" also gives "p".
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) payload.remove_suffix(1);
  auto bytes = util::decode_url_safe(payload);
  if (!bytes) return unknown;
  auto claims = util::parse_json(*bytes);
  if (claims.is_discarded() || !claims.is_object()) return unknown;
  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string()) return unknown;
  AuthUser user{sub->get<std::string>(), std::nullopt, std::nullopt};
  if (auto name = claims.find("name"); name != claims.end() && name->is_string()) user.name = name->get<std::string>();
  if (auto email = claims.find("email"); email != claims.end() && email->is_string())
    user.email = email->get<std::string>();
  return user;
}

// The ordered JSON type keeps members in insertion order. An absent name or email is omitted, not
// written as null, and user and expiresAt appear only when signed in.
nlohmann::ordered_json AuthState::to_json() const {
  nlohmann::ordered_json json;
  switch (status) {
    case Status::SignedOut: json["status"] = "signed-out"; break;
    case Status::SigningIn: json["status"] = "signing-in"; break;
    case Status::SignedIn: {
      json["status"] = "signed-in";
      nlohmann::ordered_json person;
      person["id"] = user.id;
      if (user.name) person["name"] = *user.name;
      if (user.email) person["email"] = *user.email;
      json["user"] = std::move(person);
      json["expiresAt"] = expires_at;
      break;
    }
    case Status::Error:
      json["status"] = "error";
      json["message"] = message;
      break;
  }
  return json;
}

// Writes state_ directly instead of through set_state, so notify is not called during
// construction. A session that has expired and has no refresh token leaves the state signed out
// but is not removed from the store. The store must be set, since it is used at once.
AuthManager::AuthManager(Options options) : options_(std::move(options)) {
  auto session = options_.store->load();
  if (session && (session->refresh_token || now_ms() < session->expires_at)) state_ = AuthState::signed_in(*session);
}

AuthManager::~AuthManager() = default;

AuthState AuthManager::state() const {
  std::scoped_lock guard(state_lock_);
  return state_;
}

// Stores a copy under the lock and calls notify after releasing it, so the callback may call
// state() without deadlocking. Some callers still hold sign_in_lock_ or session_end_lock_ here, so
// notify must not call sign_in or sign_out on the same thread.
void AuthManager::set_state(AuthState state) {
  {
    std::scoped_lock guard(state_lock_);
    state_ = state;
  }
  if (options_.notify) options_.notify(*this, state);
}

// The lock covers only the cached value, not the request, so a slow provider does not block those
// who find the cache filled. Two early callers may both fetch, and the later result is kept.
// Failures are not cached, so the next call tries again.
std::expected<OidcEndpoints, std::string> AuthManager::discover() {
  {
    std::scoped_lock guard(endpoints_lock_);
    if (endpoints_) return *endpoints_;
  }
  // Trailing slashes are removed so that the well-known path is joined with exactly one.
  std::string base = options_.identity_url;
  while (base.ends_with('/')) base.pop_back();
  util::HttpRequest request;
  request.url = base + "/.well-known/openid-configuration";
  request.headers = {{"accept", "application/json"}};
  auto response = options_.http->send(request);
  if (!response) return std::unexpected("Identity provider discovery failed: " + response.error());
  if (response->status < 200 || response->status > 299)
    return std::unexpected(fmt::format("Identity provider discovery failed ({})", response->status));

  const std::string missing = "Identity provider discovery document is missing endpoints";
  auto document = util::parse_json(response->body);
  if (document.is_discarded() || !document.is_object()) return std::unexpected(missing);
  auto authorization = document.find("authorization_endpoint");
  auto token = document.find("token_endpoint");
  if (authorization == document.end() || !authorization->is_string() || token == document.end() || !token->is_string())
    return std::unexpected(missing);
  OidcEndpoints endpoints{authorization->get<std::string>(), token->get<std::string>(), std::nullopt};
  // Revocation is optional: absent or null leaves it empty, and revoke then does nothing. A value
  // of another type rejects the whole document.
  if (auto revocation = document.find("revocation_endpoint"); revocation != document.end() && !revocation->is_null()) {
    if (!revocation->is_string()) return std::unexpected(missing);
    endpoints.revocation_endpoint = revocation->get<std::string>();
  }
  std::scoped_lock guard(endpoints_lock_);
  endpoints_ = endpoints;
  return endpoints;
}

// Success needs both a 2xx status and an access token; everything else becomes a TokenError. Its
// code matters to refresh, which drops the session for two provider codes only, so "network" or
// "http_503" leaves the user signed in.
std::expected<TokenSet, TokenError> AuthManager::token_request(const std::string& endpoint,
                                                               std::span<const util::FormPairView> fields) {
  util::HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"accept", "application/json"}, {"content-type", "application/x-www-form-urlencoded"}};
  request.body = util::form_serialize(fields);
  auto response = options_.http->send(request);
  if (!response) return std::unexpected(TokenError{"network", "Token request failed: " + response.error()});
  auto read = read_token_response(response->body);
  if (response->status >= 200 && response->status <= 299 && read.access_token) {
    TokenSet tokens;
    tokens.access_token = std::move(*read.access_token);
    tokens.refresh_token = std::move(read.refresh_token);
    tokens.id_token = std::move(read.id_token);
    tokens.scope = std::move(read.scope);
    // Seconds become milliseconds: 3600 gives 3,600,000. A value above max / 1000 would overflow
    // the multiplication and is set to max, which saturating_add then keeps at max.
    std::uint64_t lifetime = read.expires_in ? (*read.expires_in > std::numeric_limits<std::uint64_t>::max() / 1000
                                                    ? std::numeric_limits<std::uint64_t>::max()
                                                    : *read.expires_in * 1000)
                                             : kDefaultLifetimeMs;
    tokens.expires_at = saturating_add(now_ms(), lifetime);
    return tokens;
  }
  TokenError error;
  // The provider's own words come first. A 400 with only "error":"invalid_grant" uses that text as
  // code and message; a 502 with an unreadable body gives "http_502" and "Token request failed
  // (502)".
  error.code = read.error ? *read.error : fmt::format("http_{}", response->status);
  error.message = read.error_description ? *read.error_description
                  : read.error           ? *read.error
                                         : fmt::format("Token request failed ({})", response->status);
  return std::unexpected(std::move(error));
}

// Cancellation is noticed only while waiting for the redirect; discovery and the token request run
// to their end. A cancel during the exchange can therefore still return tokens, and sign_in has to
// check the cancel token again.
std::expected<TokenSet, std::optional<std::string>> AuthManager::run_flow(const util::CancelToken& cancel) {
  using Failure = std::unexpected<std::optional<std::string>>;
  auto endpoints = discover();
  if (!endpoints) return Failure(endpoints.error());

  // Both values are made fresh for each flow: the state ties the redirect to this request, and the
  // verifier ties the code exchange to it.
  auto pkce = pkce_pair();
  auto state = random_string(24);
  if (!pkce || !state) return Failure("Sign-in failed: the system's random source is not available");

  auto loop = options_.loop.lock();
  if (!loop) return Failure("Sign-in listener failed: the host is shutting down");
  // Bound before the address is built, because the redirect URI comes from the listener and the
  // browser may return as soon as the page opens.
  auto listener = bind_loopback();
  if (!listener) return Failure("Sign-in listener failed: " + listener.error());

  auto authorization = util::Url::parse(endpoints->authorization_endpoint);
  if (!authorization) return Failure(std::string(authorization.error().message()));
  const std::array<util::FormPairView, 7> query{{{"client_id", kClientId},
                                                 {"response_type", "code"},
                                                 {"redirect_uri", listener->redirect_uri},
                                                 {"scope", kScope},
                                                 {"state", *state},
                                                 {"code_challenge", pkce->challenge},
                                                 {"code_challenge_method", "S256"}}};
  auto url = util::append_query_pairs(*authorization, query);
  if (auto opened = options_.open_url(url.href()); !opened) return Failure(opened.error());

  ReceiveLimits limits;
  // The time-out starts once the browser has been opened, so time spent on discovery does not
  // shorten the user's wait.
  limits.deadline = std::chrono::steady_clock::now() + options_.sign_in_timeout;
  limits.cancel = &cancel;
  limits.head_timeout = options_.receiver_head_timeout;
  auto callback = receive_sign_in(*loop, *listener, limits);
  listener->socket.reset();  // the receiver is closed as soon as the wait ends
  if (!callback) {
    if (callback.error() == ReceiveEnd::Cancelled) return Failure(std::nullopt);
    return Failure("Sign-in timed out");
  }
  if (callback->error) return Failure(callback->error_description ? *callback->error_description : *callback->error);
  // A missing state is refused like a different one, before the code is looked at, so a redirect
  // from another request is never exchanged.
  if (!callback->state || *callback->state != state) return Failure("Sign-in response did not match this request");
  if (!callback->code) return Failure("Sign-in response had no authorization code");

  // The redirect URI must equal the one in the authorization request, and the verifier must be the
  // one whose challenge was sent there, or the provider refuses the code.
  const std::array<util::FormPairView, 5> fields{{{"grant_type", "authorization_code"},
                                                  {"code", *callback->code},
                                                  {"redirect_uri", listener->redirect_uri},
                                                  {"client_id", kClientId},
                                                  {"code_verifier", pkce->verifier}}};
  auto tokens = token_request(endpoints->token_endpoint, fields);
  if (!tokens) return Failure(tokens.error().message);
  return std::move(*tokens);
}

// Callers that arrive during a flow share its result through completions_. If it is 4 when A and B
// enter, A runs the flow and raises it to 5; B then gets sign_in_lock_, sees 5 instead of 4 and
// returns the current state without opening the browser again.
AuthState AuthManager::sign_in() {
  std::uint64_t seen;
  {
    std::scoped_lock guard(completions_lock_);
    // Read before waiting for sign_in_lock_; read after it, the count would never differ and each
    // waiting caller would start its own flow.
    seen = completions_;
  }
  {
    std::unique_lock flow(sign_in_lock_);
    bool joined;
    {
      std::scoped_lock guard(completions_lock_);
      joined = completions_ != seen;
    }
    if (!joined) {
      set_state(AuthState::signing_in());
      auto cancel = std::make_shared<util::CancelToken>();
      {
        std::scoped_lock guard(pending_lock_);
        pending_ = cancel;  // a handle left behind is dropped, not triggered
      }
      auto outcome = run_flow(*cancel);
      std::optional<TokenSet> unwanted;  // issued, but a sign-out came first
      {
        // Either a sign-out came first (the flow is cancelled and saves nothing) or it comes after the save
        // (and clears what was saved): a flow never stores tokens behind a sign-out.
        std::scoped_lock ending(session_end_lock_);
        {
          std::scoped_lock guard(pending_lock_);
          pending_.reset();
        }
        // Catches a cancel that came after the redirect was received, when run_flow could no
        // longer see it. The tokens are set aside for revocation and the outcome becomes a
        // cancellation.
        if (outcome && cancel->triggered()) {
          unwanted = std::move(*outcome);
          outcome = std::unexpected(std::nullopt);
        }
        if (outcome) options_.store->save(*outcome);
        // An error with text is shown as an error; one without is a cancellation and ends as
        // signed out.
        if (outcome)
          set_state(AuthState::signed_in(*outcome));
        else if (outcome.error()) {
          // The page shows the reason briefly; the log keeps it for later (reasons never carry tokens).
          log::get(kAuthLogTarget)->warn("sign-in failed: {}", *outcome.error());
          set_state(AuthState::error(*outcome.error()));
        } else
          set_state(AuthState::signed_out());
      }
      // Tokens nobody will use are revoked as a sign-out revokes the session's, so the grant does not outlive it.
      if (unwanted) {
        if (unwanted->refresh_token)
          revoke(*unwanted->refresh_token, "refresh_token");
        else
          revoke(unwanted->access_token, "access_token");
      }
      // Raised last, and still under sign_in_lock_, so a waiting caller cannot get in before the
      // flow is counted as finished.
      std::scoped_lock guard(completions_lock_);
      ++completions_;
    }
  }
  return state();
}

// The exchange leaves pending_ empty, so a second call does nothing. The local shared pointer
// keeps the cancel token alive even if the flow ends before it is triggered.
void AuthManager::cancel_sign_in() {
  std::shared_ptr<util::CancelToken> pending;
  {
    std::scoped_lock guard(pending_lock_);
    pending = std::exchange(pending_, nullptr);
  }
  if (pending) pending->trigger();
}

// Does not take sign_in_lock_, so it never waits for a flow that is blocked on the browser. The
// session is loaded before the clear because its refresh token is needed for revocation, which
// runs outside session_end_lock_ since it uses the network.
void AuthManager::sign_out() {
  std::optional<TokenSet> session;
  {
    std::scoped_lock ending(session_end_lock_);
    cancel_sign_in();
    session = options_.store->load();
    options_.store->clear();
    set_state(AuthState::signed_out());
  }
  if (session && session->refresh_token) revoke(*session->refresh_token, "refresh_token");
}

void AuthManager::revoke(const std::string& token, std::string_view type_hint) {
  auto endpoints = discover();
  if (!endpoints || !endpoints->revocation_endpoint) return;
  const std::array<util::FormPairView, 3> fields{
      {{"token", token}, {"token_type_hint", type_hint}, {"client_id", kClientId}}};
  util::HttpRequest request;
  request.method = "POST";
  request.url = *endpoints->revocation_endpoint;
  request.headers = {{"content-type", "application/x-www-form-urlencoded"}};
  request.body = util::form_serialize(fields);
  (void)options_.http->send(request);  // the session is gone locally whatever the provider answers
}

// Purely local: no running flow is cancelled and nothing is sent to the provider.
void AuthManager::sign_out_local() {
  options_.store->clear();
  set_state(AuthState::signed_out());
}

// Returns the stored token while it is fresh and otherwise renews it, so a call may block on the
// network. With expires_at at 1,000,000, the token is returned as is until 940,000 and refreshed
// from then on.
std::optional<std::string> AuthManager::current_access_token() {
  auto session = options_.store->load();
  if (!session) return std::nullopt;
  const std::uint64_t now = now_ms();
  // The comparison keeps the unsigned subtraction from wrapping; an expiry within the first minute
  // gives 0, which means refresh at once.
  const std::uint64_t refresh_from =
      session->expires_at > kRefreshMarginMs ? session->expires_at - kRefreshMarginMs : 0;
  if (now < refresh_from) return session->access_token;
  if (session->refresh_token) {
    auto refreshed = refresh(session->access_token);
    if (!refreshed) return std::nullopt;
    return refreshed->access_token;
  }
  // Without a refresh token the margin does not apply, and the token is used until it really
  // expires.
  if (now < session->expires_at) return session->access_token;
  return std::nullopt;
}

// The caller names the token it found stale. If two callers both hold token A, the first replaces
// it with B; the second waits on refresh_lock_, loads B, sees that it differs from A and returns
// it without a request. This matters where a provider accepts each refresh token only once.
std::optional<TokenSet> AuthManager::refresh(const std::string& stale_access_token) {
  std::scoped_lock refreshing(refresh_lock_);
  auto session = options_.store->load();
  if (!session) return std::nullopt;
  if (session->access_token != stale_access_token) return session;  // another caller refreshed already
  if (!session->refresh_token) return std::nullopt;
  auto endpoints = discover();
  if (!endpoints) return std::nullopt;

  const std::array<util::FormPairView, 3> fields{
      {{"grant_type", "refresh_token"}, {"refresh_token", *session->refresh_token}, {"client_id", kClientId}}};
  auto tokens = token_request(endpoints->token_endpoint, fields);
  if (!tokens) {
    if (tokens.error().code == "invalid_grant" || tokens.error().code == "invalid_client") {
      // Only the session that was refused is dropped; a sign-in that finished meanwhile stays.
      if (options_.store->clear_if_current(session->access_token)) set_state(AuthState::signed_out());
    }
    return std::nullopt;
  }
  // A refresh response may omit these two; keeping the old ones preserves the ability to refresh
  // again and the displayed user.
  if (!tokens->refresh_token) tokens->refresh_token = session->refresh_token;
  if (!tokens->id_token) tokens->id_token = session->id_token;
  // A sign-out or a new sign-in while the request ran wins over these tokens; the caller gets what is stored now.
  if (!options_.store->save_if_current(session->access_token, *tokens)) return options_.store->load();
  // Skipped in other states, so that a refresh does not replace the "signing-in" shown by a
  // running flow.
  if (state().status == AuthState::Status::SignedIn) set_state(AuthState::signed_in(*tokens));
  return std::move(*tokens);
}

}  // namespace kestrin::auth
