// KeyStore on the freedesktop Secret Service through libsecret.
#include <mutex>

#include <libsecret/secret.h>

#include "auth/key_store.h"
#include "util/handle.h"

namespace kestrin::auth {
namespace {

inline void unref_object(gpointer object) { g_object_unref(object); }
inline void free_error(GError* error) { g_error_free(error); }
inline void free_objects(GList* list) { g_list_free_full(list, g_object_unref); }
inline void unref_attributes(GHashTable* table) { g_hash_table_unref(table); }

using ServiceRef = util::Handle<SecretService*, unref_object>;
using ErrorRef = util::Handle<GError*, free_error>;
using ItemList = util::Handle<GList*, free_objects>;
using AttributesRef = util::Handle<GHashTable*, unref_attributes>;
using ValueRef = util::Handle<SecretValue*, secret_value_unref>;

// The name is not matched, so items stay findable by their two attributes whatever wrote them.
const SecretSchema kSchema = {KESTRIN_APP_ID ".SessionKey",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

std::string error_text(const ErrorRef& error, const char* fallback) {
  return error && error.get()->message ? std::string(error.get()->message) : std::string(fallback);
}

class SecretServiceKeyStore final : public KeyStore {
 public:
  explicit SecretServiceKeyStore(std::string service) : service_(std::move(service)) {}

  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> get(const std::string& account) override {
    std::scoped_lock guard(lock_);
    GError* raw_error = nullptr;
    ServiceRef secret_service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw_error));
    ErrorRef error(raw_error);
    if (!secret_service) return std::unexpected(error_text(error, "secret service unavailable"));
    AttributesRef attributes(attributes_for(account));
    // Without SECRET_SEARCH_UNLOCK: a locked keyring is reported, never unlocked through a prompt.
    ItemList items(secret_service_search_sync(secret_service.get(), &kSchema, attributes.get(),
                                              SECRET_SEARCH_LOAD_SECRETS, nullptr, &raw_error));
    error.reset(raw_error);
    if (error) return std::unexpected(error_text(error, "secret service search failed"));
    if (!items) return std::optional<std::vector<std::uint8_t>>{};
    auto* item = static_cast<SecretItem*>(items.get()->data);
    if (secret_item_get_locked(item)) return std::unexpected(std::string("the keyring is locked"));
    ValueRef value(secret_item_get_secret(item));
    if (!value) return std::unexpected(std::string("the keyring item has no readable secret"));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(bytes, bytes + length));
  }

  std::expected<void, std::string> set(const std::string& account, std::span<const std::uint8_t> secret) override {
    std::scoped_lock guard(lock_);
    AttributesRef attributes(attributes_for(account));
    ValueRef value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()),
                                    "application/octet-stream"));
    const std::string label = "Kestrin session key (" + account + ")";
    GError* raw_error = nullptr;
    gboolean stored = secret_password_storev_binary_sync(&kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                         label.c_str(), value.get(), nullptr, &raw_error);
    ErrorRef error(raw_error);
    if (!stored) return std::unexpected(error_text(error, "the keyring refused the item"));
    return {};
  }

  void remove(const std::string& account) override {
    std::scoped_lock guard(lock_);
    AttributesRef attributes(attributes_for(account));
    GError* raw_error = nullptr;
    secret_password_clearv_sync(&kSchema, attributes.get(), nullptr, &raw_error);
    ErrorRef error(raw_error);  // the outcome does not matter to the caller
  }

 private:
  GHashTable* attributes_for(const std::string& account) const {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(table, g_strdup("service"), g_strdup(service_.c_str()));
    g_hash_table_insert(table, g_strdup("account"), g_strdup(account.c_str()));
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
