#pragma once
// What the api_fetch benchmarks share: a session whose token is fixed, and the environment catalogue pointed at
// a loopback API server.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/auth_service.h"
#include "config/environments.h"
#include "core/host.h"
#include "wiring/start.h"

namespace kestrin::bench {

/// A signed-in session without a provider: every call carries the same token and nothing refreshes.
class FixedToken : public auth::SessionAccess {
 public:
  std::optional<std::string> current_access_token() override { return "bench-token"; }
  std::optional<auth::TokenSet> refresh(const std::string&) override { return std::nullopt; }
  std::optional<auth::TokenSet> load_session() override { return std::nullopt; }
  void sign_out_local() override {}
};

/// Points every environment at `api` (the loopback server's ".../kestrin-api/" address); false when the
/// catalogue is refused.
[[nodiscard]] inline bool point_environments_at(const std::string& api) {
  nlohmann::ordered_json environment = {{"apiBaseUrl", api},
                                        {"serverUrl", api},
                                        {"identityUrl", "https://id.invalid"},
                                        {"webOrigin", "https://app.invalid"},
                                        {"settingsUrl", "https://app.invalid/s"},
                                        {"dashboardUrl", "https://app.invalid/d"}};
  return config::override_catalogue(nlohmann::ordered_json{{"production", environment},
                                                           {"preproduction", environment},
                                                           {"staging", environment}}
                                        .dump())
      .has_value();
}

/// Start options of a host whose API calls carry the fixed token.
inline wiring::StartOptions options_with_fixed_token() {
  wiring::StartOptions options;
  options.host = core::HostOptions{false, "0.1.0"};
  auto session = std::make_shared<FixedToken>();
  options.cloud.sessions = [session] { return session; };
  return options;
}

}  // namespace kestrin::bench
