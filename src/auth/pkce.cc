/*
 * Turns random bytes into base64url text and derives a challenge from that text; 32 bytes are 256
 * bits, which at 6 bits a character give 43 characters.
 */
#include "auth/pkce.h"

#include "auth/crypto.h"
#include "url/base64.h"

namespace kestrin::auth {

std::optional<std::string> random_string(std::size_t byte_count) {
  auto bytes = crypto::random_bytes(byte_count);
  if (!bytes) return std::nullopt;
  auto text = util::encode_url_safe(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // The raw bytes are equivalent to the returned text, so this copy is cleared before its memory
  // is released.
  crypto::wipe(*bytes);
  return text;
}

std::string pkce_challenge(std::string_view verifier) {
  // Hashes the verifier's characters as sent, not the bytes they encode.
  auto digest = crypto::sha256(verifier);
  return util::encode_url_safe(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::optional<PkcePair> pkce_pair() {
  auto verifier = random_string(32);
  if (!verifier) return std::nullopt;
  PkcePair pair;
  pair.verifier = std::move(*verifier);
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

}  // namespace kestrin::auth
