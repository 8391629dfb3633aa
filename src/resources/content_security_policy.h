#pragma once
#include <string>

#include "resources/asset_bundle.h"

namespace kestrin::resources {

/// The policy sent with every page of the application origin, with the hashes of the bundle's inline
/// scripts and styles added to script-src and style-src.
std::string content_security_policy(const AssetBundle& bundle);

}  // namespace kestrin::resources
