/*
 * Converts between name/value pairs and form-encoded text, and decodes header values by the same
 * escape rules. Parsing cuts at the delimiters first and decodes the pieces afterwards, so an
 * escaped "&" or "=" stays data. Encoding copies runs of plain bytes in one append and writes only
 * the bytes between them one at a time.
 */
#include "url/form_urlencoded.h"

#include "url/percent_encoding.h"
#include "url/utf8.h"

namespace kestrin::util {

namespace {

void form_encode_into(std::string& out, std::string_view text) {
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // Tested before the set, because kFormSet holds the space too and would turn it into "%20".
    if (c == ' ') {
      out.append(run, p);
      out.push_back('+');
      run = p + 1;
    } else if (detail::kFormSet.contains(c)) {
      out.append(run, p);
      detail::append_encoded(out, c);
      run = p + 1;
    }
  }
  out.append(run, end);
}

std::string decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  detail::percent_decode_into(out, text, /*plus_as_space=*/true);
  if (!is_valid_utf8(out)) return utf8_lossy(out);
  return out;
}

}  // namespace

std::vector<FormPair> form_parse(std::string_view input) {
  std::vector<FormPair> pairs;
  while (!input.empty()) {
    const auto amp = input.find('&');
    const std::string_view seq = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view{} : input.substr(amp + 1);
    if (seq.empty()) continue;
    // Only the first "=" splits: "a=b=c" is "a" and "b=c", and "a" alone has an empty value.
    const auto eq = seq.find('=');
    const std::string_view name = seq.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : seq.substr(eq + 1);
    pairs.emplace_back(decode_component(name), decode_component(value));
  }
  return pairs;
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  form_encode_into(out, text);
  return out;
}

std::string form_serialize(std::span<const FormPairView> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least "=", so out is empty only before the first.
    if (!out.empty()) out.push_back('&');
    form_encode_into(out, name);
    out.push_back('=');
    form_encode_into(out, value);
  }
  return out;
}

Url append_query_pairs(const Url& url, std::span<const FormPairView> pairs) {
  // Without this, a URL with no query would gain a bare "?".
  if (pairs.empty()) return url;
  return url.with_query_appended(form_serialize(pairs));
}

std::expected<std::string, HeaderValueError> decode_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Printable ASCII and tab, as allowed in an HTTP field value.
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return std::unexpected(HeaderValueError::not_visible_ascii);
  }
  // The first pair of "v=" + value is named "v" and its value runs to the first "&".
  const std::string_view first = value.substr(0, value.find('&'));
  // An escaped "&" passes the cut: "a%26b&c" gives "a&b".
  std::string out;
  out.reserve(first.size());
  detail::percent_decode_into(out, first, /*plus_as_space=*/true);
  if (!is_valid_utf8(out)) return std::unexpected(HeaderValueError::not_utf8);
  return out;
}

}  // namespace kestrin::util
