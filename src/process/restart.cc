#include "process/restart.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "util/sys_error.h"

namespace kestrin::util {

std::expected<void, std::string> exec_in_place(const std::filesystem::path& executable) {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    arguments.emplace_back(text, start, end - start);
    start = end + 1;
  }
  if (arguments.empty()) arguments.emplace_back();
  arguments[0] = executable.string();
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // Sockets, the log file and the bus connection of this process must not live on in the new one.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  sigset_t before;
  ::pthread_sigmask(SIG_SETMASK, &none, &before);
  // Caught signals go back to their defaults by themselves; ignored ones would stay ignored.
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  struct sigaction pipe_before{};
  ::sigaction(SIGPIPE, &default_action, &pipe_before);
  ::execv(argv[0], argv.data());
  std::string error = util::SysError::last("execv").description();
  ::sigaction(SIGPIPE, &pipe_before, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return std::unexpected("cannot start " + executable.string() + ": " + error);
}

}  // namespace kestrin::util
