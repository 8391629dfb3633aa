#pragma once
// The API requests in flight, by the identifier the page gave them, so that api_abort can cancel them.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/cancel.h"

namespace kestrin::cloud {

class RequestRegistry {
 public:
  /// Registers a new cancellation handle under `id`; one already there is replaced (its request keeps running
  /// but can no longer be aborted by that identifier).
  std::shared_ptr<util::CancelToken> add(const std::string& id);
  /// Removes the entry of `id` and returns its handle; null when there is none.
  std::shared_ptr<util::CancelToken> take(const std::string& id);
  /// Removes the entry of `id` only while it still holds `owner`, so that a finished request never removes the
  /// entry of a newer request that reused its identifier.
  void remove(const std::string& id, const util::CancelToken* owner);
  std::size_t size() const;

 private:
  mutable std::mutex lock_;  // the registry mutex: held only to insert, remove or look up one entry
  std::unordered_map<std::string, std::shared_ptr<util::CancelToken>> entries_;
};

}  // namespace kestrin::cloud
