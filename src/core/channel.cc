/*
 * Parses channel numbers and does the byte accounting that pauses and resumes producers. add
 * raises a channel's count, release lowers it, and pause_if_full stores a callback while the count
 * is over the window; release and clear hand stored callbacks back without running them.
 */
#include "core/channel.h"

#include <algorithm>
#include <charconv>

namespace kestrin::core {

std::optional<std::uint64_t> Channel::parse_wire_form(std::string_view text) {
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  std::uint64_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Overflow, an empty number and trailing text are all refused: "__CHANNEL__:7" gives 7,
  // "__CHANNEL__:7x" nothing.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

void ChannelWindows::add(std::uint64_t channel, std::size_t bytes) {
  if (bytes > 0) channels_[channel].outstanding += bytes;
}

ChannelWindows::Resumptions ChannelWindows::release(std::uint64_t channel, std::size_t bytes) {
  auto found = channels_.find(channel);
  if (found == channels_.end()) return {};
  Window& window = found->second;
  // Capped so that the unsigned count stops at zero instead of wrapping.
  window.outstanding -= std::min(window.outstanding, bytes);
  // With a window of 100, a producer pauses at 101 bytes and resumes at 50.
  if (window.outstanding > window_ / 2) return {};
  Resumptions resumed = std::move(window.paused);
  if (window.outstanding == 0)
    channels_.erase(found);
  else
    window.paused.clear();
  return resumed;
}

bool ChannelWindows::pause_if_full(std::uint64_t channel, std::function<void()>& on_room) {
  auto found = channels_.find(channel);
  if (found == channels_.end() || found->second.outstanding <= window_) return false;
  // The callback is moved only here; on false the caller still holds it.
  found->second.paused.push_back(std::move(on_room));
  return true;
}

ChannelWindows::Resumptions ChannelWindows::clear() {
  Resumptions resumed;
  for (auto& [channel, window] : channels_)
    for (auto& on_room : window.paused) resumed.push_back(std::move(on_room));
  channels_.clear();
  return resumed;
}

std::size_t ChannelWindows::outstanding(std::uint64_t channel) const {
  auto found = channels_.find(channel);
  return found == channels_.end() ? 0 : found->second.outstanding;
}

}  // namespace kestrin::core
