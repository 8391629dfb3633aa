#pragma once
// UTF-8 checks and the lossy conversion of bytes (paths, file names, header values) into text.
#include <string>
#include <string_view>

namespace kestrin::util {

/// True when `input` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view input) noexcept;

/// `input` with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed subpart (as a UTF-8
/// decoder without BOM handling does).
[[nodiscard]] std::string utf8_lossy(std::string_view input);

}  // namespace kestrin::util
