/*
 * Checks three ways of bounding JSON nesting. json_depth_within judges raw text, even text that is
 * not valid JSON; parse_json discards a document that is too deep as a whole; parse_json_pruned
 * keeps the document and leaves out only the values beyond the limit.
 */
#include "json/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrin::util {
namespace {

TEST(JsonDepth, CountsContainersOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool within;
  };
  // A scalar has depth 0 and each open container adds one, so {"a":[{"b":1}]} needs a limit of 3.
  const Case cases[] = {
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a":[{"b":1}]})", 3, true},
      {R"({"a":[{"b":1}]})", 2, false},
      {R"(["[[[[", "{{{{"])", 1, true},  // brackets inside strings do not count
      {R"(["\"[[[["])", 1, true},        // nor after an escaped quote
      {R"(["\\", [[]]])", 2, false},     // an escaped backslash ends its escape
      {"[][][][]", 1, true},             // siblings do not add up
      {"]]]][[", 2, true},               // stray closers do not lend depth
      {std::string(513, '[') + std::string(513, ']'), kMaxJsonDepth, false},
      {std::string(512, '[') + std::string(512, ']'), kMaxJsonDepth, true},
  };
  for (const auto& c : cases) EXPECT_EQ(json_depth_within(c.text, c.limit), c.within) << c.text.substr(0, 40);
}

TEST(JsonDepth, ParsesOnlyWithinTheLimit) {
  EXPECT_EQ(parse_json(R"({"a":[1,2]})"), nlohmann::ordered_json::parse(R"({"a":[1,2]})"));
  // The brackets balance, so depth alone is the reason for the refusal.
  EXPECT_TRUE(parse_json(std::string(100'000, '[') + std::string(100'000, ']')).is_discarded());
  EXPECT_TRUE(parse_json("{").is_discarded());
  using namespace std::string_view_literals;
  EXPECT_TRUE(parse_json("{}\0{\"extra\":1}"sv).is_discarded()) << "text after a NUL is not ignored";
  EXPECT_EQ(parse_json(R"(["\u0000"])")[0], std::string(1, '\0'));
}

TEST(JsonDepth, PrunedParseLeavesOutWhatIsTooDeep) {
  struct Case {
    std::string text;
    std::size_t limit;
    nlohmann::json expected;
  };
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // With limit 2, the object inside "a" would be the third level, so the array stays but is empty.
  // With limit 1 the array is too deep as well and takes its member name with it.
  const Case cases[] = {
      {R"({"a":[{"b":1}],"c":2})", 3, {{"a", {{{"b", 1}}}}, {"c", 2}}},
      {R"({"a":[{"b":1}],"c":2})", 2, {{"a", nlohmann::json::array()}, {"c", 2}}},  // the element goes
      {R"({"a":[{"b":1}],"c":2})", 1, {{"c", 2}}},                                  // and so does the member
      {R"([1,[[2]],[3,4],5])", 1, {1, 5}},
      {R"([1,[[2]],3])", 2, {1, nlohmann::json::array(), 3}},
      {R"({"t":"x","id":)" + deep + R"(,"n":[1]})", 1, {{"t", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(parse_json_pruned(c.text, c.limit), c.expected);
  }
  // The two checks together fix the depth at exactly kMaxJsonDepth, so pruning cuts neither too
  // much nor too little.
  auto cut = parse_json_pruned(deep).dump();
  EXPECT_TRUE(json_depth_within(cut, kMaxJsonDepth));
  EXPECT_FALSE(json_depth_within(cut, kMaxJsonDepth - 1));
  EXPECT_TRUE(parse_json_pruned("{").is_discarded());
  using namespace std::string_view_literals;
  EXPECT_TRUE(parse_json_pruned("{}\0{}"sv).is_discarded());
}

}  // namespace
}  // namespace kestrin::util
