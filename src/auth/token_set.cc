/*
 * Converts a token set to and from its JSON record and supplies the clock reading in the unit of
 * `expires_at`. Writing leaves out absent optional members, and reading accepts that, so a record
 * without them survives the round trip. Reading is all or nothing: one unsuitable known member
 * rejects the whole record.
 */
#include "auth/token_set.h"

#include <chrono>

#include "auth/json_object.h"

namespace kestrin::auth {

std::string to_stored_json(const TokenSet& tokens) {
  nlohmann::ordered_json record;
  record["accessToken"] = tokens.access_token;
  if (tokens.refresh_token) record["refreshToken"] = *tokens.refresh_token;
  if (tokens.id_token) record["idToken"] = *tokens.id_token;
  record["expiresAt"] = tokens.expires_at;
  if (tokens.scope) record["scope"] = *tokens.scope;
  std::string text;
  text.reserve(128);
  // Invalid UTF-8 in a token is written as the replacement character; the default handler would
  // throw instead.
  text = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return text;
}

std::optional<TokenSet> from_stored_json(std::string_view text) {
  auto document = parse_object_without_repeats(text);
  if (!document) return std::nullopt;
  const auto& object = *document;
  TokenSet tokens;
  auto access = object.find("accessToken");
  auto expires = object.find("expiresAt");
  if (access == object.end() || !access->is_string()) return std::nullopt;
  // Accepts only a non-negative integer: 1700000000000 passes, while -1, 1.5 and "1700000000000"
  // in quotes are refused.
  if (expires == object.end() || !expires->is_number_unsigned()) return std::nullopt;
  tokens.access_token = access->get<std::string>();
  tokens.expires_at = expires->get<std::uint64_t>();
  // Returns false only for a value of the wrong type. A missing member and an explicit null both
  // succeed and leave the field empty.
  auto optional_string = [&](const char* name, std::optional<std::string>& field) {
    auto found = object.find(name);
    if (found == object.end() || found->is_null()) return true;
    if (!found->is_string()) return false;
    field = found->get<std::string>();
    return true;
  };
  if (!optional_string("refreshToken", tokens.refresh_token) || !optional_string("idToken", tokens.id_token) ||
      !optional_string("scope", tokens.scope))
    return std::nullopt;
  return tokens;
}

std::uint64_t now_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, reported as 0; casting -5 directly would wrap
  // to 18446744073709551611.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace kestrin::auth
