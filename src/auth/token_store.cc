#include "auth/token_store.h"

#include <unistd.h>
#include <span>
#include <utility>

#include "auth/crypto.h"
#include "fs/atomic_file.h"
#include "fs/bounded_file.h"
#include "util/logging.h"

namespace kestrin::auth {
namespace {

constexpr std::string_view kLogTarget = "kestrin_desktop_lib::token_store";

// Only ever a file: a folder that took the session file's name is not the store's to delete.
void remove_quietly(const std::filesystem::path& path) { (void)::unlink(path.c_str()); }

// Only the user may read even the encrypted session.
constexpr util::AtomicWriteOptions kSessionWrite{.extension = "bin.tmp", .mode = 0600};

}  // namespace

TokenStore::TokenStore(std::filesystem::path directory, std::string environment, std::shared_ptr<KeyStore> keys)
    : directory_(std::move(directory)),
      file_(directory_ / ("session-" + environment + ".bin")),
      key_account_("session-key-" + environment),
      keys_(std::move(keys)) {}

std::optional<TokenSet> TokenStore::load() {
  // Held for the whole read so concurrent loads decrypt once and then share the cache.
  std::scoped_lock guard(cache_lock_);
  if (cache_) return cache_;
  cache_ = read_file_locked();
  return cache_;
}

std::optional<TokenSet> TokenStore::read_file_locked() {
  auto file = util::read_bounded_file(file_, kSessionFileLimit);
  if (!file) {
    // Whatever is at the path when it is not a readable file (a folder, a pipe, a huge file) stays there.
    // Said once: every token request of a signed-out host reads the file again.
    if (!file.error().missing() && !std::exchange(unreadable_reported_, true))
      log::get(kLogTarget)->warn("session file unreadable: {}: {}", file_.string(), file.error().message());
    return std::nullopt;
  }
  auto key = keys_->get(key_account_);
  if (!key || !*key) return std::nullopt;  // the file stays: the key may come back (keyring unlocked later)
  std::vector<std::uint8_t>& key_bytes = **key;

  std::optional<TokenSet> tokens;
  if (key_bytes.size() == crypto::kKeySize && file->size() > crypto::kNonceSize) {
    std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(file->data()), file->size());
    auto plaintext = crypto::open(std::span<const std::uint8_t, crypto::kKeySize>(key_bytes.data(), crypto::kKeySize),
                                  content.first<crypto::kNonceSize>(), content.subspan(crypto::kNonceSize));
    if (plaintext) {
      tokens = from_stored_json(*plaintext);
      crypto::wipe(*plaintext);
    }
  }
  crypto::wipe(key_bytes);
  // A file the key cannot open is useless from now on.
  if (!tokens) remove_quietly(file_);
  return tokens;
}

void TokenStore::save(const TokenSet& tokens) {
  std::uint64_t generation;
  {
    std::scoped_lock guard(cache_lock_);
    cache_ = tokens;
    generation = ++generation_;
  }
  persist(tokens, generation);
}

bool TokenStore::save_if_current(const std::string& expected_access_token, const TokenSet& tokens) {
  std::uint64_t generation;
  {
    std::scoped_lock guard(cache_lock_);
    if (!cache_ || cache_->access_token != expected_access_token) return false;
    cache_ = tokens;
    generation = ++generation_;
  }
  persist(tokens, generation);
  return true;
}

void TokenStore::persist(const TokenSet& tokens, std::uint64_t generation) {
  std::scoped_lock writing(write_lock_);
  {
    // A later save or clear has already taken over; writing this one now would put an older session on disk.
    std::scoped_lock guard(cache_lock_);
    if (generation != generation_) return;
  }
  auto fail = [](const std::string& message) { log::get(kLogTarget)->warn("tokens kept in memory only: {}", message); };

  auto existing = keys_->get(key_account_);
  if (!existing) return fail(existing.error());
  std::vector<std::uint8_t> key;
  if (*existing && (*existing)->size() == crypto::kKeySize) {
    key = std::move(**existing);
  } else {
    if (*existing) crypto::wipe(**existing);
    auto fresh = crypto::random_bytes(crypto::kKeySize);
    if (!fresh) return fail("the system's random source is not available");
    key = std::move(*fresh);
    if (auto stored = keys_->set(key_account_, key); !stored) {
      crypto::wipe(key);
      return fail(stored.error());
    }
  }

  std::string json = to_stored_json(tokens);
  auto random_nonce = crypto::random_bytes(crypto::kNonceSize);
  if (!random_nonce) {
    crypto::wipe(json);
    crypto::wipe(key);
    return fail("the system's random source is not available");
  }
  const auto& nonce = *random_nonce;
  auto sealed = crypto::seal(std::span<const std::uint8_t, crypto::kKeySize>(key.data(), crypto::kKeySize),
                             std::span<const std::uint8_t, crypto::kNonceSize>(nonce.data(), crypto::kNonceSize), json);
  crypto::wipe(json);
  crypto::wipe(key);
  if (!sealed) return fail("encryption failed");

  std::string content;
  content.reserve(nonce.size() + sealed->size());
  content.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  content.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());

  if (auto made = util::make_directories(directory_); !made) return fail(made.error().message());
  auto written = util::write_file_atomically(file_, content, kSessionWrite);
  if (!written) return fail(written.error().message());
}

void TokenStore::clear() {
  std::uint64_t generation;
  {
    std::scoped_lock guard(cache_lock_);
    cache_.reset();
    generation = ++generation_;
  }
  erase_persisted(generation);
}

bool TokenStore::clear_if_current(const std::string& expected_access_token) {
  std::uint64_t generation;
  {
    std::scoped_lock guard(cache_lock_);
    if (!cache_ || cache_->access_token != expected_access_token) return false;
    cache_.reset();
    generation = ++generation_;
  }
  erase_persisted(generation);
  return true;
}

void TokenStore::erase_persisted(std::uint64_t generation) {
  std::scoped_lock writing(write_lock_);
  {
    // A save made after this clear has written, or is about to write, the newer session.
    std::scoped_lock guard(cache_lock_);
    if (generation != generation_) return;
  }
  remove_quietly(file_);
  keys_->remove(key_account_);
}

}  // namespace kestrin::auth
