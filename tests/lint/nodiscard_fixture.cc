// Declarations the [[nodiscard]] check must report (each marked so at its end) and must leave alone. Only read by
// tests/lint/check_nodiscard_test.sh, never built.
#include <expected>
#include <functional>
#include <string>

namespace fixture {

struct Error {};
template <typename T>
using Result = std::expected<T, std::string>;
template <typename T>
using SysResult = std::expected<T, Error>;

Result<int> undeclared();  // reported
[[nodiscard]] Result<int> declared();
Result<int> declared() { return 1; }     // inherits the attribute of its first declaration
std::expected<void, int> spelled_out();  // reported

namespace {
SysResult<void> helper() { return {}; }  // reported
}  // namespace

struct Service {
  Result<int> member() const;  // reported
  [[nodiscard]] virtual Result<int> checked();
  static std::expected<int, int> make(int);  // reported
  friend Result<void> befriended(Service&);  // reported
  virtual ~Service() = default;
};

struct Derived : Service {
  Result<int> checked() override;  // reported
};

template <typename T>
Result<T> generic(T value) {  // reported
  return value;
}
template <typename T>
[[nodiscard]] Result<T> checked_generic(T value) {
  return value;
}

int user() {
  auto lambda = []() -> Result<int> { return 1; };
  std::function<Result<int>()> stored = lambda;
  (void)generic(1);
  (void)checked_generic(2);
  return stored ? 0 : 1;
}

// Other return types are not this check's concern.
int plain();
std::string text();

}  // namespace fixture
