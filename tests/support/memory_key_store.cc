/*
 * Keeps secrets by account in a map, with one mutex held for the length of each method. get and
 * set look at failure first, while remove, item and put ignore it. Readers receive copies, so a
 * secret already fetched does not change with a later set or remove.
 */
#include "support/memory_key_store.h"

namespace kestrin::testing {

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> MemoryKeyStore::get(const std::string& account) {
  std::scoped_lock guard(lock_);
  if (failure) return std::unexpected(*failure);
  auto found = items_.find(account);
  // An unknown account is a success without a value; the error side is kept for failure.
  if (found == items_.end()) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>(found->second);
}

std::expected<void, std::string> MemoryKeyStore::set(const std::string& account, std::span<const std::uint8_t> secret) {
  std::scoped_lock guard(lock_);
  // Returns before the map and the counter change, so an earlier secret survives.
  if (failure) return std::unexpected(*failure);
  items_[account].assign(secret.begin(), secret.end());
  ++writes_;
  return {};
}

void MemoryKeyStore::remove(const std::string& account) {
  std::scoped_lock guard(lock_);
  items_.erase(account);
}

std::optional<std::vector<std::uint8_t>> MemoryKeyStore::item(const std::string& account) {
  std::scoped_lock guard(lock_);
  auto found = items_.find(account);
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

void MemoryKeyStore::put(const std::string& account, std::vector<std::uint8_t> secret) {
  std::scoped_lock guard(lock_);
  items_[account] = std::move(secret);
}

int MemoryKeyStore::writes() const {
  std::scoped_lock guard(lock_);
  return writes_;
}

}  // namespace kestrin::testing
