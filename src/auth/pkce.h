#pragma once
// Random values of a sign-in request: PKCE verifier and challenge (RFC 7636, method S256) and the state value.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::auth {

/// Base64url without padding of `byte_count` bytes from the system's cryptographic random source; nothing when
/// that source fails.
[[nodiscard]] std::optional<std::string> random_string(std::size_t byte_count);

struct PkcePair {
  std::string verifier;   // 43 characters
  std::string challenge;  // base64url of SHA-256 of the verifier, 43 characters
};

/// A fresh verifier with its S256 challenge; nothing when the random source fails.
[[nodiscard]] std::optional<PkcePair> pkce_pair();
/// The S256 challenge of `verifier`.
std::string pkce_challenge(std::string_view verifier);

}  // namespace kestrin::auth
