#pragma once
// The few cryptographic primitives the sign-in service needs, on OpenSSL.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::auth::crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

/// `count` bytes from the system's cryptographic random source, or nothing when that source fails: nothing
/// secret may be made from anything weaker.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> random_bytes(std::size_t count);

/// SHA-256 of `data`.
std::array<std::uint8_t, 32> sha256(std::string_view data);

/// AES-256-GCM without associated data: ciphertext followed by the 16-byte tag; nullopt when OpenSSL fails.
std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t, kKeySize> key,
                                              std::span<const std::uint8_t, kNonceSize> nonce,
                                              std::string_view plaintext);
/// Opens what `seal` produced; nullopt when the tag does not verify or the input is shorter than a tag.
std::optional<std::string> open(std::span<const std::uint8_t, kKeySize> key,
                                std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> sealed);

/// Overwrites secret bytes before their memory is released.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);

}  // namespace kestrin::auth::crypto
