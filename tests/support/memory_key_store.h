#pragma once
// Session keys in memory instead of the desktop's Secret Service.
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "auth/key_store.h"

namespace kestrin::testing {

/// Keys in memory, with switchable failures and a count of writes. Safe to use from several threads.
class MemoryKeyStore final : public auth::KeyStore {
 public:
  [[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, std::string> get(
      const std::string& account) override;
  [[nodiscard]] std::expected<void, std::string> set(const std::string& account,
                                                     std::span<const std::uint8_t> secret) override;
  void remove(const std::string& account) override;

  /// The stored secret of `account`, bypassing `failure`.
  std::optional<std::vector<std::uint8_t>> item(const std::string& account);
  /// Stores a secret without counting it as a write.
  void put(const std::string& account, std::vector<std::uint8_t> secret);
  /// Successful `set` calls so far.
  int writes() const;

  /// When set, get and set fail with this text. Change it only while no other thread uses the store.
  std::optional<std::string> failure;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::vector<std::uint8_t>> items_;
  int writes_ = 0;
};

}  // namespace kestrin::testing
