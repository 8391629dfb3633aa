#pragma once
// The release manifest the update endpoint serves: the new version, its notes and date, and per platform the
// download address and its minisign signature.
#include <expected>
#include <string>
#include <string_view>

#include "update/version.h"

namespace kestrin::update {

/// What a manifest offers to one platform.
struct Release {
  std::string version_text;
  Version version;
  std::string notes;
  std::string pub_date;
  std::string url;        // http or https
  std::string signature;  // the signature file's text (the manifest carries its base64)
};

/// The platform key of this build in manifests: "linux-x86_64", "linux-arm64".
[[nodiscard]] std::string platform_key(std::string_view os, std::string_view arch);

/// Reads a manifest and takes the entry of `platform`. An error for text that is not such a manifest, and for
/// one without an entry for `platform`.
[[nodiscard]] std::expected<Release, std::string> parse_manifest(std::string_view text, std::string_view platform);

}  // namespace kestrin::update
