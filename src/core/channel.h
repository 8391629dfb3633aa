#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/outcome.h"
#include "platform/shell.h"

namespace kestrin::core {

/// A per-call stream to a page-side callback, bound to the page that made the call. Copyable. Sending to a page
/// that went away (reloaded, replaced, closed) drops the item and returns false, so the work feeding the
/// channel can stop.
class Channel {
 public:
  /// A channel that delivers nowhere (an argument struct's member before decoding).
  Channel() = default;
  Channel(std::uint64_t id, std::uint64_t page, platform::ChannelSink& sink) : id_(id), page_(page), sink_(&sink) {}

  [[nodiscard]] std::uint64_t id() const { return id_; }
  [[nodiscard]] std::uint64_t page() const { return page_; }
  // A send's result may be ignored: a producer with nothing more to send after it need not check it.
  // NOLINTBEGIN(modernize-use-nodiscard)
  bool send(const Json& item) const { return sink_ && sink_->send_json(page_, id_, item); }
  bool send(std::span<const std::uint8_t> bytes) const { return sink_ && sink_->send_bytes(page_, id_, bytes); }
  /// Raw bytes (a byte vector would otherwise also convert to a JSON array).
  bool send(const Bytes& bytes) const { return send(std::span<const std::uint8_t>(bytes)); }
  // NOLINTEND(modernize-use-nodiscard)
  /// After a send: true when the page is behind on this channel by more than its window; the producer pauses
  /// and `on_room` runs once the page has caught up or gone (see platform::ChannelSink::pause_if_full).
  bool pause_if_full(std::function<void()> on_room) const {
    return sink_ && sink_->pause_if_full(page_, id_, std::move(on_room));
  }

  /// The channel number in its wire form "__CHANNEL__:<n>", or nothing when the text is not one.
  static std::optional<std::uint64_t> parse_wire_form(std::string_view text);

 private:
  std::uint64_t id_ = 0;
  std::uint64_t page_ = 0;
  platform::ChannelSink* sink_ = nullptr;
};

/// The bytes each channel of one page has queued and not yet run by the page, held against one window per
/// channel, with the producers paused until their channel has room again. Not locked: its owner (a shell's
/// sink) guards it, and runs the returned resumptions once it has let go of its lock.
class ChannelWindows {
 public:
  using Resumptions = std::vector<std::function<void()>>;

  /// `window`: the bytes a channel may have outstanding before its producer is asked to pause; a paused
  /// producer resumes once its channel is down to half of that, so it sends in long runs, not item by item.
  explicit ChannelWindows(std::size_t window) : window_(window) {}

  std::size_t window() const { return window_; }
  /// `bytes` more of `channel` are on their way to the page.
  void add(std::uint64_t channel, std::size_t bytes);
  /// The page has run `bytes` of `channel`'s items; returns the producers that may go on.
  [[nodiscard]] Resumptions release(std::uint64_t channel, std::size_t bytes);
  /// Keeps `on_room` and returns true when `channel` is over its window; otherwise false.
  bool pause_if_full(std::uint64_t channel, std::function<void()>& on_room);
  /// The page went: every count is dropped; returns every paused producer (their next send fails).
  [[nodiscard]] Resumptions clear();
  /// Bytes of `channel` on their way to the page.
  std::size_t outstanding(std::uint64_t channel) const;

 private:
  struct Window {
    std::size_t outstanding = 0;
    Resumptions paused;
  };
  std::size_t window_;
  std::unordered_map<std::uint64_t, Window> channels_;  // only channels with bytes outstanding or a producer paused
};

}  // namespace kestrin::core
