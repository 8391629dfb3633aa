/*
 * Turns a notice from the page into a desktop notification and an unseen count on the badge. The
 * decoder checks the JSON shape and fills a RawNotice; notify_run then checks the thread id, clips
 * the texts and, unless the main window has focus, updates the tracker and shows the composed
 * wording. The tracker lives in the host's state and is changed here under notifications_lock.
 * Clipping has to come before composing, since it also turns blank texts into absent ones, which
 * select the default wording.
 */
#include "core/run_notifications.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "url/utf8.h"
#include "util/logging.h"

namespace kestrin::core {
namespace {

// Both limits count Unicode scalar values, not bytes, and include the ellipsis of a shortened
// text.
constexpr std::size_t kTitleLimit = 120;
constexpr std::size_t kDetailLimit = 200;

struct KindName {
  std::string_view name;
  NoticeKind kind;
};
// The error for an unknown kind spells these names out again, so a new entry must be added there
// too.
constexpr std::array kKinds = {KindName{"approval-needed", NoticeKind::ApprovalNeeded},
                               KindName{"run-finished", NoticeKind::RunFinished},
                               KindName{"run-failed", NoticeKind::RunFailed}};

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

struct ScalarValue {
  char32_t code;
  std::size_t offset, length;  // bytes in the text
};

// The text is well-formed UTF-8 here.
std::vector<ScalarValue> scalar_values(std::string_view text) {
  std::vector<ScalarValue> out;
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length, and each continuation byte adds six bits. For E2 80 A6 the
    // length is 3 and the code grows from 0x2 to 0x80 to 0x2026.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back({code, i, length});
    i += length;
  }
  return out;
}

// Decoder messages in the registry's wording ("missing field `threadId`").
[[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(const Json& object,
                                                                                   std::string_view name) {
  auto found = object.find(name);
  // A missing member and an explicit null both mean "not given". The outer expected carries a type
  // error, the inner optional the absence.
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) return std::unexpected(invalid_type(*found, "a string"));
  return found->get<std::string>();
}

}  // namespace

// The checks run in a fixed order and the first failure is the one reported: object, repeated
// members, kind, threadId, title, detail. Members with other names are ignored.
std::expected<RawNotice, std::string> ArgDecoder<RawNotice>::decode(const Json& value, const DecodeContext& context) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct RawNotice"));
  // The parsed object kept one value of a member given twice; the call's text tells.
  for (std::string_view member : {"kind", "threadId", "title", "detail"})
    if (context.member_repeated(member)) return std::unexpected(fmt::format("duplicate field `{}`", member));
  RawNotice notice;
  auto kind = value.find("kind");
  if (kind == value.end()) return std::unexpected("missing field `kind`");
  if (!kind->is_string()) return std::unexpected(invalid_type(*kind, "a string"));
  auto named = std::find_if(kKinds.begin(), kKinds.end(),
                            [&](const KindName& k) { return k.name == kind->get_ref<const std::string&>(); });
  // The rejected value is quoted through dump with the replace handler, because the default
  // handler throws on invalid UTF-8.
  if (named == kKinds.end())
    return std::unexpected(
        fmt::format("unknown variant {}, expected one of `approval-needed`, `run-finished`, `run-failed`",
                    kind->dump(-1, ' ', false, Json::error_handler_t::replace)));
  notice.kind = named->kind;
  auto thread = value.find("threadId");
  if (thread == value.end()) return std::unexpected("missing field `threadId`");
  if (!thread->is_string()) return std::unexpected(invalid_type(*thread, "a string"));
  // Only the type is checked here. An id with forbidden characters decodes well and is dropped
  // later by notify_run.
  notice.thread_id = thread->get<std::string>();
  auto title = optional_text(value, "title");
  if (!title) return std::unexpected(title.error());
  auto detail = optional_text(value, "detail");
  if (!detail) return std::unexpected(detail.error());
  notice.title = std::move(*title);
  notice.detail = std::move(*detail);
  return notice;
}

bool is_valid_thread_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::optional<std::string> clip(std::string_view text, std::size_t limit) {
  // Repaired first, because scalar_values relies on well-formed UTF-8. All offsets below refer to
  // this copy, not to the caller's text.
  std::string valid = util::utf8_lossy(text);
  auto values = scalar_values(valid);
  auto first = std::find_if(values.begin(), values.end(), [](const auto& v) { return !is_white_space(v.code); });
  if (first == values.end()) return std::nullopt;
  // base() of the reverse iterator points one past the last visible character. A visible character
  // is known to exist by now, so last - 1 is valid.
  auto last =
      std::find_if(values.rbegin(), values.rend(), [](const auto& v) { return !is_white_space(v.code); }).base();
  auto count = static_cast<std::size_t>(last - first);
  // For "  Fix it " the first offset is 2 and the last character sits at byte 7 with length 1, so
  // 7 + 1 - 2 = 6 bytes are kept.
  if (count <= limit) return valid.substr(first->offset, (last - 1)->offset + (last - 1)->length - first->offset);
  if (limit == 0) return std::string();
  // The first limit - 1 values, then the ellipsis.
  auto cut = first + static_cast<std::ptrdiff_t>(limit - 1);
  // With limit 4, "abcdef" keeps "abc" and gains the ellipsis. With limit 1 nothing is kept before
  // it, and cut - 1 would lie before the first kept character, hence the separate case.
  std::size_t end = cut == first ? first->offset : (cut - 1)->offset + (cut - 1)->length;
  return valid.substr(first->offset, end - first->offset) + "\u2026";
}

NotificationText compose_notification(NoticeKind kind, const std::optional<std::string>& title,
                                      const std::optional<std::string>& detail) {
  // The title is optional in each wording; an approval notice with a detail shows the detail
  // alone, and a finished run ignores its detail.
  const std::string task = title.value_or("Your task");
  switch (kind) {
    case NoticeKind::ApprovalNeeded:
      return {"Approval needed", detail ? *detail : task + " is waiting for your approval."};
    case NoticeKind::RunFinished: return {"Run finished", task + " is done."};
    case NoticeKind::RunFailed: return {"Run failed", detail ? task + ": " + *detail : task + " failed."};
  }
  return {};
}

void notify_run(Host& host, const RawNotice& notice) {
  if (!is_valid_thread_id(notice.thread_id)) return;
  auto title = notice.title ? clip(*notice.title, kTitleLimit) : std::nullopt;
  auto detail = notice.detail ? clip(*notice.detail, kDetailLimit) : std::nullopt;
  auto& shell = host.shell();
  auto& state = host.state();
  std::scoped_lock guard(state.notifications_lock);
  // A focus that cannot be told counts as none: a notification too many beats one the user never sees.
  if (shell.main_window_focused().value_or(false)) return;
  auto& tracker = state.notifications;
  // Stops at the maximum instead of wrapping round to zero.
  if (tracker.unseen < std::numeric_limits<std::uint32_t>::max()) ++tracker.unseen;
  // Threads are listed once while unseen counts notices: two notices from one thread give a count
  // of 2 and a single entry.
  if (std::find(tracker.threads.begin(), tracker.threads.end(), notice.thread_id) == tracker.threads.end())
    tracker.threads.push_back(notice.thread_id);
  // Without a window the badge is left alone, but the count above is kept.
  if (shell.main_window_exists()) shell.set_badge(tracker.unseen);
  auto text = compose_notification(notice.kind, title, detail);
  // The outcome arrives later; the tracker keeps its count either way.
  shell.notify(text.title, text.body, [](std::expected<void, std::string> shown) {
    if (!shown) log::get(log::kLib)->warn("notification failed: {}", shown.error());
  });
}

}  // namespace kestrin::core
