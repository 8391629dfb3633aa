/*
 * Maps request identifiers to cancellation handles under one mutex. add hands out a new handle,
 * take removes one for its caller, and remove clears the entry of a given owner.
 */
#include "cloud/request_registry.h"

namespace kestrin::cloud {

std::shared_ptr<util::CancelToken> RequestRegistry::add(const std::string& id) {
  auto signal = std::make_shared<util::CancelToken>();
  std::scoped_lock guard(lock_);
  entries_[id] = signal;
  return signal;
}

std::shared_ptr<util::CancelToken> RequestRegistry::take(const std::string& id) {
  std::scoped_lock guard(lock_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return nullptr;
  auto signal = std::move(found->second);
  entries_.erase(found);
  return signal;
}

void RequestRegistry::remove(const std::string& id, const util::CancelToken* owner) {
  std::scoped_lock guard(lock_);
  auto found = entries_.find(id);
  // Compares addresses, so the caller must still hold its handle; otherwise a newer one could
  // reuse the address.
  if (found != entries_.end() && found->second.get() == owner) entries_.erase(found);
}

std::size_t RequestRegistry::size() const {
  std::scoped_lock guard(lock_);
  return entries_.size();
}

}  // namespace kestrin::cloud
