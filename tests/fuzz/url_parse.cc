// The URL parser: any input parses or fails without a fault, a parsed URL's serialisation is ASCII and parses
// again to the same URL (also relative to a base, and after a query is appended), and common addresses, which
// skip the full parser, come out as the full parser makes them.
#include <algorithm>

#include "fuzz_check.h"
#include "url/url.h"

using kestrin::util::Url;

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Serialising and parsing again is the identity, component by component.
void check_round_trip(const Url& url) {
  FUZZ_CHECK(is_ascii(url.href()));
  auto again = Url::parse(url.href());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == url.href());
  FUZZ_CHECK(again->protocol() == url.protocol());
  FUZZ_CHECK(again->username() == url.username());
  FUZZ_CHECK(again->password() == url.password());
  FUZZ_CHECK(again->host() == url.host());
  FUZZ_CHECK(again->port_number() == url.port_number());
  FUZZ_CHECK(again->pathname() == url.pathname());
  FUZZ_CHECK(again->query() == url.query());
  FUZZ_CHECK(again->fragment() == url.fragment());
  FUZZ_CHECK(again->host_kind() == url.host_kind());
  FUZZ_CHECK(again->has_opaque_path() == url.has_opaque_path());
  FUZZ_CHECK(url.same_origin(*again) == (url.origin_ascii() != "null"));
}

// A leading space, which parsing strips, sends any input through the full parser: both must agree.
void check_same_as_full_parser(const std::string& input, const Url* base) {
  const auto url = Url::parse(input, base);
  const auto full = Url::parse(" " + input, base);
  FUZZ_CHECK(url.has_value() == full.has_value());
  if (!url) {
    FUZZ_CHECK(url.error().kind == full.error().kind);
    return;
  }
  FUZZ_CHECK(url->href() == full->href());
  FUZZ_CHECK(url->username() == full->username());
  FUZZ_CHECK(url->password() == full->password());
  FUZZ_CHECK(url->host() == full->host());
  FUZZ_CHECK(url->hostname() == full->hostname());
  FUZZ_CHECK(url->port_number() == full->port_number());
  FUZZ_CHECK(url->pathname() == full->pathname());
  FUZZ_CHECK(url->query() == full->query());
  FUZZ_CHECK(url->fragment() == full->fragment());
  FUZZ_CHECK(url->host_kind() == full->host_kind());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool relative = input.ConsumeBool();
  const std::string appended = input.ConsumeRandomLengthString(64);
  const std::string first = input.ConsumeRandomLengthString();
  const std::string second = input.ConsumeRemainingBytesAsString();

  check_same_as_full_parser(first, nullptr);
  auto url = Url::parse(first);
  if (!url) return 0;
  check_round_trip(*url);
  check_round_trip(url->with_query_appended(appended));
  if (relative) {
    check_same_as_full_parser(second, &*url);
    if (auto resolved = Url::parse(second, &*url)) check_round_trip(*resolved);
  }
  return 0;
}
