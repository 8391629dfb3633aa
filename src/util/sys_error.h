#pragma once
// The failure of a system call: which call failed and the errno it left, so that callers can both classify
// the error and show it.
#include <cerrno>
#include <expected>
#include <string>
#include <string_view>

namespace kestrin::util {

struct [[nodiscard]] SysError {
  std::string_view call;  // "open", "rename", ...; always a literal
  int code = 0;           // the errno

  /// The error of `call` as errno holds it now.
  [[nodiscard]] static SysError last(std::string_view call) { return SysError{call, errno}; }

  /// The system's description of the errno alone ("No such file or directory").
  [[nodiscard]] std::string description() const;
  /// The call and the description: "open: No such file or directory".
  [[nodiscard]] std::string message() const;
  bool operator==(const SysError&) const = default;
};

template <typename T>
using SysResult = std::expected<T, SysError>;

}  // namespace kestrin::util
