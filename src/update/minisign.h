#pragma once
// Minisign signatures checked with OpenSSL: Ed25519 over the BLAKE2b-512 hash of the file ("ED"), or over the
// file itself (the legacy "Ed"), and the global signature that binds the trusted comment to it.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrin::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the file's BLAKE2b-512 hash was signed
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

/// A public-key file: an untrusted-comment line, then the base64 of "Ed", the key id and the key.
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key(std::string_view file);
/// The build setting's form of a key: the base64 of the whole public-key file.
[[nodiscard]] std::expected<PublicKey, std::string> decode_public_key(std::string_view base64_file);

/// A signature file: untrusted comment, signature, trusted comment, global signature (one per line).
[[nodiscard]] std::expected<Signature, std::string> parse_signature(std::string_view file);

/// Checks `data` against `signature` with `key`: the key ids must match, the signature must verify over the
/// data (or its hash), and the global signature over the signature and the trusted comment. Returns the
/// trusted comment, which is only then worth reading.
[[nodiscard]] std::expected<std::string, std::string> verify(std::span<const std::uint8_t> data,
                                                             const Signature& signature, const PublicKey& key);

}  // namespace kestrin::update
