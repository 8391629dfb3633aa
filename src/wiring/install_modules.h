#pragma once
#include "core/host.h"

namespace kestrin::wiring {

/// Installs every subsystem into a freshly set-up host: its state, its commands and its stop steps.
/// Runs on the main thread before the page can call anything.
void install_modules(core::Host& host);

}  // namespace kestrin::wiring
