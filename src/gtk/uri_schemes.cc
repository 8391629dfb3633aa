/*
 * Answers a web context's requests on two custom schemes. An application request is resolved
 * against the packed assets and answered at once, with the file or a 404. An ipc request is taken
 * apart into a command, headers and a body and dispatched to the page bridge, whose outcome may
 * come later and is sent back from the main loop. Both kinds end in one helper that wraps the body
 * in a memory stream and attaches the headers.
 */
#include "gtk/uri_schemes.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <libsoup/soup.h>

#include "core/call_text.h"
#include "gtk/app_origin.h"
#include "gtk/main_loop.h"
#include "json/json_depth.h"
#include "json/json_text.h"
#include "resources/content_security_policy.h"
#include "url/form_urlencoded.h"
#include "util/glib_handle.h"

namespace kestrin::gtk {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

void unref_headers(SoupMessageHeaders* headers) { soup_message_headers_unref(headers); }
using SoupHeadersRef = util::Handle<SoupMessageHeaders*, unref_headers, nullptr>;

// Hands a container's bytes to GLib without copying them; GLib frees the container when done.
template <typename Container>
util::GBytesPtr bytes_taking(Container&& contents) {
  using Owned = std::decay_t<Container>;
  // The container moves to the heap before its address is taken: a short std::string keeps its
  // characters inside the object, so a pointer taken from the argument would not follow the move.
  // After release() the free function deletes it.
  auto owned = std::make_unique<Owned>(std::forward<Container>(contents));
  const void* data = owned->data();
  const gsize size = owned->size();
  return util::GBytesPtr(g_bytes_new_with_free_func(
      data, size, [](gpointer done) { std::unique_ptr<Owned> free(static_cast<Owned*>(done)); }, owned.release()));
}

template <typename Container>
void finish_with(WebKitURISchemeRequest* request, int status, const std::string& content_type, Container&& body,
                 const Headers& headers) {
  const auto size = static_cast<gint64>(body.size());
  auto bytes = bytes_taking(std::forward<Container>(body));
  util::GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  util::GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupHeadersRef soup_headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  // Custom headers replace the response's header set, so the content type goes in there too.
  soup_message_headers_append(soup_headers.get(), "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers)
    soup_message_headers_append(soup_headers.get(), name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers.release());  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

core::Bytes read_stream(GInputStream* stream) {
  core::Bytes out;
  if (!stream) return out;
  std::size_t filled = 0;
  while (true) {
    // Keeps at least 64 KiB of room for each read. The first pass allocates 256 KiB; once 200 KiB
    // are filled only 56 KiB are left, so the buffer doubles to 512 KiB. The unused tail is cut
    // off after the loop.
    if (out.size() - filled < 64 * 1024) out.resize(std::max<std::size_t>(out.size() * 2, 256 * 1024));
    gssize read = g_input_stream_read(stream, out.data() + filled, out.size() - filled, nullptr, nullptr);
    if (read <= 0) break;
    filled += static_cast<std::size_t>(read);
  }
  out.resize(filled);
  return out;
}

}  // namespace

UriSchemes::UriSchemes(WebKitWebContext* context, const resources::AssetBundle& assets, PageBridge& bridge)
    : assets_(assets), content_security_policy_(resources::content_security_policy(assets)), bridge_(bridge) {
  // The callbacks get the bare address of this object, with no destroy notification.
  webkit_web_context_register_uri_scheme(context, kAppScheme, &UriSchemes::on_app_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context, kIpcScheme, &UriSchemes::on_ipc_request, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {kAppScheme, kIpcScheme}) {
    // Secure keeps requests to the scheme from counting as mixed content; CORS-enabled lets
    // cross-origin fetches from the page reach it.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

void UriSchemes::on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<UriSchemes*>(data);
  // Unescaped before it is resolved, so the lookup sees the real characters of a path such as
  // a%20b. A malformed escape or an escaped NUL gives null, which ends as a 404 like an unknown
  // asset.
  util::GCharPtr path(g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr));
  auto resolved = path ? resources::resolve_asset_path(self->assets_, path.get()) : std::nullopt;
  std::optional<std::string> contents;
  if (resolved) contents = resources::read_asset(self->assets_, *resolved);
  if (!contents) {
    finish_with(request, 404, "text/plain", std::string(), {});
    return;
  }
  finish_with(request, 200, std::string(resources::mime_type_for(*resolved)), std::move(*contents),
              {{"Content-Security-Policy", self->content_security_policy_}});
}

void UriSchemes::on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<UriSchemes*>(data);
  // Leading slashes go before unescaping, so an escaped one survives: /a%2Fb becomes a/b, and
  // /%2Fa becomes /a. A path that cannot be unescaped becomes an empty command.
  std::string command = webkit_uri_scheme_request_get_path(request);
  while (command.starts_with('/')) command.erase(0, 1);
  util::GCharPtr unescaped(g_uri_unescape_string(command.c_str(), nullptr));
  command = unescaped ? unescaped.get() : "";

  core::RawBody raw;
  if (auto* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          // Lower-cased so that the content-type lookup below works however the client spelled the
          // name.
          util::GCharPtr lower(g_ascii_strdown(name, -1));
          static_cast<core::RawBody*>(out)->headers.emplace(lower.get(), value);
        },
        &raw);
  }
  // Query parameters are added as headers and replace a request header of the same name. The query
  // stays percent-encoded until form_parse splits it; decoded earlier, the %26 in a=1%262 would
  // look like a separator.
  if (util::GUriPtr uri(g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_QUERY, nullptr));
      uri) {
    if (const char* query = g_uri_get_query(uri.get()))
      for (auto& [name, value] : util::form_parse(query)) raw.headers[name] = value;
  }
  util::GObjectPtr<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
  core::Bytes bytes = read_stream(body.get());

  // Answered on the main thread, whichever thread produced the outcome; the request stays alive until then.
  auto held = std::make_shared<util::GObjectPtr<WebKitURISchemeRequest>>(util::retain(request));
  // The shared pointer lets copies of this callback share one reference to the request.
  auto respond = [held](core::Outcome outcome) {
    post_to_main([held, outcome = std::move(outcome)]() mutable {
      // The page's origin differs from that of the ipc scheme, so without this header it could not
      // read the answer, errors included.
      const Headers cors = {{"Access-Control-Allow-Origin", kAppOrigin}};
      auto* request = held->get();
      if (!outcome)
        finish_with(request, 400, "application/json", util::dump_json(outcome.error().value), cors);
      else if (auto* json = std::get_if<core::Json>(&*outcome))
        finish_with(request, 200, "application/json", util::dump_json(*json), cors);
      else if (auto* text = std::get_if<core::JsonText>(&*outcome))
        finish_with(request, 200, "application/json", std::move(text->text), cors);
      else
        finish_with(request, 200, "application/octet-stream", std::move(std::get<core::Bytes>(*outcome)), cors);
    });
  };
  if (!self->bridge_.ready()) {
    respond(core::reject("the host is not ready"));
    return;
  }
  // A JSON body carries the arguments of an ordinary call; any other body is the raw body of the call.
  auto content_type = raw.headers.find("content-type");
  // A prefix match, so application/json; charset=utf-8 counts as JSON too. A request without a
  // content type is a raw call.
  bool json_body = content_type != raw.headers.end() && content_type->second.starts_with("application/json");
  if (!json_body) {
    raw.body = std::move(bytes);
    self->bridge_.dispatch(command, core::Json::object(), std::move(raw), respond);
    return;
  }
  // An empty JSON body stands for a call without arguments and skips the parser.
  auto [args, repeated] =
      bytes.empty()
          ? core::ParsedCall{core::Json::object(), {}}
          : core::parse_call_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "");
  if (args.is_discarded()) {
    respond(core::reject("invalid bridge message"));
    return;
  }
  self->bridge_.dispatch(command, std::move(args), std::nullopt, respond, repeated);
}

}  // namespace kestrin::gtk
