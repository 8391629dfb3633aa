#pragma once
// The local runtime as a child process: started beside the host's own executable with the login PATH and the
// gateway address, fed one JSON message per line on its standard input, its output lines passed to the page,
// its token requests answered, its standard error logged, and killed when its session ends. Its pipes and its
// end are watched by the host's I/O loop: no thread per runtime. Its output is not read while the page is
// behind on the runtime's channel.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "io/event_loop.h"

namespace kestrin::local_runtime {

/// The runtime program and its arguments.
struct RuntimeCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // "agent", "serve", "--stdio"
};

/// "kestrin-runtime" in the folder of the host's own executable, or why there is none ("The local runtime is
/// not installed with this build", ...).
[[nodiscard]] std::expected<RuntimeCommand, std::string> locate_runtime();

/// The ASCII serialisation of the origin of `server_url` ("https://host[:port]", "null" for an opaque origin),
/// or "" when it does not parse.
[[nodiscard]] std::string gateway_address(std::string_view server_url);

/// The user's access token, nothing when signed out; may block (it refreshes an expiring token).
using TokenSource = std::function<std::optional<std::string>()>;

/// Runs work that may block (a token refresh) off the I/O loop, on a worker; false when no worker can be had.
using BlockingRunner = std::function<bool(std::function<void()>)>;

/// Shared by the runtimes of one owner: once closed, none of them delivers to its channel any more (the
/// page's shell is going away), though they go on otherwise.
class DeliveryGate {
 public:
  /// Sends `item` unless the gate is closed; whether the channel took it.
  bool send(const core::Channel& channel, const core::Json& item) {
    std::shared_lock guard(lock_);
    return !closed_ && channel.send(item);
  }
  /// The channel's pause_if_full unless the gate is closed (then nothing pauses: the page is going).
  bool pause_if_full(const core::Channel& channel, std::function<void()> on_room) {
    std::shared_lock guard(lock_);
    return !closed_ && channel.pause_if_full(std::move(on_room));
  }
  /// Waits for deliveries under way, then lets no more through.
  void close() {
    std::unique_lock guard(lock_);
    closed_ = true;
  }

 private:
  std::shared_mutex lock_;
  bool closed_ = false;
};

struct RuntimeStart {
  RuntimeCommand command;
  std::string gateway_url;
  std::string login_path;
  core::Channel channel;  // receives every output line but token requests, then {"t":"exit"}
  TokenSource tokens;
  /// Deliveries go on for a moment after a stop: without a gate the channel's sink must outlive the process.
  std::shared_ptr<DeliveryGate> gate;
  /// The loop that reads the runtime's output and writes its input.
  std::weak_ptr<io::EventLoop> loop;
  /// Where token requests are answered; without one they are answered on the loop.
  BlockingRunner run_blocking;
};

/// One running runtime. Dropping it stops it.
class RuntimeProcess {
 public:
  /// Starts the runtime and its I/O; the error is the page's message ("could not start the local runtime: …").
  [[nodiscard]] static std::expected<std::unique_ptr<RuntimeProcess>, std::string> start(RuntimeStart start);
  ~RuntimeProcess();
  RuntimeProcess(const RuntimeProcess&) = delete;
  RuntimeProcess& operator=(const RuntimeProcess&) = delete;

  /// Queues one message (without its line feed) for the runtime's input; false once the input is closed (the
  /// runtime stopped reading, or was stopped). Never waits for the runtime or the loop.
  [[nodiscard]] bool send_line(std::string line);
  /// Kills the runtime and everything it started; the loop reaps it. Its output still reaches the channel up to
  /// its end, followed by the exit message. Never waits for the loop.
  void stop();
  /// The runtime's process id while it has not been stopped (tests look at it).
  [[nodiscard]] pid_t pid() const;

  struct Io;

 private:
  explicit RuntimeProcess(std::shared_ptr<Io> io) : io_(std::move(io)) {}
  std::shared_ptr<Io> io_;
};

}  // namespace kestrin::local_runtime
