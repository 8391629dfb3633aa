#pragma once
#include "core/host.h"

namespace kestrin::e2e {

/// Commands that only the end-to-end test build grants: they let test pages exercise the bridge.
void register_test_commands(core::Host& host);

}  // namespace kestrin::e2e
