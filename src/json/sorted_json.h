#pragma once
// Compact JSON with object members in name order, written straight from the text without building a document.
// It covers what messages are made of (objects, arrays, strings, integers, literals); for anything else it
// declines, and the caller takes the general path through a parsed document, which gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::util {

/// A JSON text rewritten compactly, members in name order: byte for byte what nlohmann::json (std::map objects)
/// writes with dump(-1) after parsing the same text. It refers to the text it was read from, which must outlive it.
class SortedJson {
 public:
  /// The rewritten text, or nothing when the text is outside the quick form: not JSON, a number other than a
  /// plain integer of at most 18 digits, "-0", a member name with an escape, a repeated member name, or
  /// arrays and objects nested deeper than `max_depth`.
  static std::optional<SortedJson> from(std::string_view json_text, std::size_t max_depth);

  [[nodiscard]] const std::string& text() const& { return text_; }
  std::string text() && { return std::move(text_); }
  [[nodiscard]] bool is_object() const { return top_is_object_; }
  /// The decoded value of the top-level member `name` when the value is a string.
  [[nodiscard]] std::optional<std::string> top_level_string(std::string_view name) const;

 private:
  struct Member {
    std::string_view name;        // without quotes; names never hold escapes here
    std::string_view raw_string;  // the value with its quotes when it is a string, else empty
  };
  std::string text_;
  bool top_is_object_ = false;
  std::vector<Member> top_members_;
};

}  // namespace kestrin::util
