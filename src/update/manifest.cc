/*
 * Turns a manifest's JSON text into the Release for one platform, or into an error text for the
 * first problem met. The members shared by all platforms are read first, then the platform's own
 * entry, and a Release is handed out only once every check has passed. The signature is merely
 * decoded from base64 here; the updater parses it and checks it against the downloaded bytes.
 */
#include "update/manifest.h"

#include <fmt/format.h>

#include "json/json_depth.h"
#include "url/base64.h"
#include "url/url.h"

namespace kestrin::update {
namespace {

// A missing member and an explicit null count as the same: an error when `required`, otherwise an
// empty string. A value of another type is an error even when optional, so "notes": 5 fails the
// whole manifest.
[[nodiscard]] std::expected<std::string, std::string> string_member(const nlohmann::ordered_json& object,
                                                                    std::string_view name, bool required) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) {
    if (required) return std::unexpected(fmt::format("the manifest has no \"{}\"", name));
    return std::string();
  }
  if (!found->is_string()) return std::unexpected(fmt::format("\"{}\" in the manifest is not a string", name));
  return found->get<std::string>();
}

}  // namespace

// The result is looked up in the manifest and also compared with the platform field of the signed
// comment, so a changed format breaks both matches.
std::string platform_key(std::string_view os, std::string_view arch) { return fmt::format("{}-{}", os, arch); }

std::expected<Release, std::string> parse_manifest(std::string_view text, std::string_view platform) {
  auto manifest = util::parse_json(text);
  // A discarded value is how nlohmann::json marks text that failed to parse.
  if (manifest.is_discarded() || !manifest.is_object()) return std::unexpected("the manifest is not a JSON object");
  Release release;
  auto version = string_member(manifest, "version", true);
  if (!version) return std::unexpected(version.error());
  auto parsed = parse_version(*version);
  if (!parsed) return std::unexpected(fmt::format("the manifest's version \"{}\" is not valid", *version));
  release.version_text = *version;
  release.version = *parsed;
  auto notes = string_member(manifest, "notes", false);
  auto date = string_member(manifest, "pub_date", false);
  if (!notes) return std::unexpected(notes.error());
  if (!date) return std::unexpected(date.error());
  release.notes = std::move(*notes);
  release.pub_date = std::move(*date);

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object())
    return std::unexpected("the manifest has no \"platforms\" object");
  auto entry = platforms->find(platform);
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected(fmt::format("the manifest has no entry for {}", platform));
  auto url = string_member(*entry, "url", true);
  if (!url) return std::unexpected(url.error());
  auto address = util::Url::parse(*url);
  // Downloads are fetched over https only, so an update at any other address is not offered at all.
  if (!address || address->scheme() != "https")
    return std::unexpected(fmt::format("the download address of {} is not an https URL", platform));
  // The parsed form is kept, not the manifest's spelling, so the address requested later is the
  // one whose scheme was checked.
  release.url = address->href();
  auto signature = string_member(*entry, "signature", true);
  if (!signature) return std::unexpected(signature.error());
  auto signature_file = util::decode_standard(*signature);
  if (!signature_file) return std::unexpected(fmt::format("the signature of {} is not valid base64", platform));
  release.signature = std::move(*signature_file);
  return release;
}

}  // namespace kestrin::update
