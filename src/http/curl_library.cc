#include "http/curl_library.h"

#include <dlfcn.h>

namespace kestrin::util {
namespace {

// The libcurl ABI whose headers the host is built with (the OpenSSL flavour, Debian's libcurl4).
constexpr const char* kLibcurl = "libcurl.so.4";

[[nodiscard]] std::expected<CurlLibrary, std::string> load() {
  // Never closed: libcurl's global state, and the TLS library's, live as long as the process.
  void* library = ::dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
  if (!library) return std::unexpected(std::string("cannot load libcurl: ") + ::dlerror());
  CurlLibrary api;
  std::string missing;
#define KESTRIN_CURL_RESOLVE(name)                                                  \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(library, "curl_" #name)); \
  if (!api.name && missing.empty()) missing = "curl_" #name;
  KESTRIN_CURL_FUNCTIONS(KESTRIN_CURL_RESOLVE)
#undef KESTRIN_CURL_RESOLVE
  if (!missing.empty()) return std::unexpected("cannot use libcurl: it has no " + missing);
  // The set-up runs once, here, before any other libcurl call in the process can.
  CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return std::unexpected(std::string("cannot initialise libcurl: ") + api.easy_strerror(code));
  return api;
}

}  // namespace

const std::expected<CurlLibrary, std::string>& load_curl() {
  static const std::expected<CurlLibrary, std::string> library = load();
  return library;
}

}  // namespace kestrin::util
