/*
 * Wraps OpenSSL's EVP and RAND calls as stateless functions. Sealing and opening share one layout,
 * ciphertext first and the 16-byte tag last, and each call makes its own cipher context, which is
 * freed on every return. OpenSSL failures in random_bytes, seal and open come back as nullopt, and
 * open hands out text only after its tag has verified.
 */
#include "auth/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "util/handle.h"

namespace kestrin::auth::crypto {
namespace {

using CipherContext = util::Handle<EVP_CIPHER_CTX*, EVP_CIPHER_CTX_free>;

}  // namespace

std::optional<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  // A count of zero skips the generator and yields an empty vector, which is a success and not
  // nullopt.
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) return std::nullopt;
  return bytes;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// The nonce is the caller's to supply and is not part of the output. GCM needs a different one for
// each message under the same key, and open needs the same one again.
std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t, kKeySize> key,
                                              std::span<const std::uint8_t, kNonceSize> nonce,
                                              std::string_view plaintext) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded under those settings.
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return std::nullopt;
  // GCM does not pad, so 5 bytes of plaintext give 5 of ciphertext plus 16 of tag, 21 in all.
  std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
  int written = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(context.get(), out.data(), &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1)
    return std::nullopt;
  int final_written = 0;
  // In GCM this adds no bytes but completes the tag, so it must run before the tag is fetched.
  if (EVP_EncryptFinal_ex(context.get(), out.data() + written, &final_written) != 1) return std::nullopt;
  if (static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written) != plaintext.size())
    return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::string> open(std::span<const std::uint8_t, kKeySize> key,
                                std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> sealed) {
  // Without this check the unsigned subtraction below would wrap to a huge length.
  if (sealed.size() < kTagSize) return std::nullopt;
  const std::size_t length = sealed.size() - kTagSize;
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return std::nullopt;
  std::string out(length, '\0');
  int written = 0;
  if (length > 0 && EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                                      sealed.data(), static_cast<int>(length)) != 1) {
    // The buffer may already hold decrypted bytes.
    wipe(out);
    return std::nullopt;
  }
  // The tag is only read by OpenSSL; the API wants a mutable pointer.
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(length), sealed.end(), tag.begin());
  int final_written = 0;
  // The expected tag has to be set before the final call, which does the comparison and fails on a
  // mismatch.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &final_written) != 1) {
    wipe(out);
    return std::nullopt;
  }
  return out;
}

void wipe(std::span<std::uint8_t> bytes) {
  // OPENSSL_cleanse is used because a plain memset before a release may be optimised away.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace kestrin::auth::crypto
