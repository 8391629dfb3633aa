#include "core/external_links.h"

#include "url/url.h"

namespace kestrin::core {

std::expected<std::string, std::string> web_link(std::string_view text) {
  auto url = util::Url::parse(text);
  // The parser lower-cases the scheme, so "HTTPS:" passes and "javascript:" or "file:" do not.
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::unexpected(std::string(kOnlyWebLinks));
  return url->href();
}

std::expected<void, std::string> open_external(platform::Shell& shell, std::string_view text) {
  auto link = web_link(text);
  if (!link) return std::unexpected(link.error());
  return shell.open_url(*link);
}

}  // namespace kestrin::core
