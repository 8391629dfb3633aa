#include "auth/auth_service.h"

#include <mutex>

#include "auth/auth_manager.h"

namespace kestrin::auth {

AuthService::AuthService(std::shared_ptr<AuthManager> manager) : manager_(std::move(manager)) {}

AuthService::~AuthService() {
  // A flow still waiting for the browser would otherwise hold a pool thread for minutes after the host is gone.
  if (manager_) manager_->cancel_sign_in();
}

std::shared_ptr<SessionAccess> AuthService::session() const { return manager(); }

std::shared_ptr<AuthManager> AuthService::manager() const {
  std::shared_lock guard(lock_);
  return manager_;
}

void AuthService::replace(std::shared_ptr<AuthManager> manager) {
  std::shared_ptr<AuthManager> previous;
  {
    std::unique_lock guard(lock_);
    previous = std::exchange(manager_, std::move(manager));
  }
  // The previous manager is released outside the lock: its holders keep it alive as long as they need it.
}

bool AuthService::is_current(const AuthManager* manager) const {
  std::shared_lock guard(lock_);
  return manager_.get() == manager;
}

}  // namespace kestrin::auth
