#include "util/sys_error.h"

#include <system_error>

namespace kestrin::util {

// The generic category reads strerror_r, which is safe from every thread (strerror is not).
std::string SysError::description() const { return std::generic_category().message(code); }

std::string SysError::message() const {
  std::string text(call);
  text += ": ";
  text += description();
  return text;
}

}  // namespace kestrin::util
