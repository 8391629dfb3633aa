#pragma once
// One RAII owner for every C handle: file descriptors, GObjects, malloc'd strings, CURL, EVP.
#include <utility>

namespace kestrin::util {

/// Owns a C handle of type T and releases it with Release when it goes out of scope.
template <typename T, auto Release, T Invalid = T{}>
class Handle {
 public:
  Handle() = default;
  explicit Handle(T value) : value_(value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : value_(std::exchange(other.value_, Invalid)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.value_, Invalid));
    return *this;
  }
  ~Handle() { reset(); }

  /// The handle, still owned.
  [[nodiscard]] T get() const { return value_; }
  /// The handle, no longer owned.
  T release() { return std::exchange(value_, Invalid); }
  void reset(T value = Invalid) {
    if (value_ != Invalid) Release(value_);
    value_ = value;
  }
  explicit operator bool() const { return value_ != Invalid; }

 private:
  T value_ = Invalid;
};

inline void close_fd(int fd);
/// A file descriptor closed on destruction.
using Fd = Handle<int, close_fd, -1>;

}  // namespace kestrin::util

#include <unistd.h>
inline void kestrin::util::close_fd(int fd) { ::close(fd); }
