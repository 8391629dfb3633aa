#pragma once
// The sign-in service as other subsystems see it (API proxy, runtime sidecar): the user's access token,
// refresh after a rejected token, and local sign-out.
//
//   std::shared_ptr<auth::AuthService> auth = auth::install(host);  // handed to the subsystems that need it
//   auto session = auth->session();                   // hold it for the whole of one request
//   if (auto token = session->current_access_token()) ...
//
// An environment switch replaces the manager behind the service as a whole; a caller that took `session()`
// keeps talking to the environment it started with until it drops the reference.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "auth/token_set.h"

namespace kestrin::auth {

class AuthManager;

/// What other subsystems may do with the user's session. Every call blocks (keyring, disk, network): call it
/// from a pool thread, never from the main thread.
class SessionAccess {
 public:
  virtual ~SessionAccess() = default;
  /// The access token, refreshed first when it expires within the next 60 seconds; nullopt when there is no
  /// usable session.
  virtual std::optional<std::string> current_access_token() = 0;
  /// Refreshes the session unless another caller already replaced `stale_access_token`, in which case the
  /// stored tokens are returned. nullopt when signed out or when the refresh failed (an "invalid_grant" or
  /// "invalid_client" answer also signs the user out locally).
  virtual std::optional<TokenSet> refresh(const std::string& stale_access_token) = 0;
  /// A copy of the stored session; nullopt when there is none.
  virtual std::optional<TokenSet> load_session() = 0;
  /// Forgets the session (memory, disk, keyring) and announces the signed-out state. No revocation request;
  /// local sessions stay open.
  virtual void sign_out_local() = 0;
};

/// The sign-in service of the environment in force.
class AuthService {
 public:
  explicit AuthService(std::shared_ptr<AuthManager> manager);
  ~AuthService();

  /// The session of the environment in force.
  std::shared_ptr<SessionAccess> session() const;
  /// The manager of the environment in force.
  std::shared_ptr<AuthManager> manager() const;
  /// Puts `manager` in force (environment switch); the previous one stays valid for its holders but no longer
  /// reaches the page.
  void replace(std::shared_ptr<AuthManager> manager);
  /// Whether `manager` is the one in force.
  bool is_current(const AuthManager* manager) const;

  // Shorthands on the manager in force.
  std::optional<std::string> current_access_token() { return session()->current_access_token(); }
  std::optional<TokenSet> refresh(const std::string& stale_access_token) {
    return session()->refresh(stale_access_token);
  }
  void sign_out_local() { session()->sign_out_local(); }

 private:
  mutable std::shared_mutex lock_;  // the sign-in service lock: readers copy the reference and release it
  std::shared_ptr<AuthManager> manager_;
};

}  // namespace kestrin::auth
