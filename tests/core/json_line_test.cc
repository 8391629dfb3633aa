// The driver's answer lines are written as text in place: byte for byte what the JSON writer would give.
#include <gtest/gtest.h>

#include "headless/json_line.h"
#include "json/json_text.h"

namespace kestrin::headless {
namespace {

using Json = nlohmann::ordered_json;

TEST(JsonLine, WritesValuesAsTheJsonWriterDoes) {
  const Json values[] = {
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
      Json::array(),
      Json::object(),
      Json::binary({1, 2, 3}),
      Json::parse(R"({"b":1,"a":[1,{"z":null,"y":[]}],"c":{"":"x"}})"),
      Json{{"ok", true}, {"bad\xc3", "key"}, {"after", 1}},  // a key that is not UTF-8
      Json{{"list", {1, "two\xff", 3.25}}},
      Json(Json::value_t::discarded),
  };
  for (const auto& value : values) {
    const std::string expected = util::dump_json(value);
    SCOPED_TRACE(expected);
    std::string written = "prefix:";
    append_json(written, value);
    EXPECT_EQ(written, "prefix:" + expected);
  }
}

}  // namespace
}  // namespace kestrin::headless
