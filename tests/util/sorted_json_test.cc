/*
 * Holds SortedJson, which rewrites JSON text compactly with members in name order, to the bytes
 * that nlohmann's parse and dump give. One table lists texts it must accept, another texts it must
 * decline, and a seeded generator then compares both writers on 3000 random documents.
 */
#include "json/sorted_json.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrin::util {
namespace {

// What the general path writes: the parsed document, members in name order, compact.
std::string through_document(const std::string& text) {
  // nlohmann::json keeps members in a map ordered by name, which is where the sorting comes from:
  // "Z", "e", "z", then "é" by bytes. Parsing throws on malformed text, so only valid texts belong
  // here.
  return nlohmann::json::parse(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(SortedJson, WritesWhatTheDocumentWrites) {
  const std::vector<std::string> texts = {
      R"({"t":"msg","a":1})",
      R"( { "b" : [ 1 , -2 , true , false , null , { } , [ ] ] , "a" : "x" } )",
      "{\"z\":{\"y\":{\"x\":[{\"b\":0,\"a\":\"\"}]}},\"Z\":1,\"\xC3\xA9\":2,\"e\":3}",
      R"({"s":"quote \" backslash \\ slash \/ controls \b\f\n\r\t \u0001 \u001f"})",
      R"({"s":"\u00e9\u20ac\ud83d\ude00 \u0041 \u007f"})",
      "{\"raw\":\"\xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"}",
      R"({"n":123456789012345678,"m":-123456789012345678,"z":0})",
      R"(["top", "level", "array"])",
      R"("just a string")",
      "\t\r\n{}\n",
  };
  for (const auto& text : texts) {
    auto quick = SortedJson::from(text, 64);
    ASSERT_TRUE(quick) << text;
    EXPECT_EQ(quick->text(), through_document(text)) << text;
  }
}

TEST(SortedJson, DeclinesWhatItDoesNotCover) {
  // Some of these are valid JSON, such as [1.5] or a repeated name, so an empty result means "not
  // covered" and not "malformed". Integers of 18 digits are accepted above, while the 19 digits
  // here are declined.
  const std::vector<std::string> texts = {
      "",
      "{",
      "{}}",
      "[1,]",
      R"({"a":1,})",
      R"({"a" 1})",
      "{'a':1}",
      "tru",
      "nul",
      "[01]",
      "[-]",
      "[-0]",
      "[1.5]",
      "[1e3]",
      "[1E3]",
      "[1234567890123456789]",  // numbers written back differently
      R"({"a":1,"a":2})",
      R"({"\u0061":1})",  // repeated or escaped member names
      "[\"\x01\"]",
      R"(["\x"])",
      R"(["\u12"])",
      R"(["\ud800"])",
      R"(["\udc00"])",
      R"(["\ud800\u0041"])",
      "[\"\xC3\"]",
      "[\"\xED\xA0\x80\"]",
      "[\"\xC0\xAF\"]",  // ill-formed UTF-8
      "[[[[[1]]]]]",     // deeper than the limit below
      R"({"a":1} x)",
  };
  for (const auto& text : texts) EXPECT_FALSE(SortedJson::from(text, 4)) << text;
  // Four levels pass at limit 4, so the five-level text above is declined for its depth alone.
  EXPECT_TRUE(SortedJson::from("[[[[1]]]]", 4));
}

TEST(SortedJson, TopLevelStringsAreDecoded) {
  auto quick = SortedJson::from(R"({"t":"host\u002etoken","n":1,"m":"x"})", 8);
  ASSERT_TRUE(quick);
  EXPECT_TRUE(quick->is_object());
  EXPECT_EQ(quick->top_level_string("t"), "host.token");
  EXPECT_EQ(quick->top_level_string("m"), "x");
  // A member that is not a string gives the same answer as one that is absent.
  EXPECT_EQ(quick->top_level_string("n"), std::nullopt);
  EXPECT_EQ(quick->top_level_string("absent"), std::nullopt);
  EXPECT_FALSE(SortedJson::from("[1]", 8)->is_object());
}

// Random documents of the covered kinds, written with random member order and spacing, against the document.
TEST(SortedJson, AgreesWithTheDocumentOnRandomMessages) {
  // The fixed seed yields the same documents on every run, so a failing round can be repeated.
  std::mt19937 random(20261215);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::vector<std::string> pieces = {"a",  "b",  "t",    "é",    "€",    "😀", "\"", "\\", "/",
                                           "\n", "\t", "\x01", "\x1f", "\x7f", " ",  "Z",  "0",  ""};
  // Member names take no piece that must be escaped (the first six pieces are the plain ones).
  auto random_string = [&](bool name) {
    std::string s;
    for (int i = pick(6); i > 0; --i)
      s += pieces[static_cast<std::size_t>(pick(name ? 6 : static_cast<int>(pieces.size())))];
    return s;
  };
  std::function<nlohmann::ordered_json(int)> value = [&](int depth) -> nlohmann::ordered_json {
    // Beyond depth 3 only the four scalar kinds are drawn, which ends the recursion and keeps
    // nesting far below the limit of 64 used later.
    switch (depth > 3 ? pick(4) : pick(6)) {
      case 0: return random_string(false);
      case 1: return static_cast<std::int64_t>(random() % 2000000) - 1000000;
      case 2: return pick(2) == 0;
      case 3: return nullptr;
      case 4: {
        auto array = nlohmann::ordered_json::array();
        for (int i = pick(4); i > 0; --i) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        auto object = nlohmann::ordered_json::object();
        // A name drawn twice overwrites its member, so the text never holds the repeated names
        // that SortedJson declines.
        for (int i = pick(5); i > 0; --i) object[random_string(true)] = value(depth + 1);
        return object;
      }
    }
  };
  // Escapes the writer never produces, in string values (member names with escapes are declined), and spacing.
  auto respell = [&](const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Strings are consumed whole further down, so a comma or colon seen here is punctuation and
      // can take spaces around it.
      if (text[i] != '"') {
        if ((text[i] == ',' || text[i] == ':') && pick(3) == 0)
          out += std::string(" ") + text[i] + "\n";
        else
          out += text[i];
        continue;
      }
      // Finds the closing quote. A backslash skips two characters, so an escaped quote does not
      // end the string.
      std::size_t close = i + 1;
      while (text[close] != '"') close += text[close] == '\\' ? 2 : 1;
      // Looking one character ahead is enough because dump writes no space between a name and its
      // colon.
      const bool is_name = close + 1 < text.size() && text[close + 1] == ':';
      out += '"';
      for (std::size_t j = i + 1; j < close; ++j) {
        if (text[j] == '\\') {
          out += text.substr(j, 2);
          ++j;
        } else if (!is_name && text[j] == '/' && pick(2)) {
          out += "\\/";
        } else if (!is_name && text[j] == 'a' && pick(2)) {
          out += "\\u0061";
        } else {
          out += text[j];
        }
      }
      out += '"';
      i = close;
    }
    return out;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text = respell(value(0).dump());
    auto quick = SortedJson::from(text, 64);
    ASSERT_TRUE(quick) << text;
    ASSERT_EQ(quick->text(), through_document(text)) << text;
  }
}

}  // namespace
}  // namespace kestrin::util
