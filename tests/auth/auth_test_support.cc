/*
 * Gives the sign-in tests a log recorder, a child process that acts as the OpenID provider, and a
 * one-shot scripted browser. The provider's constructor starts node with both pipes attached, then
 * hands its output to a reader thread. That thread passes the port back through a promise and
 * stores other output lines under a lock, where waiting tests are woken. Shutdown depends on
 * order: closing the child's input makes it end, its end lets the reader finish, and then the
 * output descriptor can be closed.
 */
#include "auth_test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "util/logging.h"

// POSIX leaves this declaration to the program. Passing it to the spawn call lets node inherit the
// test's environment.
extern char** environ;

namespace kestrin::testing {

// Stores the payloads of one logger in memory. spdlog's base_sink holds its mutex while it calls
// sink_it_, so the reading method takes that same mutex before it copies the list.
class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> messages() {
    std::scoped_lock guard(this->mutex_);
    return messages_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    // The payload is a view that is valid during the logging call, so its bytes are copied. It is
    // the bare message without time or level, which lets tests match how it starts.
    messages_.emplace_back(message.payload.data(), message.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> messages_;
};

LogCapture::LogCapture(std::string_view target) : logger_(log::get(target)), sink_(std::make_shared<Sink>()) {
  logger_->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto& sinks = logger_->sinks();
  // Compares pointers, so just this capture's sink goes and the logger's other sinks stay.
  std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
}

std::vector<std::string> LogCapture::messages() const { return sink_->messages(); }

OidcProvider::OidcProvider() {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If node inherited the write end
  // of its own input, it would not see end of file when the destructor closes the parent's copy.
  // The dup2 actions below give it descriptors 0 and 1 without that flag.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::string script = std::string(KESTRIN_AUTH_PEER_DIR) + "/provider.js";
  std::vector<char*> argv{const_cast<char*>("node"), script.data(), nullptr};
  // Returns an error number instead of setting errno, and looks for node on the PATH.
  int spawned = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  if (spawned != 0) throw std::runtime_error("cannot start node");

  std::promise<std::string> port_line;
  auto port_future = port_line.get_future();
  reader_ = std::thread([this, port_line = std::move(port_line)]() mutable {
    std::string pending;
    char buffer[4096];
    bool port_seen = false;
    for (;;) {
      ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
      // Zero means that no write end of the pipe is left, which can happen because the parent
      // closed its own copy after the spawn.
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      // A read may end in the middle of a line or bring several. After "PORT 41" and then
      // "23\nREV", the loop takes "PORT 4123" and keeps "REV" for the next read.
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        // A promise accepts one value, so a later PORT line is stored like ordinary output.
        if (!port_seen && line.starts_with("PORT ")) {
          port_seen = true;
          port_line.set_value(line.substr(5));
          continue;
        }
        std::scoped_lock guard(lock_);
        lines_.push_back(line);
        changed_.notify_all();
      }
    }
    // Releases the constructor at once when the child ends without a port, instead of after the
    // full 30 seconds.
    if (!port_seen) port_line.set_value("");
  });
  if (port_future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    throw std::runtime_error("the OpenID provider did not start");
  auto port = port_future.get();
  if (port.empty()) throw std::runtime_error("the OpenID provider ended before listening (npm ci in tests/auth/peer?)");
  issuer_ = "http://127.0.0.1:" + port;
}

OidcProvider::~OidcProvider() {
  ::close(stdin_fd_);  // the provider ends when its input closes
  if (pid_ > 0) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs, so any other result ends the
    // polling. A child that outlasts 2 seconds is killed and then reaped.
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, std::chrono::seconds(2))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // The reader still uses stdout_fd_, so it is joined before that descriptor is closed.
  if (reader_.joinable()) reader_.join();
  ::close(stdout_fd_);
}

std::vector<std::string> OidcProvider::lines() const {
  std::scoped_lock guard(lock_);
  return lines_;
}

bool OidcProvider::wait_for_line(const std::string& line, std::size_t seen_before, std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  // The condition is tested before the first wait, so a line that has already arrived counts. With
  // seen_before 1, the second copy of the line satisfies it. Gives false on timeout.
  return changed_.wait_for(guard, timeout, [&] {
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) > seen_before;
  });
}

std::size_t OidcProvider::count(const std::string& line) const {
  std::scoped_lock guard(lock_);
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

std::string run_browser(const std::string& url) {
  // The quotes stop the shell from acting on the & between query parameters, so the URL must not
  // contain a single quote.
  std::string command = "node '" + std::string(KESTRIN_AUTH_PEER_DIR) + "/browser.js' '" + url + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "cannot start the browser";
  std::string out;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string catalogue_with_identity(const std::string& identity_url) {
  // The ordered variant keeps members in the order they are added, so the text is the same each
  // time.
  nlohmann::ordered_json catalogue;
  for (const char* name : {"production", "preproduction", "staging"}) {
    std::string host = std::string("https://api.") + name + ".kestrin.test";
    std::string web = std::string("https://app.") + name + ".kestrin.test";
    catalogue[name] = {{"apiBaseUrl", host + "/kestrin-api/"}, {"serverUrl", host + "/"},
                       {"identityUrl", identity_url},          {"webOrigin", web},
                       {"settingsUrl", web + "/settings"},     {"dashboardUrl", web + "/dashboard"}};
  }
  return catalogue.dump(2);
}

}  // namespace kestrin::testing
