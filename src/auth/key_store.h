#pragma once
// Where the session file keys live: the desktop's Secret Service, one item per account.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrin::auth {

/// Binary secrets addressed by account name, for one service name.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  /// The secret of `account`; nullopt when there is no such item; an error text when the store cannot answer
  /// (no Secret Service, locked keyring, ...). Never prompts the user.
  [[nodiscard]] virtual std::expected<std::optional<std::vector<std::uint8_t>>, std::string> get(
      const std::string& account) = 0;
  /// Creates the item of `account` or replaces its secret.
  [[nodiscard]] virtual std::expected<void, std::string> set(const std::string& account,
                                                             std::span<const std::uint8_t> secret) = 0;
  /// Deletes the item of `account`; a missing item or an unreachable store is not reported.
  virtual void remove(const std::string& account) = 0;
};

/// The Secret Service of the desktop session (gnome-keyring, KWallet, KeePassXC) through libsecret. Items carry
/// the attributes "service" = `service` and "account" = the account name.
std::shared_ptr<KeyStore> make_secret_service_key_store(std::string service);

}  // namespace kestrin::auth
