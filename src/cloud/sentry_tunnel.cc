/*
 * Forwards error-report envelopes from the page to the reporting service. An envelope arrives
 * base64-encoded; its first line is a JSON header whose DSN gives the destination, which must pass
 * the host, project and key checks before anything is sent. The decoded bytes then go out
 * unchanged as a POST, and the page is answered from the transfer's callbacks.
 */
#include "cloud/sentry_tunnel.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "json/json_depth.h"
#include "url/base64.h"
#include "url/form_urlencoded.h"
#include "url/url.h"
#include "util/logging.h"

namespace kestrin::cloud {
namespace {

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Accepts the domain itself or a subdomain at a label boundary. For the domain example.test,
// a.b.example.test leaves the labels a.b and passes, while notexample.test leaves "not" without a
// dot and fails.
bool is_reporting_host(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  if (host.size() <= domain.size() + 1 || !host.ends_with(domain)) return false;
  std::string_view labels = host.substr(0, host.size() - domain.size());
  if (!labels.ends_with('.')) return false;
  labels.remove_suffix(1);
  // Every label between the dots must be non-empty and made of the allowed characters.
  std::size_t start = 0;
  while (true) {
    std::size_t dot = labels.find('.', start);
    std::string_view label = labels.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || !std::all_of(label.begin(), label.end(), is_label_char)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::string> envelope_target(std::string_view dsn, std::string_view domain) {
  auto url = util::Url::parse(dsn);
  if (!url || !url->has_host() || url->scheme() != "https") return std::nullopt;
  std::string_view host = url->hostname();
  if (!is_reporting_host(host, domain)) return std::nullopt;
  // Leading slashes are dropped and the rest must be digits, so /42 gives project 42 while /42/
  // and /api/42 are refused.
  std::string_view project = url->pathname();
  while (project.starts_with('/')) project.remove_prefix(1);
  if (project.empty() || !std::all_of(project.begin(), project.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::string_view key = url->username();
  if (key.empty()) return std::nullopt;
  // The DSN's port and password are not used: envelopes always go to the host's default HTTPS port.
  return "https://" + std::string(host) + "/api/" + std::string(project) +
         "/envelope/?sentry_key=" + util::form_encode(key);
}

void SentryTunnel::forward(std::string_view body_base64, std::function<void(core::Outcome)> answer) const {
  auto envelope = util::decode_standard(body_base64);
  if (!envelope) return answer(core::reject("invalid envelope encoding"));

  std::string_view header_line(*envelope);
  if (auto newline = header_line.find('\n'); newline != std::string_view::npos)
    header_line = header_line.substr(0, newline);
  auto header = util::parse_json(header_line);
  // A malformed header resolves with status 400, as if the service had answered; undecodable
  // base64 above rejects the call instead.
  if (header.is_discarded() || !header.is_object()) return answer(core::ok(400));
  auto dsn = header.find("dsn");
  if (dsn == header.end() || !dsn->is_string()) return answer(core::ok(400));
  auto target = envelope_target(dsn->get_ref<const std::string&>(), domain_);
  if (!target) return answer(core::ok(400));

  // Moving the envelope ends the use of header_line, which is a view into it; `target` owns its
  // string.
  util::HttpRequest request{
      "POST", std::move(*target), {{"content-type", "application/x-sentry-envelope"}}, std::move(*envelope)};
  // The status is the final answer's, read when the exchange is over; the body is not wanted.
  auto status = std::make_shared<long>(0);
  auto dropped = [answer](const std::string& reason) {
    // The report is dropped: the page has nothing better to do with it than we have.
    log::get("kestrin_desktop_lib::sentry_tunnel")->warn("error report not forwarded: {}", reason);
    answer(core::ok(202));
  };
  util::TransferEvents events;
  events.head = [status](util::TransferId, const util::ResponseHead& head) {
    *status = head.status;
    return util::AfterHead::Continue;
  };
  events.end = [status, answer, dropped](util::TransferEnd end, const std::string& error) {
    if (end == util::TransferEnd::Complete)
      answer(core::ok(*status));
    else
      dropped(end == util::TransferEnd::Failed ? error : std::string("cancelled"));
  };
  // `dropped` remains usable after `events` is moved, since the end callback holds its own copy.
  if (auto started = client_.start(std::move(request), std::move(events)); !started) dropped(started.error());
}

}  // namespace kestrin::cloud
