#pragma once
// libcurl, loaded by the first HTTP request instead of with the program. Linked the usual way, libcurl and the
// libraries it links (OpenSSL's TLS, GnuTLS and p11-kit through RTMP, LDAP, SSH, SASL, Kerberos) would be
// mapped, relocated and constructed at every start: about 3 MiB of memory and some milliseconds in a window
// that may not send a request for a while.
//
//   auto& loaded = util::load_curl();                  // from any thread; the first call loads and sets up
//   if (!loaded) return std::unexpected(loaded.error());
//   CURL* easy = util::curl().easy_init();
#include <expected>
#include <string>

#include <curl/curl.h>

namespace kestrin::util {

// The libcurl functions the host calls, named without their "curl_" prefix.
// clang-format off
#define KESTRIN_CURL_FUNCTIONS(X)                                                                             \
  X(global_init)                                                                                              \
  X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_pause) X(easy_strerror)                  \
  X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_poll)    \
  X(multi_wakeup) X(multi_info_read) X(multi_strerror)                                                        \
  X(slist_append) X(slist_free_all)                                                                           \
  X(url) X(url_cleanup) X(url_set) X(url_get) X(free)
// clang-format on

/// libcurl's entry points: `curl().easy_init()` calls curl_easy_init().
struct CurlLibrary {
#define KESTRIN_CURL_ENTRY(name) decltype(&::curl_##name) name = nullptr;
  KESTRIN_CURL_FUNCTIONS(KESTRIN_CURL_ENTRY)
#undef KESTRIN_CURL_ENTRY
};

/// libcurl, loaded and set up (curl_global_init) by the first call, whichever thread makes it; later calls
/// return the same. The error says why it cannot be used (not installed, lacking a function, set-up failed).
[[nodiscard]] const std::expected<CurlLibrary, std::string>& load_curl();

/// The loaded library, once load_curl() has succeeded.
inline const CurlLibrary& curl() { return *load_curl(); }

}  // namespace kestrin::util
