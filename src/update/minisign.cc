/*
 * Parses minisign key and signature files and checks a signature over bytes in memory. Both
 * parsers split the text into lines, insist on an exact line count and decode base64 blobs of a
 * fixed size: two algorithm bytes, eight key id bytes, then the key or the signature. The
 * resulting structs go to verify, which compares the key ids, checks the signature over the data
 * and then the global one. Nothing is kept between calls.
 */
#include "update/minisign.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "url/base64.h"
#include "util/handle.h"

namespace kestrin::update {
namespace {

using PKey = util::Handle<EVP_PKEY*, EVP_PKEY_free>;
using MdContext = util::Handle<EVP_MD_CTX*, EVP_MD_CTX_free>;

constexpr std::string_view kUntrusted = "untrusted comment:";
// The prefix includes its space because parse_signature cuts exactly this much off, and the rest
// must equal the signed text byte for byte.
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a file; a final line feed ends the last line, carriage returns before line feeds are dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", while a
  // further empty line at the end counts as a line and so fails the parsers' exact counts.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The parsers copy from fixed offsets without looking at the length again, so anything but exactly
// `size` bytes has to fail here.
[[nodiscard]] std::expected<std::string, std::string> decode_line(std::string_view line, std::size_t size,
                                                                  std::string_view what) {
  auto bytes = util::decode_standard(line);
  if (!bytes || bytes->size() != size) return std::unexpected(std::string(what) + " is not valid");
  return std::move(*bytes);
}

// A failed OpenSSL setup gives false too, so it is treated like a signature that does not match.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, 64>& signature) {
  PKey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdContext context(EVP_MD_CTX_new());
  if (!pkey || !context) return false;
  // The digest stays null because Ed25519 does its own hashing and OpenSSL accepts no separate
  // digest for it. For the same reason the message is passed in one call, not in pieces.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Errors can come back as negative values, so only a result of exactly 1 counts as verified.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

[[nodiscard]] std::expected<std::array<std::uint8_t, 64>, std::string> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size())
    return std::unexpected("the download could not be hashed");
  return digest;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view file) {
  auto lines = split_lines(file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return std::unexpected("the public key is not valid");
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key.
  auto bytes = decode_line(lines[1], 42, "the public key");
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->compare(0, 2, "Ed") != 0) return std::unexpected("the public key is not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

std::expected<PublicKey, std::string> decode_public_key(std::string_view base64_file) {
  auto file = util::decode_standard(base64_file);
  if (!file) return std::unexpected("the public key is not valid base64");
  return parse_public_key(*file);
}

std::expected<Signature, std::string> parse_signature(std::string_view file) {
  auto lines = split_lines(file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected("the signature is not valid");
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature.
  auto bytes = decode_line(lines[1], 74, "the signature");
  if (!bytes) return std::unexpected(bytes.error());
  Signature signature;
  // The two algorithm names differ only in the case of the second letter, so the comparison must
  // stay case-sensitive.
  if (bytes->compare(0, 2, "ED") == 0)
    signature.prehashed = true;
  else if (bytes->compare(0, 2, "Ed") != 0)
    return std::unexpected("the signature uses an unknown algorithm");
  std::memcpy(signature.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(signature.signature.data(), bytes->data() + 10, 64);
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_line(lines[3], 64, "the global signature");
  if (!global) return std::unexpected(global.error());
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

std::expected<std::string, std::string> verify(std::span<const std::uint8_t> data, const Signature& signature,
                                               const PublicKey& key) {
  if (signature.key_id != key.key_id) return std::unexpected("the signature was made with another key");
  bool valid = false;
  if (signature.prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return std::unexpected(digest.error());
    valid = ed25519_verify(key.key, *digest, signature.signature);
  } else {
    valid = ed25519_verify(key.key, data, signature.signature);
  }
  if (!valid) return std::unexpected("the signature does not match the download");
  // The global signature covers the 64 signature bytes followed by the comment without its prefix
  // or line end: a comment of 20 bytes makes 84 signed bytes.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, signed_comment, signature.global_signature))
    return std::unexpected("the trusted comment of the signature is not valid");
  return signature.trusted_comment;
}

}  // namespace kestrin::update
