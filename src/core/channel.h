#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/outcome.h"
#include "platform/shell.h"

namespace kestrin::core {

/// A per-call stream to a page-side callback. Copyable; sending to a page that went away is silently dropped.
class Channel {
 public:
  /// A channel that delivers nowhere (an argument struct's member before decoding).
  Channel() = default;
  Channel(std::uint64_t id, platform::ChannelSink& sink) : id_(id), sink_(&sink) {}

  std::uint64_t id() const { return id_; }
  void send(const Json& item) const {
    if (sink_) sink_->send_json(id_, item);
  }
  void send(std::span<const std::uint8_t> bytes) const {
    if (sink_) sink_->send_bytes(id_, bytes);
  }
  /// Raw bytes (a byte vector would otherwise also convert to a JSON array).
  void send(const Bytes& bytes) const { send(std::span<const std::uint8_t>(bytes)); }

  /// The channel number in its wire form "__CHANNEL__:<n>", or nothing when the text is not one.
  static std::optional<std::uint64_t> parse_wire_form(std::string_view text);

 private:
  std::uint64_t id_ = 0;
  platform::ChannelSink* sink_ = nullptr;
};

}  // namespace kestrin::core
