/*
 * Rewrites a JSON text in compact form with the members of every object ordered by name, without
 * building a document. A reader checks the text in one pass and records each value as a node of
 * byte offsets; a writer then walks those nodes from the first and copies or re-escapes the bytes
 * they span. Text that is malformed, nested too deep or holds something the copy does not handle,
 * such as a fraction, an escaped name or a repeated name, gives no result at all. String members
 * of a top-level object can be looked up afterwards.
 */
#include "json/sorted_json.h"

#include <algorithm>
#include <cstring>

#include "json/json_text.h"
#include "url/utf8.h"

namespace kestrin::util {
namespace {

// Stands for "no node" in the links. Offsets and indexes fit 32 bits because from() refuses texts
// of this size or more and each value takes at least one byte.
constexpr std::uint32_t kNone = UINT32_MAX;

enum class Kind : std::uint8_t { object, array, string, verbatim };

// One value of the text. Values are stored in the order they start; children are linked through `next`.
struct Node {
  std::uint32_t begin = 0, end = 0;            // the value's bytes in the text
  std::uint32_t name_begin = 0, name_end = 0;  // a member's name, without quotes
  std::uint32_t first_child = kNone, next = kNone;
  Kind kind = Kind::verbatim;
  bool escaped = false;  // a string with at least one escape
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `at`, or -1.
long hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  long value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

class Reader {
 public:
  Reader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) { nodes_.reserve(64); }

  bool read_document() {
    skip_space();
    if (!read_value(0)) return false;
    skip_space();
    return pos_ == text_.size();
  }
  [[nodiscard]] const std::vector<Node>& nodes() const { return nodes_; }

 private:
  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }
  [[nodiscard]] bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // Starts a node at the current position; its end is filled in once the value has been read.
  // Callers keep the index, not a reference, since a later add may move the vector's storage.
  std::uint32_t add(Kind kind) {
    Node node;
    node.kind = kind;
    node.begin = static_cast<std::uint32_t>(pos_);
    nodes_.push_back(node);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  // Reads one value and leaves pos_ just after it. Its node is added before those of anything
  // inside it, so read_container knows a child's index beforehand and the whole document is node
  // 0.
  bool read_value(std::size_t depth) {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{': return read_container(depth, Kind::object);
      case '[': return read_container(depth, Kind::array);
      case '"': {
        std::uint32_t index = add(Kind::string);
        bool escaped = false;
        if (!read_string(escaped)) return false;
        nodes_[index].escaped = escaped;
        nodes_[index].end = static_cast<std::uint32_t>(pos_);
        return true;
      }
      case 't': return read_literal("true");
      case 'f': return read_literal("false");
      case 'n': return read_literal("null");
      default: return read_integer();
    }
  }

  bool read_literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    std::uint32_t index = add(Kind::verbatim);
    pos_ += word.size();
    nodes_[index].end = static_cast<std::uint32_t>(pos_);
    return true;
  }

  // Plain integers only: a fraction or exponent is written back differently, so those decline.
  bool read_integer() {
    std::uint32_t index = add(Kind::verbatim);
    std::size_t start = pos_;
    if (at('-')) ++pos_;
    std::size_t digits_start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    std::size_t digits = pos_ - digits_start;
    // Eighteen digits stay within a signed 64-bit integer, whose largest value has nineteen; a
    // longer number is declined even where it would fit.
    if (digits == 0 || digits > 18) return false;
    if (text_[digits_start] == '0' && (digits > 1 || digits_start != start)) return false;  // "01", "-0"
    if (at('.') || at('e') || at('E')) return false;
    nodes_[index].end = static_cast<std::uint32_t>(pos_);
    return true;
  }

  // A string from its opening quote; leaves pos_ after the closing one.
  bool read_string(bool& escaped) {
    std::size_t start = ++pos_;
    bool non_ascii = false;
    for (;;) {
      if (pos_ >= text_.size()) return false;
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        non_ascii = true;
        ++pos_;
      } else if (c == '\\') {
        escaped = true;
        if (!read_escape()) return false;
      } else {
        ++pos_;
      }
    }
    // Checked once over the content between the quotes, and only when some byte is not ASCII. In
    // well-formed UTF-8 no byte of a multi-byte character equals a quote or backslash, so the scan
    // above cannot stop inside one.
    if (non_ascii && !is_valid_utf8(text_.substr(start, pos_ - start))) return false;
    ++pos_;
    return true;
  }

  bool read_escape() {
    if (pos_ + 1 >= text_.size()) return false;
    char kind = text_[pos_ + 1];
    if (kind != 'u') {
      // strchr also finds the NUL that ends its list, so a NUL after the backslash needs its own
      // test.
      if (!std::strchr("\"\\/bfnrt", kind) || kind == '\0') return false;
      pos_ += 2;
      return true;
    }
    long unit = hex4(text_, pos_ + 2);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;  // a low surrogate alone
    pos_ += 6;
    // A high surrogate counts only with a low one right after it; alone it has no UTF-8 form for
    // decode_string to write. A failed hex4 gives -1, which the range test refuses too.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") return false;
      long low = hex4(text_, pos_ + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      pos_ += 6;
    }
    return true;
  }

  bool read_container(std::size_t depth, Kind kind) {
    // The document itself is at depth 0, so a limit of 1 admits [1] but not [[1]], and a limit of
    // 0 admits no container. This also bounds the recursion here and in the writer.
    if (depth + 1 > max_depth_) return false;
    std::uint32_t index = add(kind);
    const char close = kind == Kind::object ? '}' : ']';
    ++pos_;
    skip_space();
    std::uint32_t previous = kNone;
    // Only an empty container may close here. After a comma the loop demands another member or
    // value, so [1,] is refused.
    if (at(close)) {
      ++pos_;
      nodes_[index].end = static_cast<std::uint32_t>(pos_);
      return true;
    }
    for (;;) {
      std::uint32_t name_begin = 0, name_end = 0;
      if (kind == Kind::object) {
        if (!at('"')) return false;
        bool escaped = false;
        name_begin = static_cast<std::uint32_t>(pos_ + 1);
        if (!read_string(escaped) || escaped) return false;  // escaped names would sort by their decoded form
        name_end = static_cast<std::uint32_t>(pos_ - 1);
        skip_space();
        if (!at(':')) return false;
        ++pos_;
        skip_space();
      }
      // The child takes the next free index, but its own children follow it, so siblings need not
      // be neighbours: in [[1],2] the inner array is node 1, its 1 is node 2, and the 2 is node 3,
      // linked from node 1.
      std::uint32_t child = static_cast<std::uint32_t>(nodes_.size());
      if (!read_value(depth + 1)) return false;
      nodes_[child].name_begin = name_begin;
      nodes_[child].name_end = name_end;
      if (previous == kNone)
        nodes_[index].first_child = child;
      else
        nodes_[previous].next = child;
      previous = child;
      skip_space();
      if (at(',')) {
        ++pos_;
        skip_space();
        continue;
      }
      if (!at(close)) return false;
      ++pos_;
      nodes_[index].end = static_cast<std::uint32_t>(pos_);
      return true;
    }
  }

  std::string_view text_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
  std::vector<Node> nodes_;
};

// The decoded content of a string token (with its quotes) that passed the reader's checks.
std::string decode_string(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 1; i + 1 < token.size(); ++i) {
    char c = token[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    char kind = token[++i];
    switch (kind) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Here i stands on the u. Adding 4 puts it on the last digit, so a second escape's digits
        // start at i + 3, past its backslash and u; the loop's own ++i then steps on.
        unsigned long code = static_cast<unsigned long>(hex4(token, i + 1));
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF) {
          unsigned long low = static_cast<unsigned long>(hex4(token, i + 3));
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        if (code < 0x80) {
          out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
          out.push_back(static_cast<char>(0xC0 | (code >> 6)));
          out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
          out.push_back(static_cast<char>(0xE0 | (code >> 12)));
          out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xF0 | (code >> 18)));
          out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
        break;
      }
      default: out.push_back(kind); break;  // '"', '\\', '/'
    }
  }
  return out;
}

class Writer {
 public:
  Writer(std::string_view text, const std::vector<Node>& nodes) : text_(text), nodes_(nodes) {}

  bool write(std::uint32_t index, std::string& out) {
    const Node& node = nodes_[index];
    switch (node.kind) {
      case Kind::verbatim: out.append(text_.substr(node.begin, node.end - node.begin)); return true;
      case Kind::string:
        if (node.escaped)
          append_json_string_of_utf8(out, decode_string(text_.substr(node.begin, node.end - node.begin)));
        else
          out.append(text_.substr(node.begin, node.end - node.begin));
        return true;
      case Kind::array: {
        out.push_back('[');
        for (std::uint32_t child = node.first_child; child != kNone; child = nodes_[child].next) {
          if (child != node.first_child) out.push_back(',');
          if (!write(child, out)) return false;
        }
        out.push_back(']');
        return true;
      }
      case Kind::object: return write_object(node, out);
    }
    return false;
  }

 private:
  [[nodiscard]] std::string_view name(std::uint32_t index) const {
    return text_.substr(nodes_[index].name_begin, nodes_[index].name_end - nodes_[index].name_begin);
  }

  // Orders the members by the bytes of their names, which the reader left free of escapes; sorting
  // also puts equal names side by side for the check below. False, from here or from a nested
  // object, makes from() drop the partly written output.
  bool write_object(const Node& node, std::string& out) {
    std::vector<std::uint32_t> members;
    for (std::uint32_t child = node.first_child; child != kNone; child = nodes_[child].next) members.push_back(child);
    auto by_name = [this](std::uint32_t a, std::uint32_t b) { return name(a) < name(b); };
    if (!std::is_sorted(members.begin(), members.end(), by_name)) std::sort(members.begin(), members.end(), by_name);
    // A repeated name keeps only one value in a document; which one is the general path's business.
    for (std::size_t i = 1; i < members.size(); ++i)
      if (name(members[i - 1]) == name(members[i])) return false;
    out.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.push_back('"');
      out.append(name(members[i]));
      out.append("\":");
      if (!write(members[i], out)) return false;
    }
    out.push_back('}');
    return true;
  }

  std::string_view text_;
  // Only a reference: the reader that owns the nodes must outlive the writer.
  const std::vector<Node>& nodes_;
};

}  // namespace

std::optional<SortedJson> SortedJson::from(std::string_view json_text, std::size_t max_depth) {
  if (json_text.size() >= kNone) return std::nullopt;
  Reader reader(json_text, max_depth);
  if (!reader.read_document()) return std::nullopt;
  const auto& nodes = reader.nodes();
  SortedJson result;
  // The output never outgrows the text: spaces between tokens go, and no escape is written back
  // longer than it came.
  result.text_.reserve(json_text.size());
  Writer writer(json_text, nodes);
  if (!writer.write(0, result.text_)) return std::nullopt;
  if (nodes[0].kind == Kind::object) {
    result.top_is_object_ = true;
    // Members are listed in the order of the text, not sorted. The raw string keeps its quotes, so
    // even "" has two bytes and an empty view can mean that the value is not a string.
    for (std::uint32_t child = nodes[0].first_child; child != kNone; child = nodes[child].next) {
      const Node& member = nodes[child];
      result.top_members_.push_back({json_text.substr(member.name_begin, member.name_end - member.name_begin),
                                     member.kind == Kind::string
                                         ? json_text.substr(member.begin, member.end - member.begin)
                                         : std::string_view()});
    }
  }
  return result;
}

// A missing name and a value that is not a string both give nullopt. The first match is the only
// one, since from() declines repeated names.
std::optional<std::string> SortedJson::top_level_string(std::string_view name) const {
  for (const auto& member : top_members_)
    if (member.name == name) {
      if (member.raw_string.empty()) return std::nullopt;
      return decode_string(member.raw_string);
    }
  return std::nullopt;
}

}  // namespace kestrin::util
