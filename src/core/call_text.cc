#include "core/call_text.h"

#include <cstring>
#include <vector>

#include "json/json_depth.h"

namespace kestrin::core {
namespace {

// Builds the document from the parser's events as nlohmann's own document parser does (a member given twice
// keeps its first place and its last value), refusing nesting deeper than util::kMaxJsonDepth, and notes the
// members given twice in an argument's object. One pass over the text: every call comes through here.
class CallBuilder {
 public:
  CallBuilder(ParsedCall& parsed, std::string_view args_member)
      : parsed_(parsed),
        args_member_(args_member),
        // Depth, in open containers, of an argument's object.
        argument_depth_(args_member.empty() ? 2 : 3) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return add(Json(value)); }
  // The parser clears its buffer before the next string, so the text is taken, not copied.
  bool string(Json::string_t& value) { return add(Json(std::move(value))); }
  bool binary(Json::binary_t& value) {
    Json bytes(Json::value_t::binary);
    bytes.get_binary() = std::move(value);
    return add(std::move(bytes));
  }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    auto& members = open_.back().value->get_ref<Json::object_t&>();
    auto [member, added] = members.emplace(name, Json());
    if (!added && is_argument_object()) parsed_.repeated[argument_name_].push_back(name);
    member_ = &member->second;
    last_key_ = name;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Open {
    Json* value;
    bool named_args;  // the container is the value of the member named args_member (at depth 2)
  };

  Json* place(Json value) {
    if (open_.empty()) {
      parsed_.document = std::move(value);
      return &parsed_.document;
    }
    Json& parent = *open_.back().value;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool add(Json value) {
    place(std::move(value));
    return true;
  }

  bool open(Json::value_t type) {
    if (open_.size() + 1 > util::kMaxJsonDepth) return false;
    // A container's name is the member it is the value of, or "" as an element of an array or the document.
    const bool in_object = !open_.empty() && open_.back().value->is_object();
    std::string_view name = in_object ? std::string_view(last_key_) : std::string_view();
    const std::size_t depth = open_.size() + 1;
    if (depth == argument_depth_) argument_name_.assign(name);
    Json* value = place(Json(type));
    open_.push_back({value, depth == 2 && name == args_member_});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  [[nodiscard]] bool is_argument_object() const {
    if (open_.size() != argument_depth_) return false;
    return args_member_.empty() || open_[1].named_args;
  }

  ParsedCall& parsed_;
  std::string_view args_member_;
  std::size_t argument_depth_;
  std::vector<Open> open_;
  Json* member_ = nullptr;  // the member whose value comes next
  std::string last_key_;
  std::string argument_name_;  // of the argument object open at argument_depth_
};

}  // namespace

ParsedCall parse_call_text(std::string_view text, std::string_view args_member) {
  ParsedCall parsed;
  // The parser would take a NUL byte for the end of the text; JSON text never holds one, so it is refused whole
  // (as util::parse_json does).
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    parsed.document = Json(Json::value_t::discarded);
    return parsed;
  }
  CallBuilder builder(parsed, args_member);
  if (!Json::sax_parse(text, &builder)) {
    parsed.document = Json(Json::value_t::discarded);
    parsed.repeated.clear();
  }
  return parsed;
}

}  // namespace kestrin::core
