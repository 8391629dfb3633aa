#pragma once
// The page bridge: commands from the page (script messages answered through their reply), and what the host
// pushes to the page (channel items and events), batched into scripts per main-loop turn. Answers of pool
// commands join the same queue, so a call's answer reaches the page before what was sent after it.
//
// Flow control is per channel: sending never blocks. The bridge script acknowledges each push once the page's
// handlers have run it; a channel whose items not yet run exceed its window asks its producer to pause
// (pause_if_full) and resumes it when the page has caught up, so a slow channel never holds another.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

#include "core/channel.h"
#include "core/dispatcher.h"
#include "gtk/signal_connections.h"
#include "platform/shell.h"
#include "util/glib_handle.h"

namespace kestrin::gtk {

/// Owned through a shared pointer: main-loop tasks and script callbacks hold it weakly.
class PageBridge final : public platform::ChannelSink, public std::enable_shared_from_this<PageBridge> {
 public:
  /// Made on the main thread, which is the thread that runs main commands and answers them directly.
  PageBridge();
  ~PageBridge() override;
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  void set_dispatcher(core::Dispatcher* dispatcher) { dispatcher_ = dispatcher; }
  /// Whether calls can be dispatched yet.
  bool ready() const { return dispatcher_ != nullptr; }

  /// Takes the commands of a new main window's page and pushes to it; the page number moves on.
  void attach_view(WebKitWebView* view, WebKitUserContentManager* content);
  /// The window is going: pushes in flight are cancelled and the page number moves on.
  void detach_view();
  /// A new document was committed in the web view (a navigation or a reload).
  void page_committed();

  /// Dispatches one call of the page shown now; only the application's own page may call commands, anything
  /// else is refused like an unlisted command. Main thread, once ready().
  void dispatch(std::string_view command, core::Json args, std::optional<core::RawBody> raw, core::Responder respond,
                const core::RepeatedMembers& repeated = {});

  /// Sends an event to the page shown now.
  void emit(std::string_view event, const nlohmann::ordered_json& payload);

  // platform::ChannelSink
  std::uint64_t current_page() const override { return page_.load(std::memory_order_acquire); }
  bool send_json(std::uint64_t page, std::uint64_t channel, const nlohmann::ordered_json& item) override;
  bool send_bytes(std::uint64_t page, std::uint64_t channel, std::span<const std::uint8_t> item) override;
  bool pause_if_full(std::uint64_t page, std::uint64_t channel, std::function<void()> on_room) override;

  /// Whether the web view shows the application's own origin.
  bool page_is_application() const;

  /// Bytes of pushed script text each channel may have queued or not yet run by the page before its producer
  /// is asked to pause.
  static constexpr std::size_t kChannelWindowBytes = 8 * 1024 * 1024;

  /// Runs push scripts instead of a web view; `sequence` names the push in its acknowledgement (0: none is
  /// expected). For tests of the flow control, which acknowledge through acknowledge().
  using ScriptRunner = std::function<void(const std::string& script, std::uint64_t sequence)>;
  void attach_runner(ScriptRunner runner);
  /// The page has run push `sequence` (or no acknowledgement of it will come): the window of each channel it
  /// carried is released. Pushes of a page before, and numbers never pushed, are ignored. Main thread.
  void acknowledge(std::uint64_t sequence);
  /// Bytes of `channel` of the page shown now that are queued or not yet run by the page.
  std::size_t outstanding(std::uint64_t channel);

 private:
  // Either a script (a _deliver call being filled) or the answer of a call.
  struct Batch {
    std::uint64_t page = 0;
    std::string script;
    std::uint64_t sequence = 0;                                   // named in the page's acknowledgement
    std::vector<std::pair<std::uint64_t, std::size_t>> channels;  // bytes of each channel's items in it
    std::function<void()> answer;
  };

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    PageBridge* self);
  static void on_acknowledgement(WebKitUserContentManager*, WebKitJavascriptResult* result, PageBridge* self);

  void next_page();
  bool queue_item(std::uint64_t page, std::optional<std::uint64_t> channel, std::string_view item);
  void queue_answer(std::function<void()> answer);
  void schedule_flush();
  void flush();

  const std::thread::id main_thread_;
  core::Dispatcher* dispatcher_ = nullptr;
  WebKitWebView* view_ = nullptr;                    // the main window's, while attached
  ScriptRunner runner_;                              // instead of a view, in tests
  util::GObjectPtr<GCancellable> pushes_in_flight_;  // cancelled when the view goes
  SignalConnections signals_;

  std::atomic<std::uint64_t> page_{0};

  std::mutex push_lock_;  // guards everything below
  std::string document_;  // the page's own token for its document, learnt from its first call
  std::deque<Batch> pending_batches_;
  core::ChannelWindows windows_{kChannelWindowBytes};  // the page shown now's channels: queued or not yet run
  // Pushes of the page shown now handed over and not yet acknowledged, by sequence number.
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::size_t>>> unacknowledged_;
  std::uint64_t next_sequence_ = 1;  // never reused, so an acknowledgement from a page before matches nothing
  bool flush_scheduled_ = false;
};

}  // namespace kestrin::gtk
