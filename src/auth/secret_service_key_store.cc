// KeyStore on the freedesktop Secret Service through libsecret.
#include <mutex>

#include <libsecret/secret.h>

#include "auth/key_store.h"
#include "util/glib_handle.h"

namespace kestrin::auth {
namespace {

using ServiceRef = util::GObjectPtr<SecretService>;
using ValueRef = util::Handle<SecretValue*, secret_value_unref>;

// The name is not matched, so items stay findable by their two attributes whatever wrote them.
const SecretSchema kSchema = {KESTRIN_APP_ID ".SessionKey",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// Keeps each secret as a keyring item found by two attributes, the service name fixed at
// construction and the account passed to each call. The calls are synchronous: a caller blocks
// until the keyring answers, and further callers on the same object queue behind the mutex.
class SecretServiceKeyStore final : public KeyStore {
 public:
  explicit SecretServiceKeyStore(std::string service) : service_(std::move(service)) {}

  // Has three outcomes that callers must keep apart: an error, an empty optional when no item
  // matches, and the bytes. TokenStore::persist creates a new key only for the empty optional, so
  // reporting a failure that way would replace a key that still exists.
  [[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, std::string> get(
      const std::string& account) override {
    std::scoped_lock guard(lock_);
    util::GErrorPtr error;
    ServiceRef secret_service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, util::out(error)));
    if (!secret_service) return std::unexpected(util::error_message(error, "secret service unavailable"));
    auto attributes = attributes_for(account);
    // Without SECRET_SEARCH_UNLOCK: a locked keyring is reported, never unlocked through a prompt.
    util::GObjectListPtr items(secret_service_search_sync(secret_service.get(), &kSchema, attributes.get(),
                                                          SECRET_SEARCH_LOAD_SECRETS, nullptr, util::out(error)));
    // Checked before the list, because a null list is also how GLib represents an empty one; only
    // the error tells a failed search from one without matches.
    if (error) return std::unexpected(util::error_message(error, "secret service search failed"));
    if (!items) return std::optional<std::vector<std::uint8_t>>{};
    // Only the first match is read. The pointer is borrowed from the list, so it is valid only as
    // long as `items` lives.
    auto* item = static_cast<SecretItem*>(items.get()->data);
    // Tested before the secret is fetched, since a locked item has none loaded and would otherwise
    // be reported with the less helpful message below.
    if (secret_item_get_locked(item)) return std::unexpected(std::string("the keyring is locked"));
    ValueRef value(secret_item_get_secret(item));
    if (!value) return std::unexpected(std::string("the keyring item has no readable secret"));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // Copies by length, as a binary secret may contain zero bytes. The copy is needed because
    // `bytes` belongs to `value`, which is released on return.
    return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(bytes, bytes + length));
  }

  [[nodiscard]] std::expected<void, std::string> set(const std::string& account,
                                                     std::span<const std::uint8_t> secret) override {
    std::scoped_lock guard(lock_);
    auto attributes = attributes_for(account);
    // The explicit length keeps zero bytes inside the key from ending it early. libsecret makes
    // its own copy, so `secret` need not outlive the call.
    ValueRef value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()),
                                    "application/octet-stream"));
    const std::string label = "Kestrin session key (" + account + ")";
    util::GErrorPtr error;
    // An item in the default collection with the same service and account is updated rather than
    // duplicated, so setting an account again replaces its secret.
    gboolean stored = secret_password_storev_binary_sync(&kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                         label.c_str(), value.get(), nullptr, util::out(error));
    if (!stored) return std::unexpected(util::error_message(error, "the keyring refused the item"));
    return {};
  }

  void remove(const std::string& account) override {
    std::scoped_lock guard(lock_);
    auto attributes = attributes_for(account);
    util::GErrorPtr error;  // the outcome does not matter to the caller
    // Having nothing to remove is no error here, so removing an account twice is harmless.
    secret_password_clearv_sync(&kSchema, attributes.get(), nullptr, util::out(error));
  }

 private:
  // Builds the attributes used by get, set and remove alike; if they differed, a stored item could
  // no longer be found or removed. The table frees its keys and values with g_free, which is why
  // even the literals are duplicated first.
  [[nodiscard]] util::GHashTablePtr attributes_for(const std::string& account) const {
    util::GHashTablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service_.c_str()));
    g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(account.c_str()));
    return table;
  }

  const std::string service_;
  std::mutex lock_;  // one keyring conversation at a time
};

}  // namespace

std::shared_ptr<KeyStore> make_secret_service_key_store(std::string service) {
  return std::make_shared<SecretServiceKeyStore>(std::move(service));
}

}  // namespace kestrin::auth
