#pragma once
// The structured failure of the workspace, file, terminal and watcher commands, and the mapping of
// operating-system errors onto it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/outcome.h"
#include "util/sys_error.h"

namespace kestrin::local_workspace {

struct [[nodiscard]] HostError {
  HostError(std::uint16_t status, std::string_view code, std::string message)
      : status(status), code(code), message(std::move(message)) {}

  std::uint16_t status = 500;
  std::string_view code = "internal";  // always a literal
  std::string message;
  std::optional<std::string> etag;    // only with "etag_mismatch"
  std::optional<std::uint64_t> size;  // only with "too_large"
  std::optional<bool> binary;         // only with "too_large"

  /// The rejection value the page receives: "status", "code", "message" and the optional members present.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  bool operator==(const HostError&) const = default;
};

template <typename T>
using Result = std::expected<T, HostError>;

/// The rejection value of a command that failed with `error`.
inline core::Rejection to_rejection(const HostError& error) { return core::Rejection{error.to_json()}; }

inline constexpr std::uint64_t kMebibyte = 1'048'576;

HostError bad_request(std::string message);
/// 403 "outside_root": "{} is outside the folder".
HostError outside_root(std::string_view path_text);
/// 404 "not_found": "{} not found".
HostError not_found(std::string_view path_text);
/// 409 "conflict": "{} is a folder".
HostError is_a_folder(std::string_view path_text);
/// 409 "conflict": "{} is a file".
HostError is_a_file(std::string_view path_text);
/// 412 "etag_mismatch" carrying the file's current etag ("" when the file is gone).
HostError etag_mismatch(std::string_view path_text, std::string current_etag);
/// 413 "too_large": "{} is larger than {} MB"; `limit_bytes` is a whole number of mebibytes.
HostError too_large(std::string_view path_text, std::uint64_t limit_bytes, std::uint64_t size);
/// 400 "bad_request": "The operation failed: {}" for a job that crashed or was cancelled.
HostError operation_failed(std::string_view description);
/// Classifies an operating-system error met while working on `path_text` by its errno; "internal" errors carry
/// the system's description.
HostError io_error(std::string_view path_text, const util::SysError& error);

}  // namespace kestrin::local_workspace
