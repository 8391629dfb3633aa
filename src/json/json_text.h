#pragma once
// Pieces of compact JSON text written straight into an output buffer, for results too large to build as a
// document first.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrin::util {

/// Appends `bytes` as a JSON string (with its quotes): ill-formed UTF-8 is replaced by U+FFFD as utf8_lossy
/// does, and the characters are escaped as nlohmann::json writes them ("\"", "\\", the short forms of
/// control characters, "\u00XX" for the others below 0x20).
void append_json_string(std::string& out, std::string_view bytes);

/// The same for text already known to be well-formed UTF-8: escaped as it is, with no check.
void append_json_string_of_utf8(std::string& out, std::string_view text);

/// A document as compact JSON text; text that is not valid UTF-8 is replaced rather than failing the whole.
[[nodiscard]] std::string dump_json(const nlohmann::ordered_json& value);

/// Appends `value` exactly as dump_json writes it, in place: for lines built around values they carry (the
/// driver's answers), without a document made for the line and written out from there.
void append_json(std::string& out, const nlohmann::ordered_json& value);

}  // namespace kestrin::util
