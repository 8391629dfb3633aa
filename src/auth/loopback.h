#pragma once
// A minimal HTTP/1.1 receiver on 127.0.0.1 for the browser's redirect at the end of an OAuth authorization,
// answered with a short result page. The listener and its connections are served on the host's I/O loop.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "io/event_loop.h"
#include "url/url.h"
#include "util/cancel.h"
#include "util/handle.h"

namespace kestrin::auth {

struct LoopbackListener {
  util::Fd socket;
  std::uint16_t port = 0;
  std::string redirect_uri;  // "http://127.0.0.1:" + port + "/callback"
};

/// A listening TCP socket on 127.0.0.1 with a port chosen by the system; the error is the system's text.
[[nodiscard]] std::expected<LoopbackListener, std::string> bind_loopback();

/// The parameters of a sign-in redirect; the last occurrence of each counts.
struct SignInCallback {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

/// The address of a request head that is a GET of "/callback", read as served on 127.0.0.1; nothing for any
/// other request (another method or path, or a target that is no URL). The receiver answers the others 404.
std::optional<util::Url> callback_request_url(std::string_view request);

/// The parameters in a sign-in redirect's query.
SignInCallback sign_in_callback(const util::Url& redirect);

/// Why a receiver stopped without a redirect.
enum class ReceiveEnd { DeadlinePassed, Cancelled };

struct ReceiveLimits {
  /// When the receiver gives up, including a connection it is reading.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  /// Ends the receiver at once when triggered; may be null. It must outlive the receiver.
  const util::CancelToken* cancel = nullptr;
  /// How long a connection may take to send its whole request head.
  std::chrono::milliseconds head_timeout{10'000};
};

/// Serves connections (many at once) on the loop until a GET of "/callback" arrives; answers it with the
/// sign-in success page (a code and no error) or failure page, and returns its parameters. The calling thread
/// waits; a loop that stops meanwhile ends the wait as Cancelled.
[[nodiscard]] std::expected<SignInCallback, ReceiveEnd> receive_sign_in(io::EventLoop& loop,
                                                                        const LoopbackListener& listener,
                                                                        const ReceiveLimits& limits);

/// Serves connections on the loop until a GET of "/callback" arrives; answers it with the connection page
/// ("status=error" selects the failure text) and gives `done` its query as the URL parser serialises it ("" without
/// one). No thread waits: the loop owns the listener (closed when the receiver ends) and calls `done` once, on its
/// thread, unless it stops first (then `done` is only let go).
void serve_oauth_return(io::EventLoop& loop, LoopbackListener listener, const ReceiveLimits& limits,
                        std::function<void(std::expected<std::string, ReceiveEnd>)> done);

/// The result page with its title and message filled in.
std::string result_page(std::string_view title, std::string_view message);

}  // namespace kestrin::auth
