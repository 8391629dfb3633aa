#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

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

  std::uint64_t id() const { return id_; }
  std::uint64_t page() const { return page_; }
  bool send(const Json& item) const { return sink_ && sink_->send_json(page_, id_, item); }
  bool send(std::span<const std::uint8_t> bytes) const { return sink_ && sink_->send_bytes(page_, id_, bytes); }
  /// Raw bytes (a byte vector would otherwise also convert to a JSON array).
  bool send(const Bytes& bytes) const { return send(std::span<const std::uint8_t>(bytes)); }

  /// The channel number in its wire form "__CHANNEL__:<n>", or nothing when the text is not one.
  static std::optional<std::uint64_t> parse_wire_form(std::string_view text);

 private:
  std::uint64_t id_ = 0;
  std::uint64_t page_ = 0;
  platform::ChannelSink* sink_ = nullptr;
};

}  // namespace kestrin::core
