#pragma once
// Installs the sign-in service into the host: the AuthService of the selected environment, the commands
// auth_state, auth_sign_in, auth_sign_out and oauth_return_listen, and the environment-switch step.
#include <chrono>
#include <memory>

#include "auth/key_store.h"
#include "core/host.h"

namespace kestrin::auth {

struct InstallOptions {
  /// Where session keys live; the desktop's Secret Service when null.
  std::shared_ptr<KeyStore> keys;
  std::chrono::milliseconds sign_in_timeout{300'000};
  std::chrono::milliseconds oauth_return_life{600'000};
  std::chrono::milliseconds receiver_read_timeout{10'000};
};

void install(core::Host& host, InstallOptions options);
inline void install(core::Host& host) { install(host, InstallOptions{}); }

/// The user's sign-out (page command and menu): closes every local session, cancels a running sign-in, forgets
/// the session and revokes its refresh token. Blocks on the network: call it from a pool task.
void sign_out(core::Host& host);

}  // namespace kestrin::auth
