#include "local_runtime/runtime_sidecar.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/desktop_config.h"
#include "json/json_depth.h"
#include "local_runtime/policy.h"
#include "process/child_process.h"
#include "url/url.h"
#include "url/utf8.h"
#include "util/handle.h"
#include "util/logging.h"
#include "util/sys_error.h"

namespace kestrin::local_runtime {
namespace {

constexpr std::string_view kTarget = "kestrin_desktop_lib::local_runtime::sidecar";
constexpr std::string_view kRuntimeLogTarget = "local-runtime";
constexpr std::size_t kOutputBuffer = 64 * 1024;
constexpr std::size_t kErrorBuffer = 8 * 1024;
constexpr const char* kExitMessage = R"({"t":"exit"})";

[[nodiscard]] util::SysResult<std::pair<util::Fd, util::Fd>> make_pipe() {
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

// Everything the runtime's I/O on the loop, its token answers and its session share. The loop's registrations
// hold the Io until its I/O has ended; the session holds it through the RuntimeProcess.
struct RuntimeProcess::Io : std::enable_shared_from_this<RuntimeProcess::Io> {
  std::mutex lock;                // guards the members up to `child`
  std::deque<std::string> queue;  // lines for the runtime's input, each with its line feed
  std::size_t written_of_front = 0;
  bool input_closed = false;  // nothing more is taken: the writer failed, or every sender is gone
  int senders = 2;            // the session, the output reader, and one per token answer under way
  bool stopped = false;
  util::Child child;
  std::vector<std::string> tokens_given;  // kept out of the log

  std::weak_ptr<io::EventLoop> loop;
  core::Channel channel;
  std::shared_ptr<DeliveryGate> gate;
  TokenSource tokens;
  BlockingRunner run_blocking;

  // The loop thread's alone once the I/O is on the loop.
  util::Fd input, output, errors;
  io::EventLoop::Watch input_watch, output_watch, errors_watch, exit_watch;
  LineSplitter out_lines, err_lines;
  bool writing = false;  // the input's watch waits for room in the pipe
  bool running = false;  // the child has not been seen to end
  bool paused = false;   // the page is behind on the channel: the output is not read meanwhile

  [[nodiscard]] util::SysResult<void> begin(io::EventLoop& on);
  /// Sends a line to the page; pauses the output when the page is behind on the channel.
  void deliver(std::string_view line) {
    core::Json item(std::string{line});
    if (gate ? gate->send(channel, item) : channel.send(item)) pause_if_full();
  }
  /// Asks the loop to look at the queue, the senders and the stop again.
  void notify() {
    if (auto on = loop.lock()) on->post([io = shared_from_this()] { io->update(); });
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

  void pause_if_full();
  // Reads the output as it comes.
  [[nodiscard]] util::SysResult<void> watch_output(io::EventLoop& on);
  void answer_token_request(nlohmann::json id);
  bool on_output_line(std::string_view line);
  void log_error_line(std::string_view line);
  void on_output();
  void on_errors();
  void end_output();
  // The input side: writes what is queued; false when the pipe failed.
  bool write_queued();
  void close_input();
  // Brings the input's watch in line with the queue, and lets the registrations go once everything ended.
  void update();
  void release_loop();
};

util::SysResult<void> RuntimeProcess::Io::begin(io::EventLoop& on) {
  loop = on.weak_from_this();
  auto self = shared_from_this();
  // The input is watched for no event at first: a runtime that closes its input still shows as an error.
  auto in = on.watch(input.get(), 0, [self](std::uint32_t events) {
    if (events & (EPOLLERR | EPOLLHUP))
      self->close_input();  // the runtime closed its input
    else if ((events & EPOLLOUT) && !self->write_queued())
      self->close_input();
    self->update();
  });
  if (!in) return std::unexpected(in.error());
  input_watch = std::move(*in);
  if (auto out = watch_output(on); !out) return out;
  auto err = on.watch(errors.get(), EPOLLIN, [self](std::uint32_t) { self->on_errors(); });
  if (!err) return std::unexpected(err.error());
  errors_watch = std::move(*err);
  // The runtime that ends by itself is reaped at once rather than left a zombie until its session closes.
  running = true;
  if (auto exit = on.watch_exit(child, [self](util::ExitStatus) {
        self->running = false;
        self->update();
      })) {
    exit_watch = std::move(*exit);
  } else {
    running = false;  // without a pidfd the child's handle reaps it when the session ends
  }
  update();  // lines queued before the I/O was on the loop
  return {};
}

util::SysResult<void> RuntimeProcess::Io::watch_output(io::EventLoop& on) {
  auto out = on.watch(output.get(), EPOLLIN, [self = shared_from_this()](std::uint32_t) { self->on_output(); });
  if (!out) return std::unexpected(out.error());
  output_watch = std::move(*out);
  return {};
}

void RuntimeProcess::Io::pause_if_full() {
  if (paused || !output) return;
  // Runs where the shell learns of the page's progress: it only hands the resumption to the loop. It holds the
  // Io, so that what the runtime printed still reaches the page, its exit message last, when the session ended
  // meanwhile.
  auto on_room = [on = loop, io = shared_from_this()] {
    auto running_loop = on.lock();
    if (!running_loop) return;
    running_loop->post([io, weak_loop = on] {
      auto resumed_on = weak_loop.lock();
      if (!io->paused || !resumed_on) return;
      io->paused = false;
      if (io->output && !io->watch_output(*resumed_on)) io->end_output();
    });
  };
  const bool full = gate ? gate->pause_if_full(channel, std::move(on_room)) : channel.pause_if_full(std::move(on_room));
  if (!full) return;
  // Unregistered rather than watched for nothing: a pipe whose writer has gone reports a hang-up either way.
  paused = true;
  output_watch.reset();
}

void RuntimeProcess::Io::answer_token_request(nlohmann::json id) {
  {
    std::scoped_lock guard(lock);
    ++senders;
  }
  // The answer counts as a sender until it has run or was let go unrun.
  struct Sender {
    std::shared_ptr<Io> io;
    ~Sender() {
      if (io) io->drop_sender();
    }
  };
  auto sender = std::make_shared<Sender>();
  sender->io = shared_from_this();
  auto answer = [sender = std::move(sender), id = std::move(id)] {
    auto& io = sender->io;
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
  };
  // The token may need a refresh over the network: never on the loop, unless no worker can be had.
  if (!tokens || !run_blocking || !run_blocking(answer)) answer();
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
  input_watch.reset();
  input.reset();
  writing = false;
  // A write into the closed pipe left a SIGPIPE pending for the loop thread (which blocks every signal); take it.
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  timespec none{};
  while (::sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
  }
}

void RuntimeProcess::Io::on_output() {
  // One read a turn: the loop serves every other descriptor between two.
  char buffer[kOutputBuffer];
  const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
  auto on_line = [this](std::string_view line) { return on_output_line(line); };
  if (got > 0) {
    if (!out_lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)), on_line)) end_output();
  } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
    out_lines.finish(on_line);
    end_output();
  }
  update();
}

void RuntimeProcess::Io::end_output() {
  output_watch.reset();
  output.reset();
  deliver(kExitMessage);
  drop_sender();
}

void RuntimeProcess::Io::on_errors() {
  char buffer[kErrorBuffer];
  const ssize_t got = ::read(errors.get(), buffer, sizeof buffer);
  auto on_line = [this](std::string_view line) {
    if (!util::is_valid_utf8(line)) return false;
    log_error_line(line);
    return true;
  };
  bool ended = false;
  if (got > 0)
    ended = !err_lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)), on_line);
  else if (got == 0 || (errno != EAGAIN && errno != EINTR))
    ended = (err_lines.finish(on_line), true);
  if (ended) {
    errors_watch.reset();
    errors.reset();
  }
  update();
}

void RuntimeProcess::Io::update() {
  bool close = false, want_write = false;
  {
    std::scoped_lock guard(lock);
    close = input && queue.empty() && senders == 0;
    want_write = input && !queue.empty();
  }
  if (close) close_input();
  if (want_write && !writing) {
    // Most lines fit in the pipe at once; only what does not waits for room.
    if (!write_queued()) {
      close_input();
    } else {
      std::scoped_lock guard(lock);
      want_write = !queue.empty();
    }
    if (want_write && input_watch.set_events(EPOLLOUT)) writing = true;
  } else if (!want_write && writing) {
    if (input_watch.set_events(0)) writing = false;
  }
  // Everything has ended: the registrations let the Io go.
  if (!input && !output && !errors && !running) release_loop();
}

void RuntimeProcess::Io::release_loop() {
  input_watch.reset();
  output_watch.reset();
  errors_watch.reset();
  exit_watch.reset();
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
  auto loop = start.loop.lock();
  if (!loop) return fail(util::SysError{"epoll_ctl", ESHUTDOWN});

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
  io->input = std::move(in->second);
  io->output = std::move(out->first);
  io->errors = std::move(err->first);
  for (int fd : {io->input.get(), io->output.get(), io->errors.get()}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  io->child = std::move(*child);
  io->channel = start.channel;
  io->gate = std::move(start.gate);
  io->tokens = std::move(start.tokens);
  io->run_blocking = std::move(start.run_blocking);
  // Registered on the loop thread, so that no callback runs before the Io is complete.
  util::SysResult<void> begun;
  loop->run_and_wait([&] {
    begun = io->begin(*loop);
    if (!begun) io->release_loop();  // what was registered holds the Io: let it go, and the child with it
  });
  if (!begun) return fail(begun.error());
  return std::unique_ptr<RuntimeProcess>(new RuntimeProcess(std::move(io)));
}

RuntimeProcess::~RuntimeProcess() { stop(); }

bool RuntimeProcess::send_line(std::string line) { return io_->push(std::move(line)); }

void RuntimeProcess::stop() {
  {
    std::scoped_lock guard(io_->lock);
    if (io_->stopped) return;
    io_->stopped = true;
    --io_->senders;
    // Ends the runtime's whole tree; the loop reaps it when it goes. Never waits for the loop, which may be
    // held by a full page that only the caller's thread drains.
    io_->child.kill();
  }
  io_->notify();
}

pid_t RuntimeProcess::pid() const {
  std::scoped_lock guard(io_->lock);
  return io_->stopped ? 0 : io_->child.pid();
}

}  // namespace kestrin::local_runtime
