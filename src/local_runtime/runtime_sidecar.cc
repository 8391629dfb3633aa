#include "local_runtime/runtime_sidecar.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/desktop_config.h"
#include "local_runtime/policy.h"
#include "process/child_process.h"
#include "util/handle.h"
#include "json/json_depth.h"
#include "util/logging.h"
#include "url/url.h"
#include "url/utf8.h"

namespace kestrin::local_runtime {
namespace {

constexpr std::string_view kTarget = "kestrin_desktop_lib::local_runtime::sidecar";
constexpr std::string_view kRuntimeLogTarget = "local-runtime";
constexpr std::size_t kOutputBuffer = 64 * 1024;
constexpr std::size_t kErrorBuffer = 8 * 1024;
constexpr const char* kExitMessage = R"({"t":"exit"})";

util::SysResult<std::pair<util::Fd, util::Fd>> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(util::SysError::last("pipe2"));
  return std::pair{util::Fd(ends[0]), util::Fd(ends[1])};
}

// Splits a byte stream into lines (a carriage return before the line feed dropped). A line longer than the limit
// is dropped whole, without holding more than the limit in memory.
class LineSplitter {
 public:
  /// Calls `line` for each complete line in `bytes`; stops early when it returns false (and returns false).
  template <typename OnLine>
  bool feed(std::string_view bytes, OnLine&& line) {
    while (!bytes.empty()) {
      auto newline = bytes.find('\n');
      auto piece = bytes.substr(0, newline);
      if (!too_long_) {
        // One byte over the limit is allowed for the carriage return that may end the line.
        if (pending_.size() + piece.size() > kMaxLineBytes + 1) {
          too_long_ = true;
          pending_.clear();
          pending_.shrink_to_fit();
        } else if (newline != std::string_view::npos && pending_.empty()) {
          // The common case: the whole line is in this chunk, no copy needed.
          if (!deliver(piece, line)) return false;
          bytes.remove_prefix(newline + 1);
          continue;
        } else {
          pending_.append(piece);
        }
      }
      if (newline == std::string_view::npos) return true;
      bytes.remove_prefix(newline + 1);
      bool keep_going = too_long_ || deliver(pending_, line);
      too_long_ = false;
      pending_.clear();
      if (!keep_going) return false;
    }
    return true;
  }
  /// The last line when the stream ended without a line feed.
  template <typename OnLine>
  bool finish(OnLine&& line) {
    if (too_long_ || pending_.empty()) return true;
    std::string last = std::exchange(pending_, {});
    return deliver(last, line);
  }

 private:
  template <typename OnLine>
  static bool deliver(std::string_view text, OnLine& line) {
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (text.size() > kMaxLineBytes) return true;
    return line(text);
  }
  std::string pending_;
  bool too_long_ = false;
};

}  // namespace

// Everything the runtime's I/O thread, its token answers and its session share.
struct RuntimeProcess::Io : std::enable_shared_from_this<RuntimeProcess::Io> {
  std::mutex lock;                // guards the members up to `child`
  std::deque<std::string> queue;  // lines for the runtime's input, each with its line feed
  std::size_t written_of_front = 0;
  bool input_closed = false;  // nothing more is taken: the writer failed, or every sender is gone
  int senders = 2;            // the session, the output reader, and one per token answer under way
  bool stopped = false;
  util::Child child;
  std::vector<std::string> tokens_given;  // kept out of the log

  util::Fd wake;                           // eventfd: the queue, the senders or the stop changed
  util::Fd input, output, errors, exited;  // used by the I/O thread alone once it runs
  core::Channel channel;
  std::shared_ptr<DeliveryGate> gate;
  TokenSource tokens;

  void deliver(std::string_view line) {
    core::Json item(std::string{line});
    if (gate)
      gate->send(channel, item);
    else
      channel.send(item);
  }
  void notify() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake.get(), &one, sizeof one);
  }
  bool push(std::string line) {
    line.push_back('\n');
    bool was_empty;
    {
      std::scoped_lock guard(lock);
      if (input_closed || stopped) return false;
      was_empty = queue.empty();
      queue.push_back(std::move(line));
    }
    if (was_empty) notify();
    return true;
  }
  void drop_sender() {
    {
      std::scoped_lock guard(lock);
      --senders;
    }
    notify();
  }

  void answer_token_request(nlohmann::json id);
  bool on_output_line(std::string_view line);
  void log_error_line(std::string_view line);
  // The input side: writes what is queued; false when the pipe failed.
  bool write_queued();
  void close_input();
  void run();
};

void RuntimeProcess::Io::answer_token_request(nlohmann::json id) {
  {
    std::scoped_lock guard(lock);
    ++senders;
  }
  auto answer = [io = shared_from_this(), id = std::move(id)] {
    std::optional<std::string> token = io->tokens ? io->tokens() : std::nullopt;
    nlohmann::json message = {{"id", id}, {"t", "host.token"}, {"token", nullptr}};  // members in name order
    if (token) {
      message["token"] = *token;
      std::scoped_lock guard(io->lock);
      if (std::find(io->tokens_given.begin(), io->tokens_given.end(), *token) == io->tokens_given.end())
        io->tokens_given.push_back(*token);
    }
    // A closed input drops the answer: the runtime is gone.
    (void)io->push(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    io->drop_sender();
  };
  // The token may need a refresh over the network: never on the I/O thread, unless no thread can be had.
  try {
    std::thread(answer).detach();
  } catch (const std::system_error&) {
    answer();
  }
}

bool RuntimeProcess::Io::on_output_line(std::string_view line) {
  if (!util::is_valid_utf8(line)) return false;
  // Only what may be a host message is parsed; everything else passes untouched.
  if (line.find("\"host.") != std::string_view::npos) {
    // Read whatever its depth, leaving out what is nested too deep to copy and write back safely.
    auto message = util::parse_json_pruned(line);
    if (message.is_object()) {
      auto type = message.find("t");
      if (type != message.end() && type->is_string() && type->get_ref<const std::string&>() == "host.token-request") {
        auto id = message.find("id");
        // Where the line went deeper than the limit, an "id" that is an array or object may have lost a part:
        // it is no longer the request's own, and the answer carries null instead.
        bool whole = id != message.end() && (id->is_primitive() || util::json_depth_within(line));
        answer_token_request(whole ? std::move(*id) : nlohmann::json(nullptr));
        return true;
      }
    }
  }
  deliver(line);
  return true;
}

void RuntimeProcess::Io::log_error_line(std::string_view line) {
  std::vector<std::string> secrets;
  {
    std::scoped_lock guard(lock);
    secrets = tokens_given;
  }
  if (secrets.empty()) {
    log::get(kRuntimeLogTarget)->info("{}", line);
    return;
  }
  // A runtime that prints the token it was given does not get it into the host's log.
  constexpr std::string_view kHidden = "[token]";
  std::string text(line);
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kHidden.size()))
      text.replace(at, secret.size(), kHidden);
  }
  log::get(kRuntimeLogTarget)->info("{}", text);
}

bool RuntimeProcess::Io::write_queued() {
  for (;;) {
    iovec pieces[64];
    int count = 0;
    {
      std::scoped_lock guard(lock);
      // Only this thread removes entries, and adding at the back keeps references to the others valid.
      for (auto it = queue.begin(); it != queue.end() && count < 64; ++it, ++count) {
        std::size_t skip = count == 0 ? written_of_front : 0;
        pieces[count] = {it->data() + skip, it->size() - skip};
      }
    }
    if (count == 0) return true;
    ssize_t written = ::writev(input.get(), pieces, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
    std::scoped_lock guard(lock);
    auto left = static_cast<std::size_t>(written);
    while (left > 0 && !queue.empty()) {
      std::size_t rest = queue.front().size() - written_of_front;
      if (left < rest) {
        written_of_front += left;
        break;
      }
      left -= rest;
      queue.pop_front();
      written_of_front = 0;
    }
  }
}

void RuntimeProcess::Io::close_input() {
  {
    std::scoped_lock guard(lock);
    input_closed = true;
    queue.clear();
    written_of_front = 0;
  }
  input.reset();
  // A write into the closed pipe left a SIGPIPE pending for this thread (it is blocked here); take it.
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  timespec none{};
  while (::sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
  }
}

void RuntimeProcess::Io::run() {
  // Writing into a pipe the runtime closed must not end the host.
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  std::vector<char> out_buffer(kOutputBuffer), err_buffer(kErrorBuffer);
  LineSplitter out_lines, err_lines;
  bool running = static_cast<bool>(exited);
  auto end_output = [&] {
    output.reset();
    deliver(kExitMessage);
    drop_sender();
  };
  auto on_line = [this](std::string_view line) { return on_output_line(line); };
  auto on_error_line = [this](std::string_view line) {
    if (!util::is_valid_utf8(line)) return false;
    log_error_line(line);
    return true;
  };

  for (;;) {
    bool want_write = false;
    {
      std::unique_lock guard(lock);
      if (stopped) running = false;  // the child is the stop's business now
      if (input && queue.empty() && senders == 0) {
        guard.unlock();
        close_input();
        guard.lock();
      }
      want_write = input && !queue.empty();
    }
    if (!input && !output && !errors && !running) return;

    pollfd watched[5] = {{wake.get(), POLLIN, 0},
                         {input ? input.get() : -1, static_cast<short>(want_write ? POLLOUT : 0), 0},
                         {output ? output.get() : -1, POLLIN, 0},
                         {errors ? errors.get() : -1, POLLIN, 0},
                         {running ? exited.get() : -1, POLLIN, 0}};
    if (::poll(watched, 5, -1) < 0) {
      if (errno == EINTR) continue;
      log::get(kTarget)->error("local runtime: poll: {}", std::strerror(errno));
      return;
    }
    if (watched[0].revents) {
      std::uint64_t count;
      [[maybe_unused]] auto got = ::read(wake.get(), &count, sizeof count);
    }
    if (watched[1].revents & (POLLERR | POLLHUP)) {
      close_input();  // the runtime closed its input
    } else if (watched[1].revents & POLLOUT) {
      if (!write_queued()) close_input();
    }
    if (watched[2].revents) {
      ssize_t got = ::read(output.get(), out_buffer.data(), out_buffer.size());
      if (got > 0) {
        if (!out_lines.feed(std::string_view(out_buffer.data(), static_cast<std::size_t>(got)), on_line)) end_output();
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_lines.finish(on_line);
        end_output();
      }
    }
    if (watched[3].revents) {
      ssize_t got = ::read(errors.get(), err_buffer.data(), err_buffer.size());
      if (got > 0) {
        if (!err_lines.feed(std::string_view(err_buffer.data(), static_cast<std::size_t>(got)), on_error_line))
          errors.reset();
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        err_lines.finish(on_error_line);
        errors.reset();
      }
    }
    if (watched[4].revents) {
      // The runtime ended by itself: reap it now rather than leave a zombie until its session closes.
      std::scoped_lock guard(lock);
      if (!stopped) (void)child.try_wait();
      running = false;
    }
  }
}

std::expected<RuntimeCommand, std::string> locate_runtime() {
  auto program = core::locate_runtime();
  if (!program) return std::unexpected(program.error());
  return RuntimeCommand{*program, {"agent", "serve", "--stdio"}};
}

std::string gateway_address(std::string_view server_url) {
  auto url = util::Url::parse(server_url);
  if (!url) return {};
  return url->origin_ascii();
}

std::expected<std::unique_ptr<RuntimeProcess>, std::string> RuntimeProcess::start(RuntimeStart start) {
  auto fail = [](const util::SysError& error) {
    return std::unexpected(fmt::format("could not start the local runtime: {}", error.description()));
  };
  auto in = make_pipe();
  if (!in) return fail(in.error());
  auto out = make_pipe();
  if (!out) return fail(out.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());
  util::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(util::SysError::last("eventfd"));

  util::ChildSpec spec{
      .argv = {start.command.program.string()},
      .environment = util::environment_with({{"KESTRIN_GATEWAY_URL", start.gateway_url}, {"PATH", start.login_path}}),
      .in = util::ChildStdio::from_fd(in->first.get()),
      .out = util::ChildStdio::from_fd(out->second.get()),
      .err = util::ChildStdio::from_fd(err->second.get()),
      .ending = util::Ending::Tree,
  };
  spec.argv.insert(spec.argv.end(), start.command.arguments.begin(), start.command.arguments.end());
  auto child = util::start_child(spec);
  if (!child) return fail(child.error());

  auto io = std::make_shared<Io>();
  io->wake = std::move(wake);
  io->input = std::move(in->second);
  io->output = std::move(out->first);
  io->errors = std::move(err->first);
  for (int fd : {io->input.get(), io->output.get(), io->errors.get()}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  if (auto exited = child->exit_descriptor()) io->exited = std::move(*exited);
  io->child = std::move(*child);
  io->channel = start.channel;
  io->gate = std::move(start.gate);
  io->tokens = std::move(start.tokens);
  try {
    std::thread([io] { io->run(); }).detach();
  } catch (const std::system_error&) {
    return fail(util::SysError{"pthread_create", EAGAIN});  // the child goes with `io`
  }
  return std::unique_ptr<RuntimeProcess>(new RuntimeProcess(std::move(io)));
}

RuntimeProcess::~RuntimeProcess() { stop(); }

bool RuntimeProcess::send_line(std::string line) { return io_->push(std::move(line)); }

void RuntimeProcess::stop() {
  util::Child ending;
  {
    std::scoped_lock guard(io_->lock);
    if (io_->stopped) return;
    io_->stopped = true;
    --io_->senders;
    ending = std::move(io_->child);
  }
  io_->notify();
  // Ends the runtime's whole tree; a runtime that does not go at once is reaped in the background.
  ending = util::Child();
}

pid_t RuntimeProcess::pid() const {
  std::scoped_lock guard(io_->lock);
  return io_->stopped ? 0 : io_->child.pid();
}

}  // namespace kestrin::local_runtime
