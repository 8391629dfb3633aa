/*
 * Finds the PATH the user gets in a login shell and hands it out from a cell that is filled once.
 * resolve_login_path drives the work: probe_login_shell collects the shell's output,
 * path_from_probe_output cuts the PATH out of it, and fallback_search_path steps in when either
 * gives nothing. merge_search_paths then puts the result in front of the process's own PATH.
 * OnceText normally runs this blocking work on a separate thread, and its lock orders the start,
 * the stored value and the waiting callbacks.
 */
#include "local_runtime/login_path.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "process/child_process.h"
#include "url/utf8.h"
#include "util/handle.h"
#include "util/logging.h"

namespace kestrin::local_runtime {
namespace {

constexpr std::string_view kTarget = "kestrin_desktop_lib::local_runtime::login_path";

// Follows links, so a link to a directory counts; a path that is missing or cannot be examined is
// simply false.
bool is_directory(const std::string& path) {
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Turns "v20.11.1" into {20, 11, 1}. A part must be digits to its very end, so "0-rc" counts as 0,
// and so does a number too large for 64 bits. Even an empty name yields one entry, {0}.
std::vector<std::uint64_t> version_parts(std::string_view name) {
  while (name.starts_with('v')) name.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  for (;;) {
    auto dot = name.find('.');
    std::string_view part = name.substr(0, dot);
    // from_chars accepts no plus sign, so one is dropped by hand: "+5" reads as 5, "++5" as 0.
    if (part.starts_with('+')) part.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    parts.push_back(error == std::errc() && end == part.data() + part.size() && !part.empty() ? value : 0);
    if (dot == std::string_view::npos) return parts;
    name.remove_prefix(dot + 1);
  }
}

// Reads whatever the descriptor has now; false at its end or on a read error.
bool drain(int fd, std::string& into) {
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // Relies on the descriptor being non-blocking: EAGAIN means empty for now but still open,
    // while a read of 0 bytes means the write ends are closed. On a blocking descriptor the loop
    // would hang in read and the caller's deadline would not be checked.
    return got < 0 && errno == EAGAIN;
  }
}

}  // namespace

std::optional<std::string> path_from_probe_output(std::string_view output) {
  // Startup files may print text of their own, so everything before the last start marker is
  // ignored. Output of "hello", the start marker, "/usr/bin:/bin", a newline and the end marker
  // gives "/usr/bin:/bin".
  auto start = output.rfind(kPathStartMarker);
  if (start == std::string_view::npos) return std::nullopt;
  output.remove_prefix(start + kPathStartMarker.size());
  auto end = output.find(kPathEndMarker);
  if (end == std::string_view::npos) return std::nullopt;
  auto path = trim(output.substr(0, end));
  if (path.empty() || path.find('/') == std::string_view::npos) return std::nullopt;
  return std::string(path);
}

std::expected<std::string, std::string> probe_login_shell(const std::string& shell, std::chrono::milliseconds limit) {
  // One deadline is fixed before anything starts, so output that trickles in cannot extend the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Close-on-exec keeps these ends out of other programs started meanwhile; an inherited write end
  // would hold the pipe open and the loop below would not see its end.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(util::SysError::last("pipe2").description());
  util::Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(util::SysError::last("pipe2").description());
  util::Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  // printenv runs as a separate program and prints the exported value, so the command does not
  // depend on how the shell itself writes variables. The semicolons let the end marker follow even
  // if printenv fails; the blank text between the markers is then rejected by
  // path_from_probe_output.
  const std::string command =
      fmt::format("printf '%s' {}; /usr/bin/env printenv PATH; printf '%s' {}", kPathStartMarker, kPathEndMarker);
  util::ChildSpec spec{
      .argv = {shell, "-l", "-i", "-c", command},
      .environment = util::environment_with({{"KESTRIN_RESOLVING_ENVIRONMENT", "1"}, {"DISABLE_AUTO_UPDATE", "true"}}),
      .in = util::ChildStdio::dev_null(),
      .out = util::ChildStdio::from_fd(out_write.get()),
      .err = util::ChildStdio::from_fd(err_write.get()),
      .ending = util::Ending::Tree,
  };
  auto child = util::start_child(spec);
  if (!child) return std::unexpected(child.error().description());
  // The parent's copies of the write ends must go once the child has its own, or the reads would
  // never reach the end and each probe would last until the deadline.
  out_write.reset();
  err_write.reset();
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
  // Readable once the shell and everything it left running have ended, which also closes the pipes.
  util::Fd exited;
  if (auto descriptor = child->exit_descriptor()) exited = std::move(*descriptor);

  std::string out, err;
  bool out_open = true, err_open = true, running = true;
  // Both pipes must reach their end and the child must have ended. The exit status is not
  // examined; whether the answer is usable is decided later from the markers.
  while (out_open || err_open || running) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::unexpected(
          fmt::format("no answer within {}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    // poll ignores a negative descriptor, so a finished source stays in its slot without waking
    // the loop again.
    pollfd watched[3] = {{out_open ? out_read.get() : -1, POLLIN, 0},
                         {err_open ? err_read.get() : -1, POLLIN, 0},
                         {running && exited ? exited.get() : -1, POLLIN, 0}};
    // Without a process descriptor the exit is noticed by polling for it now and then.
    int timeout = static_cast<int>(std::min<long long>(left.count(), exited ? left.count() : 20));
    if (::poll(watched, 3, timeout) < 0 && errno != EINTR)
      return std::unexpected(util::SysError::last("poll").description());
    // Any event counts, because poll also reports a hang-up that was not asked for; drain then
    // takes what is left and finds the end.
    if (watched[0].revents && !drain(out_read.get(), out)) out_open = false;
    // Error output does not enter the result, but it must be read, or a shell that writes a lot of
    // it would block on a full pipe.
    if (watched[1].revents && !drain(err_read.get(), err)) err_open = false;
    if (running && (watched[2].revents || !exited) && child->try_wait()) running = false;
  }
  return util::utf8_lossy(out);
}

bool node_version_less(std::string_view a, std::string_view b) {
  // Numbers are compared, not text: "v9.9.0" is lower than "v20.11.1" because 9 < 20.
  auto left = version_parts(a), right = version_parts(b);
  return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

std::string fallback_search_path(const std::optional<std::string>& home) {
  // The order matters: a command present in several of these folders is found in the earliest one.
  std::vector<std::string> candidates = {
      "/opt/homebrew/bin",
      "/opt/homebrew/sbin",
      "/home/linuxbrew/.linuxbrew/bin",
      "/home/linuxbrew/.linuxbrew/sbin",
      "/usr/local/bin",
      "/usr/local/sbin",
      "/usr/bin",
      "/bin",
      "/usr/sbin",
      "/sbin",
      "/snap/bin",
  };
  if (home && !home->empty()) {
    for (const char* folder : {".local/bin", ".volta/bin", ".bun/bin", ".cargo/bin", ".deno/bin", "bin"})
      candidates.push_back(*home + "/" + folder);
    std::error_code ec;
    std::vector<std::pair<std::string, std::string>> node_bins;  // (version name, bin folder), in listing order
    // A missing folder sets the error code and the loop does not run; an error midway ends the
    // listing but keeps the entries found so far.
    for (std::filesystem::directory_iterator it(*home + "/.nvm/versions/node", ec), end; !ec && it != end;
         it.increment(ec)) {
      auto bin = it->path() / "bin";
      if (is_directory(bin.string())) node_bins.emplace_back(it->path().filename().string(), bin.string());
    }
    // The swapped arguments sort from highest to lowest, so the front entry is the one wanted;
    // equal versions stay in listing order.
    std::stable_sort(node_bins.begin(), node_bins.end(),
                     [](const auto& a, const auto& b) { return node_version_less(b.first, a.first); });
    if (!node_bins.empty()) candidates.push_back(node_bins.front().second);
  }
  std::string joined;
  for (const auto& folder : candidates) {
    if (!is_directory(folder)) continue;
    if (!joined.empty()) joined += ':';
    joined += folder;
  }
  return joined;
}

std::string merge_search_paths(std::string_view first, std::string_view second) {
  // Holds views into the two arguments, which stay valid until the joined text is built.
  std::vector<std::string_view> kept;
  for (std::string_view list : {first, second}) {
    for (;;) {
      auto colon = list.find(':');
      auto entry = list.substr(0, colon);
      // "/a:/b::/a" merged with "/c:/b" gives "/a:/b:/c". Entries are compared as text, so "/bin"
      // and "/bin/" are both kept.
      if (!entry.empty() && std::find(kept.begin(), kept.end(), entry) == kept.end()) kept.push_back(entry);
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  std::string joined;
  for (auto entry : kept) {
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  return joined;
}

std::string resolve_login_path(std::chrono::milliseconds limit) {
  const char* inherited = std::getenv("PATH");
  const std::string host_path = inherited ? inherited : "";
  const std::string shell = util::user_shell();
  auto answer = probe_login_shell(shell, limit);
  std::optional<std::string> resolved;
  if (answer) {
    resolved = path_from_probe_output(*answer);
    // Turning the answer into an error here lets the warning below read answer.error() for both
    // kinds of failure.
    if (!resolved) answer = std::unexpected(std::string("no PATH in its output"));
  }
  if (!resolved) {
    log::get(kTarget)->warn("local runs: could not read PATH from {}: {}; using the usual folders", shell,
                            answer.error());
    const char* home = std::getenv("HOME");
    resolved = fallback_search_path(home ? std::optional<std::string>(home) : std::nullopt);
  }
  // The resolved folders come first and win; folders only the host's PATH has remain reachable
  // after them.
  return merge_search_paths(*resolved, host_path);
}

void OnceText::get(std::function<void(const std::string&)> ready) {
  std::unique_lock guard(lock_);
  if (value_) {
    std::string value = *value_;
    // Released before the callback runs, so the callback may itself call get without deadlocking.
    guard.unlock();
    ready(value);
    return;
  }
  waiting_.push_back(std::move(ready));
  // The flag flips under the lock, so exactly one caller goes on to start the computation; the
  // others only leave their callback.
  if (std::exchange(started_, true)) return;
  guard.unlock();
  // Uses the cell from a detached thread, so the cell must outlive the computation.
  auto finish = [this] {
    std::string value = compute_();
    std::vector<std::function<void(const std::string&)>> waiting;
    {
      std::scoped_lock done(lock_);
      value_ = value;
      // Storing the value and taking the list under one lock leaves no gap: a request either is in
      // this list or finds the value set.
      waiting = std::exchange(waiting_, {});
    }
    for (auto& callback : waiting) callback(value);
  };
  try {
    std::thread(finish).detach();
  } catch (const std::system_error&) {
    finish();  // no thread to spare: compute here rather than leave every caller waiting
  }
}

// The callback refers to locals of this call, which is sound because the call does not return
// before the callback has set the result. Must not be called from within compute_, which would
// then wait for itself.
std::string OnceText::wait() {
  std::mutex done_lock;
  std::condition_variable done;
  std::optional<std::string> result;
  get([&](const std::string& value) {
    // Notifying while the lock is held keeps the waiter from returning and destroying the
    // condition variable during the call.
    std::scoped_lock guard(done_lock);
    result = value;
    done.notify_all();
  });
  std::unique_lock guard(done_lock);
  done.wait(guard, [&] { return result.has_value(); });
  return *result;
}

OnceText& login_path() {
  // Never deleted, since the detached thread may still be using the cell while the process exits.
  static auto* cell = new OnceText([] { return resolve_login_path(); });  // lives to the end of the process
  return *cell;
}

}  // namespace kestrin::local_runtime
