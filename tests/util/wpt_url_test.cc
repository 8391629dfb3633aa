// Runs the web-platform-tests URL conformance data against our parser.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/files.h"
#include "url/form_urlencoded.h"
#include "url/url.h"

namespace kestrin::util {
namespace {

using nlohmann::json;

// Inputs whose expected host depends on IDNA details that libidn2 decides
// differently. Each entry says why; a listed case that starts passing fails
// the test so the list stays honest.
const std::map<std::string, std::string>& idna_exceptions() {
  static const std::map<std::string, std::string> m = {
      {"x01234567890123456789012345678901234567890123456789012345678901\xE2\x80\xA0",
       "libidn2 refuses A-labels over 63 octets; the URL Standard does not verify DNS lengths"},
      // UTS 46 since Unicode 15.1 ignores or maps these; libidn2 2.3.3's
      // tables still call them disallowed.
      {"look\xE1\xA0\x8Eout.net", "U+180E is ignored by current UTS 46, disallowed in libidn2's table"},
      {"look\xE2\x81\xABout.net", "U+206B is ignored by current UTS 46, disallowed in libidn2's table"},
      {"\xD3\x80.com", "U+04C0 maps to U+04CF in current UTS 46, disallowed in libidn2's table"},
      {"\xF0\xAF\xA1\xA8.com", "U+2F868 maps to U+36FC in current UTS 46, disallowed in libidn2's table"},
      {"\xE2\x86\x83.com", "U+2183 maps to U+2184 in current UTS 46, disallowed in libidn2's table"},
  };
  return m;
}

// JSON text may escape lone UTF-16 surrogates, which a JS string holds but
// UTF-8 cannot; like the JS URL API (USVString) we read them as U+FFFD.
std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  auto hex4 = [&](std::size_t at) -> int {
    if (at + 4 > text.size()) return -1;
    int v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = text[k];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    const int v = hex4(i + 2);
    if (v >= 0xD800 && v <= 0xDBFF && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
        hex4(i + 8) >= 0xDC00 && hex4(i + 8) <= 0xDFFF) {
      out.append(text, i, 12);
      i += 12;
    } else if (v >= 0xD800 && v <= 0xDFFF) {
      out.append("\\uFFFD");
      i += 6;
    } else {
      out.append(text, i, 6);
      i += 6;
    }
  }
  return out;
}

json load(const std::string& name) {
  const std::string path = std::string(KESTRIN_WPT_URL_DIR) + "/" + name;
  const std::string text = testing::read_file(path);
  if (text.empty()) {
    ADD_FAILURE() << "cannot read " << path;
    return json::array();
  }
  return json::parse(replace_lone_surrogates(text), nullptr, /*allow_exceptions=*/false);
}

// Mismatch description, empty when the URL has the expected components.
std::string compare(const Url& url, const json& c) {
  std::string diff;
  auto check = [&](const char* field, std::string_view actual) {
    if (!c.contains(field)) return;
    const std::string expected = c[field].get<std::string>();
    if (expected != actual)
      diff += std::string(" ") + field + ": got \"" + std::string(actual) + "\" want \"" + expected + "\";";
  };
  check("href", url.href());
  check("protocol", url.protocol());
  check("username", url.username());
  check("password", url.password());
  check("host", url.host());
  check("hostname", url.hostname());
  check("port", url.port());
  check("pathname", url.pathname());
  check("search", url.search());
  check("hash", url.hash());
  if (c.contains("origin")) check("origin", url.origin_ascii());
  if (c.contains("searchParams")) {
    const auto q = url.query().value_or("");
    std::vector<FormPair> owned = form_parse(q);
    std::vector<FormPairView> views(owned.begin(), owned.end());
    check("searchParams", form_serialize(views));
  }
  return diff;
}

struct Tally {
  int passed = 0;
  int known = 0;
};

// Records the outcome of one case, honouring the exception list.
void record(Tally& t, const std::string& input, const std::string& problem) {
  const auto& ex = idna_exceptions();
  const auto it = ex.find(input);
  if (it != ex.end()) {
    if (problem.empty()) {
      ADD_FAILURE() << "listed as an IDNA exception but passes, remove it: " << input;
    } else {
      ++t.known;
    }
    return;
  }
  if (problem.empty()) {
    ++t.passed;
  } else {
    ADD_FAILURE() << "input \"" << input << "\":" << problem;
  }
}

TEST(WptUrl, UrlTestData) {
  const json cases = load("urltestdata.json");
  ASSERT_TRUE(cases.is_array()) << "urltestdata.json did not parse";
  Tally t;
  int total = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    ++total;
    const std::string input = c["input"].get<std::string>();
    std::optional<Url> base;
    if (c["base"].is_string()) {
      auto b = Url::parse(c["base"].get<std::string>());
      if (!b) {
        record(t, input, " base does not parse");
        continue;
      }
      base = std::move(*b);
    }
    const auto url = Url::parse(input, base ? &*base : nullptr);
    std::string problem;
    if (c.value("failure", false)) {
      if (url) problem = " parsed to \"" + url->href() + "\" but should fail";
    } else if (!url) {
      problem = " failed (" + std::string(url.error().message()) + ") but should parse";
    } else {
      problem = compare(*url, c);
      // The serialisation must parse back to itself.
      if (problem.empty()) {
        auto again = Url::parse(url->href());
        if (!again || again->href() != url->href()) problem = " href does not re-parse to itself";
      }
    }
    record(t, input, problem);
  }
  std::cout << "urltestdata: " << t.passed << " of " << total << " pass, " << t.known << " listed IDNA exceptions\n";
  EXPECT_GT(total, 0);
}

TEST(WptUrl, ToAscii) {
  const json cases = load("toascii.json");
  ASSERT_TRUE(cases.is_array()) << "toascii.json did not parse";
  Tally t;
  int total = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    ++total;
    const std::string input = c["input"].get<std::string>();
    const auto url = Url::parse("https://" + input + "/x");
    std::string problem;
    if (c["output"].is_null()) {
      if (url) problem = " host \"" + std::string(url->host()) + "\" but should fail";
    } else if (!url) {
      problem = " failed (" + std::string(url.error().message()) + ") but should be \"" +
                c["output"].get<std::string>() + "\"";
    } else if (url->host() != c["output"].get<std::string>()) {
      problem = " host \"" + std::string(url->host()) + "\" want \"" + c["output"].get<std::string>() + "\"";
    }
    record(t, input, problem);
  }
  std::cout << "toascii: " << t.passed << " of " << total << " pass, " << t.known << " listed IDNA exceptions\n";
  EXPECT_GT(total, 0);
}

TEST(WptUrl, PercentEncodingUtf8) {
  const json cases = load("percent-encoding.json");
  ASSERT_TRUE(cases.is_array()) << "percent-encoding.json did not parse";
  for (const auto& c : cases) {
    if (!c.is_object() || !c["output"].contains("utf-8")) continue;
    const std::string input = c["input"].get<std::string>();
    const std::string want = c["output"]["utf-8"].get<std::string>();
    const auto url = Url::parse("https://example.invalid/?" + input + "#" + input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->search(), "?" + want) << input;
  }
}

}  // namespace
}  // namespace kestrin::util
