#include "util/cancel.h"

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace kestrin::util {
namespace {

void signal_fd(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

}  // namespace

void CancelToken::trigger() {
  triggered_.store(true, std::memory_order_release);
  std::scoped_lock guard(fd_lock_);
  if (fd_) signal_fd(fd_.get());
}

int CancelToken::fd() const {
  std::scoped_lock guard(fd_lock_);
  if (!fd_) {
    fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // A trigger that came before the descriptor existed still has to show on it.
    if (fd_ && triggered()) signal_fd(fd_.get());
  }
  return fd_.get();
}

}  // namespace kestrin::util
