#include "wiring/install_modules.h"

#include "auth/auth_module.h"
#include "cloud/cloud.h"
#include "local_runtime/install.h"
#include "local_workspace/install.h"

namespace kestrin::wiring {

void install_modules(core::Host& host) {
  // Each subsystem's install function is added here as the subsystem lands.
  auth::install(host);  // first: the others ask the sign-in service for tokens
  local_runtime::install(host);
  cloud::install(host);
  local_workspace::install(host);  // after local_runtime: it asks the approved-folder registry
}

}  // namespace kestrin::wiring
