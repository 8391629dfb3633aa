#pragma once
// The session store of one environment: the TokenSet in memory, and on disk encrypted (AES-256-GCM) with a key
// kept in the desktop keyring.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/key_store.h"
#include "auth/token_set.h"

namespace kestrin::auth {

/// A session file larger than this is not read: a few tokens take a few kilobytes.
inline constexpr std::uint64_t kSessionFileLimit = 1024 * 1024;

class TokenStore {
 public:
  /// The store of environment `environment` ("production", ...) with its file in `directory` and its key in
  /// `keys` under the account "session-key-" + environment.
  TokenStore(std::filesystem::path directory, std::string environment, std::shared_ptr<KeyStore> keys);
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  /// A copy of the current session; reads and decrypts the file while nothing is cached. A file the key cannot
  /// open is deleted; anything at the path that is not a readable file of at most kSessionFileLimit bytes is
  /// left alone (and logged).
  [[nodiscard]] std::optional<TokenSet> load();
  /// Makes `tokens` the current session and persists it; when that fails the session lives in memory only
  /// (one warning is logged).
  void save(const TokenSet& tokens);
  /// Saves `tokens` only while the current session still holds `expected_access_token` (a sign-out or a new
  /// sign-in in the meantime wins). Returns whether it saved.
  [[nodiscard]] bool save_if_current(const std::string& expected_access_token, const TokenSet& tokens);
  /// Forgets the session in memory, on disk and in the keyring.
  void clear();
  /// Clears only while the current session still holds `expected_access_token`. Returns whether it cleared.
  [[nodiscard]] bool clear_if_current(const std::string& expected_access_token);

  /// "session-" + environment + ".bin" in the directory.
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }
  /// "session-key-" + environment.
  [[nodiscard]] const std::string& key_account() const { return key_account_; }

 private:
  void persist(const TokenSet& tokens, std::uint64_t generation);
  [[nodiscard]] std::optional<TokenSet> read_file_locked();
  void erase_persisted(std::uint64_t generation);

  const std::filesystem::path directory_;
  const std::filesystem::path file_;
  const std::string key_account_;
  const std::shared_ptr<KeyStore> keys_;

  std::mutex cache_lock_;
  std::optional<TokenSet> cache_;     // under cache_lock_
  std::uint64_t generation_ = 0;      // under cache_lock_; counts every save and clear
  bool unreadable_reported_ = false;  // under cache_lock_
  // Serialises the keyring and file work of saves and clears, so two writes never interleave, never create two
  // keys, and the disk ends up holding the latest session.
  std::mutex write_lock_;
};

}  // namespace kestrin::auth
