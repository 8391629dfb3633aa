#pragma once
// The sign-in service of one environment: OpenID Connect authorization code flow with PKCE through the system
// browser and a loopback redirect, refresh, sign-out with revocation, and the authentication state.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/auth_service.h"
#include "auth/loopback.h"
#include "auth/token_store.h"
#include "http/http_client.h"
#include "url/form_urlencoded.h"
#include "util/cancel.h"

namespace kestrin::auth {

inline constexpr const char* kClientId = "kestrin-desktop";
inline constexpr const char* kScope = "openid profile email offline_access pellaton.api";

struct AuthUser {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> email;
  bool operator==(const AuthUser&) const = default;
};

/// The user named by the ID token's claims (unverified, for display only); id "unknown" when they are unusable.
AuthUser user_from_tokens(const TokenSet& tokens);

struct AuthState {
  enum class Status { SignedOut, SigningIn, SignedIn, Error };
  Status status = Status::SignedOut;
  AuthUser user;                 // signed in only
  std::uint64_t expires_at = 0;  // signed in only
  std::string message;           // error only

  static AuthState signed_out() { return {}; }
  static AuthState signing_in() { return {Status::SigningIn, {}, 0, {}}; }
  static AuthState signed_in(const TokenSet& tokens) {
    return {Status::SignedIn, user_from_tokens(tokens), tokens.expires_at, {}};
  }
  static AuthState error(std::string message) { return {Status::Error, {}, 0, std::move(message)}; }

  /// {"status":"signed-out"}, {"status":"signing-in"}, {"status":"signed-in","user":{...},"expiresAt":n} or
  /// {"status":"error","message":"..."}.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  bool operator==(const AuthState&) const = default;
};

struct OidcEndpoints {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> revocation_endpoint;
};

struct TokenError {
  std::string code;     // the provider's "error", "http_" + status, or "network"
  std::string message;  // shown to the user
};

class AuthManager final : public SessionAccess {
 public:
  struct Options {
    std::string identity_url;  // the OpenID issuer of the environment
    std::shared_ptr<TokenStore> store;
    std::shared_ptr<const util::HttpClient> http;  // the identity settings
    /// Opens the authorization page in the user's browser.
    std::function<std::expected<void, std::string>(const std::string& url)> open_url;
    /// Receives every new state; decides whether the page hears of it.
    std::function<void(const AuthManager& manager, const AuthState& state)> notify;
    std::chrono::milliseconds sign_in_timeout{300'000};
    std::chrono::milliseconds receiver_head_timeout{10'000};
    /// The I/O loop that serves the loopback receiver.
    std::weak_ptr<io::EventLoop> loop;
  };

  /// Loads the stored session: signed in when it has a refresh token or has not expired yet. Emits nothing.
  explicit AuthManager(Options options);
  ~AuthManager() override;
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  /// The current state; no disk, keyring or network access.
  AuthState state() const;
  /// Runs a sign-in flow, or waits for the one running and returns its outcome. Blocks up to the sign-in
  /// time-out; returns the state current when it ends.
  AuthState sign_in();
  /// Cancels a running sign-in, forgets the session and revokes its refresh token at the provider. The caller
  /// closes local sessions first.
  void sign_out();
  /// Ends a running sign-in as cancelled (the host shutting down).
  void cancel_sign_in();

  /// The provider's endpoints; the first success is kept for the manager's life.
  [[nodiscard]] std::expected<OidcEndpoints, std::string> discover();
  /// POSTs `fields` form-encoded to `endpoint` and reads the token response.
  [[nodiscard]] std::expected<TokenSet, TokenError> token_request(const std::string& endpoint,
                                                                  std::span<const util::FormPairView> fields);

  // SessionAccess
  std::optional<std::string> current_access_token() override;
  std::optional<TokenSet> refresh(const std::string& stale_access_token) override;
  std::optional<TokenSet> load_session() override { return options_.store->load(); }
  void sign_out_local() override;

  TokenStore& store() { return *options_.store; }

 private:
  void set_state(AuthState state);
  // Steps of one flow from discovery to the token exchange; an error with no message is a cancellation.
  [[nodiscard]] std::expected<TokenSet, std::optional<std::string>> run_flow(const util::CancelToken& cancel);
  // Asks the provider to forget a token; the answer, or the lack of one, changes nothing here.
  void revoke(const std::string& token, std::string_view type_hint);

  const Options options_;

  mutable std::mutex state_lock_;
  AuthState state_;
  std::mutex endpoints_lock_;
  std::optional<OidcEndpoints> endpoints_;
  std::mutex sign_in_lock_;  // at most one flow at a time; held for the whole flow
  std::mutex completions_lock_;
  std::uint64_t completions_ = 0;
  std::mutex pending_lock_;
  std::shared_ptr<util::CancelToken> pending_;
  // Makes a sign-out (cancel, then clear) and the end of a flow (still wanted?, then save) exclusive, so a flow
  // finishing at the moment of a sign-out can never store its tokens after the session was cleared.
  std::mutex session_end_lock_;
  std::mutex refresh_lock_;  // at most one refresh at a time; held across the token request
};

}  // namespace kestrin::auth
