#include "json/json_text.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "url/utf8.h"

namespace kestrin::util {
namespace {

std::string written(std::string_view bytes) {
  std::string out = "prefix";
  append_json_string(out, bytes);
  return out.substr(6);
}

// The text must be what the document writer gives for the same (lossily converted) string.
std::string through_document(std::string_view bytes) { return nlohmann::json(utf8_lossy(bytes)).dump(); }

TEST(JsonText, StringsAreWrittenAsTheDocumentWritesThem) {
  for (int byte = 0; byte < 0x80; ++byte) {
    const std::string text = "a" + std::string(1, static_cast<char>(byte)) + "z";
    EXPECT_EQ(written(text), through_document(text)) << "byte " << byte;
  }
  for (std::string_view text : {"", "caf\xc3\xa9 \xf0\x9f\x98\x80", "bad\xff", "cut\xe2\x82", "\xc0\xaf slash",
                                "\xed\xa0\x80 surrogate", "mixed \"\xff\"\n"})
    EXPECT_EQ(written(text), through_document(text)) << text;
}

// Values written in place are byte for byte what the document writer gives.
TEST(JsonValue, IsWrittenInPlaceAsTheDocumentWriterWritesIt) {
  const nlohmann::ordered_json values[] = {
      nullptr,
      true,
      false,
      0,
      -9223372036854775807LL - 1,
      18446744073709551615ULL,
      2.5,
      1e300,
      -0.0,
      "",
      "plain",
      "quote\" back\\ slash / \b\f\n\r\t \x01\x1f \x7f é 😀",
      "bad \xff byte",  // not UTF-8: replaced as the writer replaces it
      "cut \xe2\x82",
      nlohmann::ordered_json::array(),
      nlohmann::ordered_json::object(),
      nlohmann::ordered_json::binary({1, 2, 3}),
      nlohmann::ordered_json::parse(R"({"b":1,"a":[1,{"z":null,"y":[]}],"c":{"":"x"}})"),
      nlohmann::ordered_json{{"ok", true}, {"bad\xc3", "key"}, {"after", 1}},  // a key that is not UTF-8
      nlohmann::ordered_json{{"list", {1, "two\xff", 3.25}}},
      nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded),
  };
  for (const auto& value : values) {
    const std::string expected = dump_json(value);
    SCOPED_TRACE(expected);
    std::string written = "prefix:";
    append_json(written, value);
    EXPECT_EQ(written, "prefix:" + expected);
  }
}

}  // namespace
}  // namespace kestrin::util
