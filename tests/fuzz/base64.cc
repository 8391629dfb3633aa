// Base64 in both forms: decoding accepts only the canonical encoding, so whatever decodes encodes back to the
// same text, and whatever is encoded decodes back to the same bytes.
#include "url/base64.h"
#include "fuzz_check.h"

namespace util = kestrin::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kestrin::fuzz::as_text(data, size);

  if (auto bytes = util::decode_standard(text)) FUZZ_CHECK(util::encode_standard(*bytes) == text);
  if (auto bytes = util::decode_url_safe(text)) FUZZ_CHECK(util::encode_url_safe(*bytes) == text);

  auto standard = util::decode_standard(util::encode_standard(text));
  FUZZ_CHECK(standard.has_value() && *standard == text);
  auto url_safe = util::decode_url_safe(util::encode_url_safe(text));
  FUZZ_CHECK(url_safe.has_value() && *url_safe == text);
  return 0;
}
