#include "local_workspace/terminals.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "fs/beneath.h"
#include "process/child_process.h"
#include "url/utf8.h"
#include "util/handle.h"
#include "util/logging.h"

namespace kestrin::local_workspace {
namespace {

using Clock = std::chrono::steady_clock;

HostError terminal_not_found(std::string_view name) {
  return HostError(404, "not_found", fmt::format("terminal {} not found", name));
}

// The last kScrollbackBytes of output, kept in a fixed ring so appending never reallocates.
class Scrollback {
 public:
  Scrollback() : ring_(kScrollbackBytes) {}
  void append(const std::uint8_t* data, std::size_t size) {
    if (size >= ring_.size()) {
      std::memcpy(ring_.data(), data + size - ring_.size(), ring_.size());
      start_ = 0;
      size_ = ring_.size();
      return;
    }
    const std::size_t end = (start_ + size_) % ring_.size();
    const std::size_t first = std::min(size, ring_.size() - end);
    std::memcpy(ring_.data() + end, data, first);
    std::memcpy(ring_.data(), data + first, size - first);
    const std::size_t total = size_ + size;
    if (total > ring_.size()) {
      start_ = (start_ + total - ring_.size()) % ring_.size();
      size_ = ring_.size();
    } else {
      size_ = total;
    }
  }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] core::Bytes contents() const {
    core::Bytes out(size_);
    const std::size_t first = std::min(size_, ring_.size() - start_);
    std::memcpy(out.data(), ring_.data() + start_, first);
    std::memcpy(out.data() + first, ring_.data(), size_ - first);
    return out;
  }

 private:
  std::vector<std::uint8_t> ring_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

struct View {
  core::Channel sink;
  std::uint64_t sent = 0;
  std::uint64_t acknowledged = 0;
  Clock::time_point last_activity;
  [[nodiscard]] std::uint64_t unacknowledged() const { return sent > acknowledged ? sent - acknowledged : 0; }
};

struct PendingInput {
  std::string data;
  std::function<void(Result<void>)> done;
};

// One item for one view: output (shared between the views it goes to) or the exit message.
struct Delivery {
  std::string view_id;
  core::Channel sink;
  std::shared_ptr<const core::Bytes> output;
  core::Json message;
};

bool same_channel(const core::Channel& a, const core::Channel& b) { return a.id() == b.id() && a.page() == b.page(); }

}  // namespace

class Terminal : public std::enable_shared_from_this<Terminal> {
 public:
  Terminal(std::string name, std::string cwd, util::Fd master, util::Child child, std::shared_ptr<io::EventLoop> loop,
           std::chrono::milliseconds stall_limit)
      : name(std::move(name)),
        cwd(std::move(cwd)),
        loop_(std::move(loop)),
        stall_limit_(stall_limit),
        master_(std::move(master)),
        child_(std::move(child)) {}

  const std::string name;
  const std::string cwd;

  bool running() {
    std::lock_guard lock(state_mutex_);
    return !ended_;
  }
  std::size_t attached() {
    std::lock_guard lock(state_mutex_);
    return views_.size();
  }

  /// Starts reading the master and waiting for the shell's end on the loop. `registry` learns the end.
  void start(std::weak_ptr<Terminals::Registry> registry) {
    if (!loop_->post([self = shared_from_this(), registry = std::move(registry)] { self->start_on_loop(registry); }))
      finish(std::nullopt);
  }

  [[nodiscard]] Result<core::Json> attach(const TerminalOpenRequest& request) {
    {
      std::lock_guard lock(state_mutex_);
      if (ended_) return std::unexpected(terminal_not_found(name));
      if (views_.size() >= kViewsPerTerminal && !views_.contains(request.view_id))
        return std::unexpected(HostError(409, "too_many_sockets",
                                         fmt::format("Terminal {} is open in {} places", name, kViewsPerTerminal)));
      if (scrollback_.size() > 0)
        outbox_.push_back(
            {request.view_id, request.output, std::make_shared<const core::Bytes>(scrollback_.contents()), {}});
      views_[request.view_id] = View{request.output, scrollback_.size(), 0, Clock::now()};
    }
    on_loop(&Terminal::deliver);
    (void)resize(request.cols, request.rows);
    return core::Json{{"name", name}, {"persistent", true}};
  }

  [[nodiscard]] Result<void> resize(std::uint16_t cols, std::uint16_t rows) {
    std::lock_guard lock(master_mutex_);
    if (!master_) return {};
    winsize size{};
    size.ws_col = clamp_terminal_size(cols);
    size.ws_row = clamp_terminal_size(rows);
    if (::ioctl(master_.get(), TIOCSWINSZ, &size) != 0)
      return std::unexpected(bad_request(util::SysError::last("ioctl(TIOCSWINSZ)").message()));
    return {};
  }

  void ack(const std::string& view_id, std::uint64_t bytes) {
    {
      std::lock_guard lock(state_mutex_);
      auto view = views_.find(view_id);
      if (view == views_.end()) return;
      view->second.acknowledged = std::max(view->second.acknowledged, bytes);
      view->second.last_activity = Clock::now();
    }
    on_loop(&Terminal::regulate);
  }

  void detach(const std::string& view_id) {
    {
      std::lock_guard lock(state_mutex_);
      views_.erase(view_id);
    }
    on_loop(&Terminal::regulate);
  }

  void input(std::string data, std::function<void(Result<void>)> done) {
    auto pending = std::make_shared<PendingInput>(PendingInput{std::move(data), std::move(done)});
    const bool posted = loop_->post([self = shared_from_this(), pending] {
      if (self->closed_) return pending->done(std::unexpected(closed_error()));
      self->pending_input_.push_back(std::move(*pending));
      self->write_pending();
    });
    if (!posted) pending->done(std::unexpected(closed_error()));
  }

  /// Hangs the shell up, as closing a terminal program's window does; a shell that ignores the hang-up is
  /// killed after a short grace. Opens no descriptor, so a host out of them can still close terminals.
  void hang_up() { child_.kill(); }

  /// Waits until the terminal has ended or `limit` has passed.
  void wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_mutex_);
    ended_changed_.wait_for(lock, limit, [&] { return ended_; });
  }

  /// Ends the terminal: records the end, queues the exit message for every view and lets go of them; the loop
  /// then sends it, stops reading and writing and closes the master. Later calls do nothing.
  void finish(std::optional<int> code) {
    {
      std::lock_guard lock(state_mutex_);
      if (ended_) return;
      ended_ = true;
      const core::Json exit{{"type", "exit"}, {"code", code ? core::Json(*code) : core::Json(nullptr)}};
      for (auto& [id, view] : views_) outbox_.push_back({id, view.sink, nullptr, exit});
      views_.clear();
      ended_changed_.notify_all();
    }
    deliver();
    on_loop(&Terminal::close_on_loop);
  }

 private:
  static HostError closed_error() { return bad_request("The terminal ended: the terminal is closed"); }

  // Runs `step` on the loop thread (at once when already there); a stopped loop has nobody left to send to.
  void on_loop(void (Terminal::*step)()) {
    if (loop_->in_loop_thread()) return (this->*step)();
    (void)loop_->post([self = shared_from_this(), step] { ((*self).*step)(); });
  }

  void start_on_loop(const std::weak_ptr<Terminals::Registry>& registry);

  void on_master(std::uint32_t events) {
    if (events & EPOLLOUT) write_pending();
    if ((events & EPOLLIN) || ((events & (EPOLLHUP | EPOLLERR)) && !paused_)) {
      read_available(kOneBuffer);
    } else if (events & (EPOLLHUP | EPOLLERR)) {
      // Paused, the master still reports its end (every slave closed) at every turn: what is left in it is
      // read once the views have room again.
      master_watch_.reset();
    }
  }

  enum ReadAmount { kOneBuffer, kUntilEmpty };

  // Takes what the shell wrote (one buffer's worth, so that a fast producer makes few large messages), keeps it
  // in the scrollback and queues it for every view. At the end of the master (every slave closed) or on an error
  // reading stops; the shell's end comes through its pidfd.
  void read_available(ReadAmount amount) {
    if (closed_ || master_gone_) return;
    for (;;) {
      std::size_t size = 0;
      bool gone = false;
      while (size < buffer_.size()) {
        const ssize_t n = ::read(master_.get(), buffer_.data() + size, buffer_.size() - size);
        if (n > 0) {
          size += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          gone = n == 0 || errno != EAGAIN;  // end of file, or EIO once every slave descriptor is closed
          break;
        }
      }
      if (size > 0) {
        std::lock_guard lock(state_mutex_);
        scrollback_.append(buffer_.data(), size);
        // One copy of the bytes, shared by the views' deliveries; none for a terminal nobody views.
        std::shared_ptr<const core::Bytes> output;
        if (!views_.empty())
          output = std::make_shared<const core::Bytes>(buffer_.begin(), buffer_.begin() + static_cast<long>(size));
        for (auto& [id, view] : views_) {
          view.sent += size;
          outbox_.push_back({id, view.sink, output, {}});
        }
      }
      if (gone) {
        master_gone_ = true;
        master_watch_.reset();
      }
      if (gone || size < buffer_.size() || amount == kOneBuffer) break;
    }
    deliver();
    regulate();
  }

  // Sends what is queued for the views, in order, with the state lock let go (the main thread takes it to record
  // acknowledgements). The loop sends the output; the exit message goes from the thread that ends the terminal,
  // so that the views have it when closing the terminals returns. One thread sends at a time: a thread that
  // finds another sending leaves its items to it, so the main thread never waits here for another's send.
  void deliver() {
    std::unique_lock lock(state_mutex_);
    if (delivering_) return;
    delivering_ = true;
    while (!outbox_.empty()) {
      Delivery next = std::move(outbox_.front());
      outbox_.pop_front();
      lock.unlock();
      const bool sent = next.output ? next.sink.send(*next.output) : next.sink.send(next.message);
      lock.lock();
      // A view whose page went away is let go, unless it was attached again meanwhile.
      if (auto view = views_.find(next.view_id);
          !sent && view != views_.end() && same_channel(view->second.sink, next.sink))
        views_.erase(view);
    }
    delivering_ = false;
  }

  // Back-pressure: while a view is over its window the master is not read (the shell then blocks on a full
  // pseudo-terminal); a view that stays over it without acknowledging for the stall limit is dropped.
  void regulate() {
    if (closed_) return;
    bool over = false;
    std::optional<Clock::time_point> next_stall;
    {
      std::lock_guard lock(state_mutex_);
      const auto now = Clock::now();
      std::erase_if(views_, [&](const auto& entry) {
        return entry.second.unacknowledged() > kUnacknowledgedWindow && now - entry.second.last_activity > stall_limit_;
      });
      for (const auto& [id, view] : views_) {
        if (view.unacknowledged() <= kUnacknowledgedWindow) continue;
        over = true;
        const auto stall = view.last_activity + stall_limit_;
        if (!next_stall || stall < *next_stall) next_stall = stall;
      }
    }
    stall_timer_.reset();
    if (over) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next_stall - Clock::now());
      stall_timer_ = loop_->after(std::max(left, std::chrono::milliseconds(1)), [this] { regulate(); });
    }
    if (over == paused_) return;
    paused_ = over;
    update_events();
    // A master whose end came while paused is no longer watched: what is left in it is read now.
    if (!paused_ && !master_watch_ && !master_gone_) read_available(kOneBuffer);
  }

  void update_events() {
    if (!master_watch_) return;
    const std::uint32_t events = (paused_ ? 0U : EPOLLIN) | (pending_input_.empty() ? 0U : EPOLLOUT);
    if (auto changed = master_watch_.set_events(events); !changed)
      log::get(log::kLib)->warn("terminal {}: {}", name, changed.error().message());
  }

  // Writes queued input to the non-blocking master in the order it came; what does not fit waits for room.
  void write_pending() {
    while (!pending_input_.empty()) {
      auto& next = pending_input_.front();
      const ssize_t n = ::write(master_.get(), next.data.data() + written_, next.data.size() - written_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      Result<void> outcome;
      if (n < 0) {
        outcome = std::unexpected(bad_request("The terminal ended: " + util::SysError::last("write").description()));
      } else {
        written_ += static_cast<std::size_t>(n);
        if (written_ < next.data.size()) continue;
      }
      auto done = std::move(next.done);
      pending_input_.pop_front();
      written_ = 0;
      done(std::move(outcome));
    }
    update_events();
  }

  // The loop's half of finish(): sends the exit messages, stops reading and writing, fails the input still
  // queued and closes the master. The exit watch stays until the shell has gone.
  void close_on_loop() {
    deliver();
    if (closed_) return;
    closed_ = true;
    master_watch_.reset();
    stall_timer_.reset();
    {
      std::lock_guard lock(master_mutex_);
      master_.reset();
    }
    auto abandoned = std::move(pending_input_);
    pending_input_.clear();
    for (auto& pending : abandoned) pending.done(std::unexpected(closed_error()));
  }

  std::shared_ptr<io::EventLoop> loop_;
  const std::chrono::milliseconds stall_limit_;

  std::mutex master_mutex_;  // guards master_ against a resize while the loop closes it
  util::Fd master_;

  util::Child child_;

  std::mutex state_mutex_;  // guards scrollback_, ended_, views_, outbox_ and delivering_
  std::condition_variable ended_changed_;
  Scrollback scrollback_;
  bool ended_ = false;
  std::map<std::string, View> views_;
  std::deque<Delivery> outbox_;  // items for the views, sent in this order
  bool delivering_ = false;      // a thread is sending the outbox

  // The loop thread's own.
  io::EventLoop::Watch master_watch_, exit_watch_;
  io::EventLoop::Timer stall_timer_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kTerminalReadBytes);
  std::deque<PendingInput> pending_input_;
  std::size_t written_ = 0;   // of the first pending input
  bool paused_ = false;       // a view is over its window: the master is not read
  bool master_gone_ = false;  // the master's end was read
  bool closed_ = false;       // the loop's half of finish() ran
  friend struct Terminals::Registry;
};

struct Terminals::Registry {
  std::mutex mutex;  // guards roots
  std::map<std::string, std::vector<std::shared_ptr<Terminal>>> roots;

  std::shared_ptr<Terminal> find(const std::string& root, const std::string& name) {
    std::lock_guard lock(mutex);
    auto found = roots.find(root);
    if (found == roots.end()) return nullptr;
    for (const auto& terminal : found->second) {
      if (terminal->name == name) return terminal;
    }
    return nullptr;
  }

  void remove(const Terminal* terminal) {
    std::lock_guard lock(mutex);
    for (auto it = roots.begin(); it != roots.end(); ++it) {
      auto& list = it->second;
      const auto erased = std::erase_if(list, [&](const auto& entry) { return entry.get() == terminal; });
      if (erased) {
        if (list.empty()) roots.erase(it);
        return;
      }
    }
  }
};

void Terminal::start_on_loop(const std::weak_ptr<Terminals::Registry>& registry) {
  // The loop holds the terminal until its shell has gone and been reaped, even after the terminal ended.
  auto exit = loop_->watch_exit(child_, [self = shared_from_this(), registry](util::ExitStatus status) {
    self->read_available(kUntilEmpty);
    if (auto live = registry.lock()) live->remove(self.get());
    self->finish(status.code);
  });
  auto master = loop_->watch(master_.get(), EPOLLIN, [this](std::uint32_t events) { on_master(events); });
  if (!exit || !master) {
    const auto& error = !exit ? exit.error() : master.error();
    log::get(log::kLib)->warn("terminal {}: {}", name, error.message());
    hang_up();
    if (auto live = registry.lock()) live->remove(this);
    finish(std::nullopt);
    return;
  }
  exit_watch_ = std::move(*exit);
  master_watch_ = std::move(*master);
  if (closed_) close_on_loop();
}

bool is_terminal_name(std::string_view name) {
  return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::uint16_t clamp_terminal_size(std::uint16_t value) { return std::clamp<std::uint16_t>(value, 1, 1000); }

namespace {

struct Pty {
  util::Fd master;
  util::Fd slave;
};

// The slave is opened with O_NOCTTY so that it never becomes the host's own controlling terminal.
[[nodiscard]] util::SysResult<Pty> open_pty(std::uint16_t cols, std::uint16_t rows) {
  util::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(util::SysError::last("posix_openpt"));
  if (::grantpt(master.get()) != 0) return std::unexpected(util::SysError::last("grantpt"));
  if (::unlockpt(master.get()) != 0) return std::unexpected(util::SysError::last("unlockpt"));
  char slave_name[128];
  if (::ptsname_r(master.get(), slave_name, sizeof slave_name) != 0)
    return std::unexpected(util::SysError::last("ptsname_r"));
  util::Fd slave(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return std::unexpected(util::SysError::last("open"));
  winsize size{};
  size.ws_col = clamp_terminal_size(cols);
  size.ws_row = clamp_terminal_size(rows);
  if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) return std::unexpected(util::SysError::last("ioctl"));
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(util::SysError::last("fcntl"));
  return Pty{std::move(master), std::move(slave)};
}

HostError did_not_start(const util::SysError& error) {
  return bad_request(fmt::format("The terminal did not start: {}", error.message()));
}

}  // namespace

Terminals::Terminals(std::shared_ptr<io::EventLoop> loop, Options options)
    : loop_(std::move(loop)), options_(options), registry_(std::make_shared<Registry>()) {}

// The pages the views send to belong to the shell, which outlives this object: what the loop was sending to
// them when the terminals ended is waited for here.
Terminals::~Terminals() {
  close_all();
  loop_->run_and_wait([] {});
}

Result<core::Json> Terminals::open(const WorkspaceRoot& root, const TerminalOpenRequest& request) {
  if (request.name) {
    if (!is_terminal_name(*request.name))
      return std::unexpected(
          bad_request(fmt::format("A terminal's name is 1-32 of a-z, 0-9 and -: {}", *request.name)));
    if (auto existing = registry_->find(root.path(), *request.name)) return existing->attach(request);
  }
  std::string cwd = root.path();
  if (request.cwd) {
    auto resolved = resolve_existing(root, *request.cwd);
    if (!resolved) return std::unexpected(resolved.error());
    cwd = std::move(*resolved);
  }
  // The child enters the folder opened from the root, not the path: a folder swapped for a link after the
  // check is refused rather than entered.
  struct stat info{};
  auto cwd_dir = util::open_beneath(root.dir(), below_root(root, cwd), O_PATH);
  const std::string& cwd_text = request.cwd ? *request.cwd : root.path();
  if (!cwd_dir && util::is_escape(cwd_dir.error().code)) return std::unexpected(outside_root(cwd_text));
  // Only a missing folder is not a folder; any other failure (no descriptor left) is reported as itself.
  if (!cwd_dir && cwd_dir.error().code != ENOENT && cwd_dir.error().code != ENOTDIR)
    return std::unexpected(io_error(cwd_text, cwd_dir.error()));
  if (!cwd_dir || ::fstat(cwd_dir->get(), &info) != 0 || !S_ISDIR(info.st_mode))
    return std::unexpected(bad_request(fmt::format("{} is not a folder", util::utf8_lossy(cwd))));

  std::shared_ptr<Terminal> terminal;
  {
    std::lock_guard lock(registry_->mutex);
    auto& list = registry_->roots[root.path()];
    std::erase_if(list, [](const auto& entry) { return !entry->running(); });
    // Two opens of one new name may race past the first look-up: the second attaches here.
    if (request.name) {
      for (const auto& entry : list) {
        if (entry->name == *request.name) {
          return entry->attach(request);
        }
      }
    }
    if (list.size() >= kTerminalsPerRoot) {
      if (list.empty()) registry_->roots.erase(root.path());
      return std::unexpected(HostError(409, "too_many_terminals",
                                       fmt::format("At most {} terminals (too_many_terminals)", kTerminalsPerRoot)));
    }
    std::string name;
    if (request.name) {
      name = *request.name;
    } else {
      for (int n = 1;; ++n) {
        name = std::to_string(n);
        if (std::none_of(list.begin(), list.end(), [&](const auto& entry) { return entry->name == name; })) break;
      }
    }
    auto pty = open_pty(request.cols, request.rows);
    if (!pty) {
      if (list.empty()) registry_->roots.erase(root.path());
      return std::unexpected(did_not_start(pty.error()));
    }
    util::ChildSpec spec;
    spec.argv = {util::user_shell(), "-l"};
    spec.environment =
        util::environment_with({{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "Kestrin"}});
    spec.cwd = cwd;
    spec.cwd_fd = cwd_dir->get();
    spec.in = spec.out = spec.err = util::ChildStdio::from_fd(pty->slave.get());
    spec.controlling_terminal = pty->slave.get();
    spec.ending = util::Ending::HangUp;
    spec.terminal_master = pty->master.get();
    auto child = util::start_child(spec);
    if (!child) {
      if (list.empty()) registry_->roots.erase(root.path());
      return std::unexpected(did_not_start(child.error()));
    }
    // The shell holds its own copies of the slave; ours would keep the master from ever seeing the end.
    pty->slave.reset();
    terminal =
        std::make_shared<Terminal>(name, cwd, std::move(pty->master), std::move(*child), loop_, options_.stall_limit);
    list.push_back(terminal);
  }
  terminal->start(registry_);
  return terminal->attach(request);
}

void Terminals::input(const WorkspaceRoot& root, const std::string& name, std::string data,
                      std::function<void(Result<void>)> done) {
  if (data.size() > kTerminalInputLimit)
    return done(
        std::unexpected(bad_request(fmt::format("Input is limited to {} KiB a message", kTerminalInputLimit / 1024))));
  auto terminal = registry_->find(root.path(), name);
  if (!terminal) return done(std::unexpected(terminal_not_found(name)));
  terminal->input(std::move(data), std::move(done));
}

Result<void> Terminals::resize(const WorkspaceRoot& root, const std::string& name, std::uint16_t cols,
                               std::uint16_t rows) {
  auto terminal = registry_->find(root.path(), name);
  if (!terminal) return std::unexpected(terminal_not_found(name));
  return terminal->resize(cols, rows);
}

void Terminals::ack(const WorkspaceRoot& root, const std::string& name, const std::string& view_id,
                    std::uint64_t bytes) {
  if (auto terminal = registry_->find(root.path(), name)) terminal->ack(view_id, bytes);
}

void Terminals::detach(const WorkspaceRoot& root, const std::string& name, const std::string& view_id) {
  if (auto terminal = registry_->find(root.path(), name)) terminal->detach(view_id);
}

Result<void> Terminals::close(const WorkspaceRoot& root, const std::string& name) {
  auto terminal = registry_->find(root.path(), name);
  if (!terminal) return std::unexpected(terminal_not_found(name));
  terminal->hang_up();
  // The end comes through the loop, which must not wait for itself.
  if (!loop_->in_loop_thread()) terminal->wait_ended(options_.close_wait);
  return {};
}

core::Json Terminals::list(const WorkspaceRoot& root) {
  std::vector<std::shared_ptr<Terminal>> terminals;
  {
    std::lock_guard lock(registry_->mutex);
    if (auto found = registry_->roots.find(root.path()); found != registry_->roots.end()) terminals = found->second;
  }
  core::Json list = core::Json::array();
  for (const auto& terminal : terminals) {
    list.push_back(core::Json{{"name", terminal->name},
                              {"alive", terminal->running()},
                              {"attached", terminal->attached()},
                              {"cwd", util::utf8_lossy(terminal->cwd)}});
  }
  return list;
}

void Terminals::close_all() {
  std::map<std::string, std::vector<std::shared_ptr<Terminal>>> taken;
  {
    std::lock_guard lock(registry_->mutex);
    taken.swap(registry_->roots);
  }
  for (auto& [root, terminals] : taken) {
    for (auto& terminal : terminals) {
      terminal->hang_up();
      terminal->finish(std::nullopt);
    }
  }
}

}  // namespace kestrin::local_workspace
