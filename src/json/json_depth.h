#pragma once
// JSON from outside (page messages, driver lines, files, HTTP bodies, runtime lines) is parsed only when its
// arrays and objects nest at most kMaxJsonDepth deep: copying, writing and comparing a value recurse once per
// level, so an unbounded depth would let one line exhaust the stack.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrin::util {

/// Deeper than any document the host exchanges, and within what browsers accept.
inline constexpr std::size_t kMaxJsonDepth = 512;

/// Whether the arrays and objects of `text` nest at most `limit` deep. Brackets inside strings do not count;
/// text that is not JSON may pass (the parser refuses it).
[[nodiscard]] bool json_depth_within(std::string_view text, std::size_t limit = kMaxJsonDepth);

/// ordered_json::parse(text, callback, false), except that a document nested deeper than kMaxJsonDepth, or
/// text holding a NUL byte (which the parser takes for the end), is not parsed at all: both give a discarded
/// value.
[[nodiscard]] nlohmann::ordered_json parse_json(std::string_view text,
                                                nlohmann::ordered_json::parser_callback_t callback = nullptr);

/// A document read for its upper levels whatever its depth: nlohmann::json::parse(text, nullptr, false) with
/// every array and object nested deeper than `limit` left out, together with its member (or its place in the
/// array), so that no value deeper than `limit` is ever built. For lines that must be acted on even when a part
/// of them is too deep to keep. Text holding a NUL byte gives a discarded value, as with parse_json.
[[nodiscard]] nlohmann::json parse_json_pruned(std::string_view text, std::size_t limit = kMaxJsonDepth);

}  // namespace kestrin::util
