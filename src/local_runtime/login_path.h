#pragma once
// The search path (PATH) the user's own login shell has, for the local runtime: asked of the shell once per
// run, with a list of the usual tool folders when the shell gives no answer.
#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::local_runtime {

inline constexpr std::string_view kPathStartMarker = "__KESTRIN_PATH_START__";
inline constexpr std::string_view kPathEndMarker = "__KESTRIN_PATH_END__";
inline constexpr std::chrono::seconds kLoginShellLimit{10};

/// The PATH between the last start marker and the first end marker after it, trimmed; nothing when a marker is
/// missing or the text between them is blank or holds no "/".
[[nodiscard]] std::optional<std::string> path_from_probe_output(std::string_view output);

/// Asks `shell` for its PATH as a login and interactive shell, in a session of its own with no input, and waits
/// at most `limit` for it to end; the error says why there is no answer. The shell and everything it started
/// are gone when this returns.
[[nodiscard]] std::expected<std::string, std::string> probe_login_shell(const std::string& shell,
                                                                        std::chrono::milliseconds limit);

/// Whether node version folder name `a` ("v20.11.1") is lower than `b`: leading "v"s dropped, dot-separated
/// unsigned numbers (anything else counts as 0) compared in order, a longer sequence higher than its prefix.
[[nodiscard]] bool node_version_less(std::string_view a, std::string_view b);

/// The usual tool folders that exist, joined with ":": the system and package-manager folders, then with a
/// home folder the per-user tool folders and the bin folder of the highest installed node version.
[[nodiscard]] std::string fallback_search_path(const std::optional<std::string>& home);

/// `first` then `second`, split at ":", without empty or repeated entries, joined with ":".
[[nodiscard]] std::string merge_search_paths(std::string_view first, std::string_view second);

/// The whole resolution: the shell's answer (or, with a warning, the fallback list) merged with the host's own
/// PATH. Blocks for up to `limit`.
[[nodiscard]] std::string resolve_login_path(std::chrono::milliseconds limit = kLoginShellLimit);

/// A once-only cell for a text computed on a thread of its own: the first request starts the computation,
/// every request (earlier, concurrent or later) receives the same value.
class OnceText {
 public:
  explicit OnceText(std::function<std::string()> compute) : compute_(std::move(compute)) {}
  OnceText(const OnceText&) = delete;
  OnceText& operator=(const OnceText&) = delete;

  /// Calls `ready` with the value: at once when it is known, otherwise on the computing thread when it is.
  void get(std::function<void(const std::string&)> ready);
  /// Starts the computation if it has not started; returns at once.
  void start() {
    get([](const std::string&) {});
  }
  /// Blocks until the value is known.
  [[nodiscard]] std::string wait();

 private:
  std::function<std::string()> compute_;
  std::mutex lock_;
  bool started_ = false;
  std::optional<std::string> value_;                              // under lock_
  std::vector<std::function<void(const std::string&)>> waiting_;  // under lock_
};

/// The process-wide login PATH, resolved at most once per run.
OnceText& login_path();

}  // namespace kestrin::local_runtime
