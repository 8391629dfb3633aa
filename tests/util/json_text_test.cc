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

}  // namespace
}  // namespace kestrin::util
