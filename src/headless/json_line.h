#pragma once
// The driver's output lines written straight into text: every answer builds one, so the values it carries are
// written in place instead of being copied into a new document and written out from there.
#include <string>

#include <nlohmann/json.hpp>

namespace kestrin::headless {

/// Appends `value` as compact JSON text, exactly as util::dump_json writes it.
void append_json(std::string& out, const nlohmann::ordered_json& value);

}  // namespace kestrin::headless
