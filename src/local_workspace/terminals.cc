#include "local_workspace/terminals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/eventfd.h>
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
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "process/child_process.h"
#include "fs/beneath.h"
#include "util/handle.h"
#include "url/utf8.h"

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
  std::size_t size() const { return size_; }
  core::Bytes contents() const {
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
  std::uint64_t unacknowledged() const { return sent > acknowledged ? sent - acknowledged : 0; }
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

void set_thread_name(const std::string& name) {
  // The kernel keeps 15 characters of a thread's name.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

class Terminal {
 public:
  Terminal(std::string name, std::string cwd, std::shared_ptr<util::Fd> master, util::Child child, util::Fd stop)
      : name(std::move(name)),
        cwd(std::move(cwd)),
        master_(std::move(master)),
        child_(std::move(child)),
        stop_(std::move(stop)) {}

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

  Result<core::Json> attach(const TerminalOpenRequest& request) {
    {
      std::unique_lock lock(state_mutex_);
      if (ended_) return std::unexpected(terminal_not_found(name));
      if (views_.size() >= kViewsPerTerminal && !views_.contains(request.view_id))
        return std::unexpected(HostError(409, "too_many_sockets",
                                         fmt::format("Terminal {} is open in {} places", name, kViewsPerTerminal)));
      if (scrollback_.size() > 0)
        outbox_.push_back({request.view_id, request.output,
                           std::make_shared<const core::Bytes>(scrollback_.contents()), {}});
      views_[request.view_id] = View{request.output, scrollback_.size(), 0, Clock::now()};
      wakeup_.notify_all();
      deliver(lock);
    }
    (void)resize(request.cols, request.rows);
    return core::Json{{"name", name}, {"persistent", true}};
  }

  Result<void> resize(std::uint16_t cols, std::uint16_t rows) {
    std::lock_guard lock(master_mutex_);
    if (!master_) return {};
    winsize size{};
    size.ws_col = clamp_terminal_size(cols);
    size.ws_row = clamp_terminal_size(rows);
    if (::ioctl(master_->get(), TIOCSWINSZ, &size) != 0)
      return std::unexpected(bad_request(util::SysError::last("ioctl(TIOCSWINSZ)").message()));
    return {};
  }

  void ack(const std::string& view_id, std::uint64_t bytes) {
    std::lock_guard lock(state_mutex_);
    if (auto view = views_.find(view_id); view != views_.end()) {
      view->second.acknowledged = std::max(view->second.acknowledged, bytes);
      view->second.last_activity = Clock::now();
    }
    wakeup_.notify_all();
  }

  void detach(const std::string& view_id) {
    std::lock_guard lock(state_mutex_);
    views_.erase(view_id);
    wakeup_.notify_all();
  }

  void input(std::string data, std::function<void(Result<void>)> done) {
    {
      std::lock_guard lock(writer_mutex_);
      if (!writer_closed_) {
        pending_input_.push_back({std::move(data), std::move(done)});
        writer_wakeup_.notify_one();
        return;
      }
    }
    done(std::unexpected(bad_request("The terminal ended: the terminal is closed")));
  }

  /// Hangs the shell up, as closing a terminal program's window does; a shell that ignores the hang-up is
  /// killed after a short grace. Opens no descriptor, so a host out of them can still close terminals.
  void hang_up() {
    std::lock_guard lock(killer_mutex_);
    child_.kill();
  }

  /// Waits until the terminal has ended or `limit` has passed.
  void wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_mutex_);
    wakeup_.wait_for(lock, limit, [&] { return ended_; });
  }

  /// Ends the terminal: records the status, sends every view the exit message and lets go of them, and stops
  /// the reader and the writer. Later calls do nothing.
  void finish(std::optional<int> code) {
    {
      std::unique_lock lock(state_mutex_);
      if (ended_) return;
      ended_ = true;
      const core::Json exit{{"type", "exit"}, {"code", code ? core::Json(*code) : core::Json(nullptr)}};
      for (auto& [id, view] : views_) outbox_.push_back({id, view.sink, nullptr, exit});
      views_.clear();
      wakeup_.notify_all();
      deliver(lock);
    }
    {
      // The descriptor itself closes when the reader and the writer have let go of it, so that neither ever
      // touches a number that was closed and reused.
      std::lock_guard lock(master_mutex_);
      master_.reset();
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop_.get(), &one, sizeof one);
    std::deque<PendingInput> abandoned;
    {
      std::lock_guard lock(writer_mutex_);
      writer_closed_ = true;
      abandoned.swap(pending_input_);
      writer_wakeup_.notify_all();
    }
    for (auto& pending : abandoned)
      pending.done(std::unexpected(bad_request("The terminal ended: the terminal is closed")));
  }

  void run_reader(std::shared_ptr<util::Fd> master, std::chrono::milliseconds stall_limit) {
    set_thread_name("terminal-" + name + "-read");
    std::vector<std::uint8_t> buffer(kTerminalReadBytes);
    for (;;) {
      pollfd fds[2] = {{master->get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      // Take everything already waiting, up to one buffer, so that a fast producer makes few large messages.
      std::size_t size = 0;
      bool closed = false;
      while (size < buffer.size()) {
        const ssize_t n = ::read(master->get(), buffer.data() + size, buffer.size() - size);
        if (n > 0) {
          size += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          closed = n == 0 || errno != EAGAIN;  // end of file, or EIO once every slave descriptor is closed
          break;
        }
      }
      if (size == 0) {
        if (closed) return;
        continue;
      }
      std::unique_lock lock(state_mutex_);
      scrollback_.append(buffer.data(), size);
      // One copy of the bytes, shared by the views' deliveries; none for a terminal nobody views.
      std::shared_ptr<const core::Bytes> output;
      if (!views_.empty())
        output = std::make_shared<const core::Bytes>(buffer.begin(), buffer.begin() + static_cast<long>(size));
      for (auto& [id, view] : views_) {
        view.sent += size;
        outbox_.push_back({id, view.sink, output, {}});
      }
      deliver(lock);
      // Back-pressure: while a view is over its window, read no more (the shell then blocks on a full
      // pseudo-terminal); a view that stays over it without acknowledging is dropped.
      for (;;) {
        const auto now = Clock::now();
        std::erase_if(views_, [&](const auto& entry) {
          return entry.second.unacknowledged() > kUnacknowledgedWindow &&
                 now - entry.second.last_activity > stall_limit;
        });
        if (ended_) break;
        const bool over = std::any_of(views_.begin(), views_.end(), [](const auto& entry) {
          return entry.second.unacknowledged() > kUnacknowledgedWindow;
        });
        if (!over) break;
        wakeup_.wait_for(lock, std::chrono::seconds(1));
      }
      if (ended_ || closed) return;
    }
  }

  void run_writer(std::shared_ptr<util::Fd> master) {
    set_thread_name("terminal-" + name + "-write");
    for (;;) {
      PendingInput next;
      {
        std::unique_lock lock(writer_mutex_);
        writer_wakeup_.wait(lock, [&] { return writer_closed_ || !pending_input_.empty(); });
        if (pending_input_.empty()) return;
        next = std::move(pending_input_.front());
        pending_input_.pop_front();
      }
      next.done(write_all(*master, next.data));
    }
  }

  void run_waiter(std::weak_ptr<Terminals::Registry> registry);

 private:
  // Sends what is queued for the views, in order, with the state lock let go: a send may wait for the page
  // bridge to drain, and the main thread, which drains it, takes the state lock to record acknowledgements.
  // One thread sends at a time; a thread that finds another sending leaves its items to it, so no thread
  // (the main thread above all) ever waits here for another's send.
  void deliver(std::unique_lock<std::mutex>& lock) {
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
          !sent && view != views_.end() && same_channel(view->second.sink, next.sink)) {
        views_.erase(view);
        wakeup_.notify_all();
      }
    }
    delivering_ = false;
  }

  // Writes every byte to the non-blocking master, waiting for room; the terminal's end interrupts the wait.
  Result<void> write_all(const util::Fd& master, std::string_view data) {
    std::size_t offset = 0;
    while (offset < data.size()) {
      const ssize_t n = ::write(master.get(), data.data() + offset, data.size() - offset);
      if (n > 0) {
        offset += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN)
        return std::unexpected(bad_request("The terminal ended: " + util::SysError::last("write").description()));
      pollfd fds[2] = {{master.get(), POLLOUT, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR)
        return std::unexpected(bad_request("The terminal ended: " + util::SysError::last("poll").description()));
      if (fds[1].revents) return std::unexpected(bad_request("The terminal ended: the terminal is closed"));
    }
    return {};
  }

  std::mutex master_mutex_;  // guards master_
  std::shared_ptr<util::Fd> master_;

  std::mutex writer_mutex_;  // guards pending_input_ and writer_closed_
  std::condition_variable writer_wakeup_;
  std::deque<PendingInput> pending_input_;
  bool writer_closed_ = false;

  std::mutex killer_mutex_;  // guards hang-up requests
  util::Child child_;

  std::mutex state_mutex_;  // guards scrollback_, ended_, views_, outbox_ and delivering_
  std::condition_variable wakeup_;
  Scrollback scrollback_;
  bool ended_ = false;
  std::map<std::string, View> views_;
  std::deque<Delivery> outbox_;  // items for the views, sent in this order
  bool delivering_ = false;      // a thread is sending the outbox

  util::Fd stop_;  // an eventfd made readable when the terminal ends: wakes the reader and the writer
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

void Terminal::run_waiter(std::weak_ptr<Terminals::Registry> registry) {
  set_thread_name("terminal-" + name + "-wait");
  auto status = child_.wait();
  std::optional<int> code;
  if (status) code = status->code;
  // Gives the reader time to pass on the last output (unless the terminal was closed: it has ended then).
  if (running()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (auto live = registry.lock()) live->remove(this);
  finish(code);
}

bool is_terminal_name(std::string_view name) {
  return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::uint16_t clamp_terminal_size(std::uint16_t value) { return std::clamp<std::uint16_t>(value, 1, 1000); }

namespace {

struct Pty {
  std::shared_ptr<util::Fd> master;
  util::Fd slave;
};

// The slave is opened with O_NOCTTY so that it never becomes the host's own controlling terminal.
util::SysResult<Pty> open_pty(std::uint16_t cols, std::uint16_t rows) {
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
  return Pty{std::make_shared<util::Fd>(std::move(master)), std::move(slave)};
}

HostError did_not_start(const util::SysError& error) {
  return bad_request(fmt::format("The terminal did not start: {}", error.message()));
}

}  // namespace

Terminals::Terminals(Options options) : options_(options), registry_(std::make_shared<Registry>()) {}

// The pages the views send to belong to the shell, which outlives this object but not the terminals' threads:
// their ends (and so any send still on its way) are waited for here.
Terminals::~Terminals() {
  close_all();
  threads_->wait_until_empty();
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
  struct stat info {};
  auto cwd_dir = util::open_beneath(root.dir(), below_root(root, cwd), O_PATH);
  const std::string& cwd_text = request.cwd ? *request.cwd : root.path();
  if (!cwd_dir && util::is_escape(cwd_dir.error().code)) return std::unexpected(outside_root(cwd_text));
  // Only a missing folder is not a folder; any other failure (no descriptor left) is reported as itself.
  if (!cwd_dir && cwd_dir.error().code != ENOENT && cwd_dir.error().code != ENOTDIR)
    return std::unexpected(io_error(cwd_text, cwd_dir.error()));
  if (!cwd_dir || ::fstat(cwd_dir->get(), &info) != 0 || !S_ISDIR(info.st_mode))
    return std::unexpected(bad_request(fmt::format("{} is not a folder", util::utf8_lossy(cwd))));

  std::shared_ptr<Terminal> terminal;
  std::shared_ptr<util::Fd> master;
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
    util::Fd stop(::eventfd(0, EFD_CLOEXEC));
    if (!stop) {
      if (list.empty()) registry_->roots.erase(root.path());
      return std::unexpected(did_not_start(util::SysError::last("eventfd")));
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
    spec.terminal_master = pty->master->get();
    auto child = util::start_child(spec);
    if (!child) {
      if (list.empty()) registry_->roots.erase(root.path());
      return std::unexpected(did_not_start(child.error()));
    }
    // The shell holds its own copies of the slave; ours would keep the master from ever seeing the end.
    pty->slave.reset();
    master = pty->master;
    terminal = std::make_shared<Terminal>(name, cwd, pty->master, std::move(*child), std::move(stop));
    list.push_back(terminal);
  }

  // Each thread keeps the terminal alive until it ends; all three end once the terminal is finished.
  try {
    std::thread([terminal, master, limit = options_.stall_limit, member = threads_->enter()] {
      terminal->run_reader(master, limit);
    }).detach();
    std::thread([terminal, master, member = threads_->enter()] { terminal->run_writer(master); }).detach();
    std::thread([terminal, registry = std::weak_ptr<Registry>(registry_), member = threads_->enter()] {
      terminal->run_waiter(registry);
    }).detach();
  } catch (const std::system_error& error) {
    terminal->hang_up();
    registry_->remove(terminal.get());
    terminal->finish(std::nullopt);
    return std::unexpected(bad_request(error.what()));
  }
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
  terminal->wait_ended(options_.close_wait);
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
