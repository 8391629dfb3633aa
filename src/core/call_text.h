#pragma once
// Reading a call's JSON text from the page or the driver. The parsed document keeps one value per member name,
// so members given twice inside an argument's object are noted while parsing, for the decoders that refuse them.
#include <string_view>

#include "core/command.h"

namespace kestrin::core {

struct ParsedCall {
  Json document;  // discarded when the text is not JSON (or nests too deeply)
  RepeatedMembers repeated;
};

/// Parses `text` like util::parse_json. The arguments are the object under the member `args_member` of the
/// document, or the document itself when `args_member` is empty; for each argument whose value is an object
/// with members given twice, `repeated` names them.
[[nodiscard]] ParsedCall parse_call_text(std::string_view text, std::string_view args_member);

}  // namespace kestrin::core
