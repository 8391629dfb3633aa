#pragma once
// Where the application's page lives: the application scheme serving the packed files, and the ipc scheme of
// raw-body calls.
#include <glib.h>

#include "util/glib_handle.h"

namespace kestrin::gtk {

inline constexpr const char* kAppScheme = "kestrin";
// Raw-body calls are POSTs to this scheme. Custom schemes get no cross-origin preflight, so the page puts its
// request headers into the query string and the shell turns them back into headers.
inline constexpr const char* kIpcScheme = "ipc";
inline constexpr const char* kAppOrigin = "kestrin://localhost";

/// Whether `uri` is on the application origin (the application scheme with host "localhost").
inline bool is_application_uri(const char* uri) {
  if (!uri) return false;
  util::GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  return parsed && g_strcmp0(g_uri_get_scheme(parsed.get()), kAppScheme) == 0 &&
         g_strcmp0(g_uri_get_host(parsed.get()), "localhost") == 0;
}

/// Whether `uri` is an http or https address, the only ones handed to the browser.
inline bool is_web_uri(const char* uri) {
  util::GCharPtr scheme(uri ? g_uri_parse_scheme(uri) : nullptr);
  return scheme && (g_ascii_strcasecmp(scheme.get(), "http") == 0 || g_ascii_strcasecmp(scheme.get(), "https") == 0);
}

}  // namespace kestrin::gtk
