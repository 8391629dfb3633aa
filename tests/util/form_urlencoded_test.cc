/*
 * Pins the form codec with literal tables in each direction, then feeds serialized output back
 * through the parser. The header tests cover decode_header_value, which follows the same plus and
 * percent rules but yields either one string or a HeaderValueError.
 */
#include "url/form_urlencoded.h"

#include <gtest/gtest.h>

namespace kestrin::util {
namespace {

TEST(FormUrlencoded, ParseDecodesPairsInOrder) {
  struct Case {
    const char* input;
    std::vector<FormPair> want;
  };
  // A segment with nothing between ampersands is skipped, but a lone name or lone value still
  // makes a pair: "&&a&=x&" gives ("a", "") and ("", "x"). Malformed escapes stay as typed.
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"&&a&=x&", {{"a", ""}, {"", "x"}}},
      {"k=a+b%2Bc%20d", {{"k", "a b+c d"}}},
      {"x=1=2", {{"x", "1=2"}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"n%C3%A4me=%E2%82%AC", {{"n\xC3\xA4me", "\xE2\x82\xAC"}}},
      {"inv=%FF", {{"inv", "\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(form_parse(c.input), c.want) << c.input;
}

TEST(FormUrlencoded, SerializeEscapesAllButUnreserved) {
  const FormPairView pairs[] = {{"a b", "x+y&z=1"}, {"safe", "AZaz09*-._"}, {"more", "~!'()/:\xE2\x82\xAC"}};
  EXPECT_EQ(form_serialize(pairs), "a+b=x%2By%26z%3D1&safe=AZaz09*-._&more=%7E%21%27%28%29%2F%3A%E2%82%AC");
  EXPECT_EQ(form_serialize({}), "");
}

TEST(FormUrlencoded, SerializeThenParseRoundTrips) {
  // The empty pair becomes a bare "=", which has to come back as a pair and not vanish like an
  // empty segment.
  const FormPairView pairs[] = {{"code", "4/0A+x y%"}, {"", ""}, {"state", "&=?#"}};
  const auto parsed = form_parse(form_serialize(pairs));
  ASSERT_EQ(parsed.size(), 3u);
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    EXPECT_EQ(parsed[i].first, pairs[i].first);
    EXPECT_EQ(parsed[i].second, pairs[i].second);
  }
}

TEST(HeaderValue, DecodesAsFirstFormValue) {
  struct Case {
    const char* header;
    const char* want;
  };
  // An unescaped ampersand ends the value, while an equals sign does not split it, so "k=v" comes
  // back whole.
  const Case cases[] = {
      {"a%2Bb.txt", "a+b.txt"},
      {"a+b.txt", "a b.txt"},
      {"%2Fhome%2Fme%2Fproj", "/home/me/proj"},
      {"notes%20(1).md", "notes (1).md"},
      {"dir/a&b.txt", "dir/a"},
      {"dir/a%26b.txt", "dir/a&b.txt"},
      {"k=v", "k=v"},
      {"%E2%82%AC.txt", "\xE2\x82\xAC.txt"},
      {"100%.txt", "100%.txt"},
      {"", ""},
      {"tab\there", "tab\there"},
  };
  for (const auto& c : cases) {
    const auto got = decode_header_value(c.header);
    ASSERT_TRUE(got) << c.header;
    EXPECT_EQ(*got, c.want) << c.header;
  }
}

TEST(HeaderValue, RejectsNonAsciiAndUndecodable) {
  EXPECT_EQ(decode_header_value("caf\xC3\xA9").error(), HeaderValueError::not_visible_ascii);
  EXPECT_EQ(decode_header_value("a\nb").error(), HeaderValueError::not_visible_ascii);
  EXPECT_EQ(decode_header_value("a\x7f").error(), HeaderValueError::not_visible_ascii);
  // These headers are plain ASCII and fail only after decoding; form_parse would put U+FFFD in
  // place of %FF instead.
  EXPECT_EQ(decode_header_value("%FF.txt").error(), HeaderValueError::not_utf8);
  EXPECT_EQ(decode_header_value("%C3").error(), HeaderValueError::not_utf8);
}

}  // namespace
}  // namespace kestrin::util
