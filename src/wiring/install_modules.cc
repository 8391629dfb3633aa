#include "wiring/install_modules.h"

namespace kestrin::wiring {

void install_modules(core::Host& host) {
  // Each subsystem's install function is added here as the subsystem lands.
  (void)host;
}

}  // namespace kestrin::wiring
