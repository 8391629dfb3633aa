#pragma once
// The user's tokens for one environment, as the identity provider issued them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::auth {

struct TokenSet {
  std::string access_token;                  // bearer token for the service's API
  std::optional<std::string> refresh_token;  // absent when the provider issued none
  std::optional<std::string> id_token;       // OpenID Connect ID token (a JWT); its claims name the user
  std::uint64_t expires_at = 0;              // when the access token expires, ms since the Unix epoch
  std::optional<std::string> scope;

  bool operator==(const TokenSet&) const = default;
};

/// The stored form: one compact JSON object with members accessToken, refreshToken, idToken, expiresAt, scope in
/// that order; absent members are omitted.
std::string to_stored_json(const TokenSet& tokens);
/// Reads the stored form: members in any order, unknown ones ignored; nullopt for a repeated member, a member of
/// the wrong type, or a missing accessToken or expiresAt.
std::optional<TokenSet> from_stored_json(std::string_view text);

/// Milliseconds since the Unix epoch, now.
std::uint64_t now_ms();

}  // namespace kestrin::auth
