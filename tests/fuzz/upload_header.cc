// The raw upload's header values (root and path of the file): decoding never faults, yields valid UTF-8, and
// a decoded value form-encoded again decodes to itself.
#include "fuzz_check.h"
#include "url/form_urlencoded.h"
#include "url/utf8.h"

namespace util = kestrin::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = util::decode_header_value(kestrin::fuzz::as_text(data, size));
  if (!decoded) return 0;
  FUZZ_CHECK(util::is_valid_utf8(*decoded));
  auto again = util::decode_header_value(util::form_encode(*decoded));
  FUZZ_CHECK(again.has_value() && *again == *decoded);
  return 0;
}
