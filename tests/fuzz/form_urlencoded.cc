// Form encoding: the pairs parsed from any text are valid UTF-8, serialise to text that parses to the same
// pairs, and appended to a URL's query they follow its existing pairs.
#include <vector>

#include "fuzz_check.h"
#include "url/form_urlencoded.h"
#include "url/utf8.h"

namespace util = kestrin::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pairs = util::form_parse(kestrin::fuzz::as_text(data, size));
  std::vector<util::FormPairView> views;
  for (const auto& [name, value] : pairs) {
    FUZZ_CHECK(util::is_valid_utf8(name) && util::is_valid_utf8(value));
    views.emplace_back(name, value);
  }
  FUZZ_CHECK(util::form_parse(util::form_serialize(views)) == pairs);

  static const auto base = util::Url::parse("https://example.com/p?kept=1#frag");
  const auto url = util::append_query_pairs(*base, views);
  FUZZ_CHECK(url.fragment() == "frag");
  auto in_query = util::form_parse(url.query().value_or(""));
  FUZZ_CHECK(!in_query.empty() && in_query.front() == util::FormPair("kept", "1"));
  in_query.erase(in_query.begin());
  // Pairs with an empty name and value serialise as "=" and come back; the rest come back as they were.
  FUZZ_CHECK(in_query == pairs);
  auto reparsed = util::Url::parse(url.href());
  FUZZ_CHECK(reparsed && reparsed->href() == url.href());
  return 0;
}
