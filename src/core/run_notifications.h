#pragma once
// Run notifications: the page tells the host that a run needs approval, finished or failed; the host shows a
// system notification while the user looks elsewhere and keeps the launcher badge at the unseen count.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/host.h"

namespace kestrin::core {

enum class NoticeKind { ApprovalNeeded, RunFinished, RunFailed };

/// The page's notice: what happened in which thread.
struct RawNotice {
  NoticeKind kind = NoticeKind::RunFinished;
  std::string thread_id;
  std::optional<std::string> title;
  std::optional<std::string> detail;
};

template <>
struct ArgDecoder<RawNotice> {
  [[nodiscard]] static std::expected<RawNotice, std::string> decode(const Json& value, const DecodeContext&);
};

/// 1 to 128 ASCII letters, digits, "-" and "_".
[[nodiscard]] bool is_valid_thread_id(std::string_view id);

/// `text` trimmed of white space at both ends, nothing when that leaves it empty, and cut to `limit` Unicode
/// scalar values with "…" as the last one when it is longer.
[[nodiscard]] std::optional<std::string> clip(std::string_view text, std::size_t limit);

struct NotificationText {
  std::string title;
  std::string body;
};

/// The notification for a notice whose title and detail are already clipped.
[[nodiscard]] NotificationText compose_notification(NoticeKind kind, const std::optional<std::string>& title,
                                                    const std::optional<std::string>& detail);

/// Shows the notice when the main window does not have focus and counts it on the badge. An invalid thread id
/// is ignored. Main thread.
void notify_run(Host& host, const RawNotice& notice);

}  // namespace kestrin::core
