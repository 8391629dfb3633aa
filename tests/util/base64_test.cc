/*
 * Checks the padded standard alphabet and the unpadded URL-safe one, encoding and decoding. A
 * shared table pins exact texts, round trips at growing lengths add inputs the table lacks, and
 * two rejection tables pin which Base64Error a malformed text yields. A decoder returns either
 * bytes or an error, so the rejection tests read error() only after asserting that there is no
 * value.
 */
#include "url/base64.h"

#include <gtest/gtest.h>

namespace kestrin::util {
namespace {

// The URL-safe text drops the padding and writes - and _ for + and /. Bytes fb ff bf split into
// the six-bit values 62, 63, 62, 63, so that row differs in each character.
struct Vector {
  // Zero bytes need a view with an explicit length, since one built from a plain literal stops at
  // the first zero.
  std::string_view bytes;
  std::string_view standard;
  std::string_view url_safe;
};

// RFC 4648 section 10, plus bytes that differ between the alphabets.
constexpr Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {std::string_view("\x00\x00", 2), "AAA=", "AAA"},
};

TEST(Base64, EncodesAndDecodesVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(encode_standard(v.bytes), v.standard);
    EXPECT_EQ(encode_url_safe(v.bytes), v.url_safe);
    EXPECT_EQ(decode_standard(v.standard), v.bytes) << v.standard;
    EXPECT_EQ(decode_url_safe(v.url_safe), v.bytes) << v.url_safe;
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 37 leaves remainder 1 modulo 3, so successive lengths cycle through no padding, two signs and
  // one.
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const auto bytes = std::string_view(all).substr(0, len);
    EXPECT_EQ(decode_standard(encode_standard(bytes)), bytes);
    EXPECT_EQ(decode_url_safe(encode_url_safe(bytes)), bytes);
  }
}

TEST(Base64, StandardRejectsNonCanonical) {
  struct Case {
    std::string_view text;
    Base64Error want;
  };
  // A length that is not a multiple of four is reported before anything else: the nine characters
  // with a newline give invalid_length, while eight with a newline give invalid_character. In
  // "Zm9=" the '9' is 61, binary 111101, and its low two bits belong to no decoded byte, so they
  // must be zero.
  const Case cases[] = {
      {"Zg", Base64Error::invalid_length},  // padding missing
      {"Zg=", Base64Error::invalid_length},         {"Zm9vY", Base64Error::invalid_length},
      {"Zh==", Base64Error::trailing_bits},  // 'h' leaves a set bit
      {"Zm9=", Base64Error::trailing_bits},         {"Z===", Base64Error::invalid_padding},
      {"====", Base64Error::invalid_padding},       {"Zg=a", Base64Error::invalid_padding},
      {"=Zg=", Base64Error::invalid_padding},       {"Zm9v\nYmFy", Base64Error::invalid_length},
      {"Zm9 Zg==", Base64Error::invalid_character}, {"Zm9vYmF\n", Base64Error::invalid_character},
      {"Zm9v-_Zy", Base64Error::invalid_character},  // URL-safe alphabet
  };
  for (const auto& c : cases) {
    const auto got = decode_standard(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.want) << c.text;
  }
}

TEST(Base64, UrlSafeRejectsPaddingAndOtherAlphabet) {
  struct Case {
    std::string_view text;
    Base64Error want;
  };
  // One leftover character carries six bits, too few for a byte, so "Z" fails on its length.
  const Case cases[] = {
      {"Zg==", Base64Error::invalid_padding},   {"Zm8=", Base64Error::invalid_padding},
      {"Z", Base64Error::invalid_length},       {"Zh", Base64Error::trailing_bits},
      {"+/+/", Base64Error::invalid_character}, {"Zm9\n", Base64Error::invalid_character},
  };
  for (const auto& c : cases) {
    const auto got = decode_url_safe(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace kestrin::util
