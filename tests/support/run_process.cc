/*
 * Runs a child program with its standard streams on pipes and collects its output and exit status.
 * One poll loop feeds the input and drains both outputs until they end, and only then is the child
 * reaped.
 */
#include "support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "fs/paths.h"
#include "util/handle.h"

namespace kestrin::testing {

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::string>& environment) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of the program; the copies that dup2 makes lack the
  // flag and pass through.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // execv does no PATH search, so argv[0] has to be a path. It returns only on failure, and
    // _exit then ends the child without running the test's exit handlers.
    execv(args[0], args.data());
    _exit(127);
  }
  util::Fd write_in(in[1]), read_out(out[0]), read_err(err[0]);
  close(in[0]);
  // While the parent held the write ends open, its reads would never reach end of file.
  close(out[1]);
  close(err[1]);
  // Otherwise writing to a child that has closed its input would kill the test; now write fails
  // and the loop closes the pipe. The setting stays for the whole process.
  signal(SIGPIPE, SIG_IGN);
  ProcessResult result;
  std::size_t written = 0;
  if (input.empty()) write_in.reset();
  while (read_out || read_err) {
    std::vector<pollfd> fds;
    if (read_out) fds.push_back({read_out.get(), POLLIN, 0});
    if (read_err) fds.push_back({read_err.get(), POLLIN, 0});
    if (write_in) fds.push_back({write_in.get(), POLLOUT, 0});
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    for (const auto& fd : fds) {
      if (!fd.revents) continue;
      if (write_in && fd.fd == write_in.get()) {
        ssize_t n = write(fd.fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 || written == input.size()) write_in.reset();
        continue;
      }
      char buffer[65536];
      ssize_t n = read(fd.fd, buffer, sizeof buffer);
      auto& target = fd.fd == read_out.get() ? result.out : result.err;
      if (n > 0) {
        target.append(buffer, static_cast<std::size_t>(n));
      } else if (fd.fd == read_out.get()) {
        read_out.reset();
      } else {
        read_err.reset();
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 9 is reported as 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::filesystem::path built_program(const std::string& name) {
  auto self = util::executable_path();
  if (!self) throw std::runtime_error(self.error());
  return self->parent_path() / name;
}

}  // namespace kestrin::testing
