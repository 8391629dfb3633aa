// The sign-in receiver's request head: whatever a local client sends, only a GET of "/callback" is taken, its
// address serialises to itself, and the parameters read from its query are valid UTF-8.
#include "auth/loopback.h"
#include "fuzz_check.h"
#include "url/utf8.h"

namespace util = kestrin::util;

namespace {
void check_text(const std::optional<std::string>& value) { FUZZ_CHECK(!value || util::is_valid_utf8(*value)); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request = kestrin::fuzz::as_text(data, size);
  // The receiver answers a request that is not valid UTF-8 without reading it.
  if (!util::is_valid_utf8(request)) return 0;
  auto url = kestrin::auth::callback_request_url(request);
  if (!url) return 0;
  FUZZ_CHECK(request.starts_with("GET "));
  FUZZ_CHECK(url->pathname() == "/callback");
  auto again = util::Url::parse(url->href());
  FUZZ_CHECK(again && again->href() == url->href());
  auto callback = kestrin::auth::sign_in_callback(*url);
  check_text(callback.code);
  check_text(callback.state);
  check_text(callback.error);
  check_text(callback.error_description);
  return 0;
}
