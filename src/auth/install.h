#pragma once
// The sign-in subsystem: the AuthService of the selected environment, the commands auth_state, auth_sign_in,
// auth_sign_out and oauth_return_listen, and the environment-switch step that replaces the manager.
#include <chrono>
#include <functional>
#include <memory>

#include "auth/auth_service.h"
#include "auth/key_store.h"
#include "core/host.h"

namespace kestrin::auth {

struct InstallOptions {
  /// Where session keys live; the desktop's Secret Service when null.
  std::shared_ptr<KeyStore> keys;
  std::chrono::milliseconds sign_in_timeout{300'000};
  std::chrono::milliseconds oauth_return_life{600'000};
  std::chrono::milliseconds receiver_head_timeout{10'000};
  /// OAuth return listeners waiting at once; a call beyond is refused rather than holding another thread.
  std::size_t max_oauth_listeners = 16;
};

/// Builds the sign-in service and registers its commands; returns the service other subsystems take tokens from.
std::shared_ptr<AuthService> install(core::Host& host, InstallOptions options = {});

/// The user's sign-out (page command and menu), started on the pool as a task the host's end waits for: closes
/// every local session, then (with a sign-in service) cancels a running sign-in, forgets the session and revokes
/// its refresh token. `done` runs once all that has finished. Called on the main thread; false when the task
/// could not be started.
[[nodiscard]] bool start_sign_out(core::Host& host, std::shared_ptr<AuthService> service,
                                  std::function<void()> done = {});

}  // namespace kestrin::auth
