#pragma once
// The page bridge: commands from the page (script messages answered through their reply), and what the host
// pushes to the page (channel items and events), batched into scripts per main-loop turn with flow control.
// Answers of pool commands join the same queue, so a call's answer reaches the page before what was sent
// after it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <webkit2/webkit2.h>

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
  void dispatch(std::string_view command, core::Json args, std::optional<core::RawBody> raw,
                core::Responder respond, const core::RepeatedMembers& repeated = {});

  /// Sends an event to the page shown now.
  void emit(std::string_view event, const nlohmann::ordered_json& payload);

  // platform::ChannelSink
  std::uint64_t current_page() const override { return page_.load(std::memory_order_acquire); }
  bool send_json(std::uint64_t page, std::uint64_t channel, const nlohmann::ordered_json& item) override;
  bool send_bytes(std::uint64_t page, std::uint64_t channel, std::span<const std::uint8_t> item) override;

  /// Whether the web view shows the application's own origin.
  bool page_is_application() const;

 private:
  // Either a script (a _deliver call being filled) or the answer of a call.
  struct Batch {
    std::uint64_t page = 0;
    std::string script;
    std::size_t weight = 0;
    std::function<void()> answer;
  };

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    PageBridge* self);

  void next_page();
  bool queue_item(std::uint64_t page, std::string_view item, std::size_t weight);
  void queue_answer(std::function<void()> answer);
  void schedule_flush();
  void flush();
  void release_in_flight(std::uint64_t page, std::size_t weight);

  const std::thread::id main_thread_;
  core::Dispatcher* dispatcher_ = nullptr;
  WebKitWebView* view_ = nullptr;  // the main window's, while attached
  util::GObjectPtr<GCancellable> pushes_in_flight_;  // cancelled when the view goes
  SignalConnections signals_;

  std::atomic<std::uint64_t> page_{0};

  // Senders off the main thread wait while too much is queued or not yet run by the page, so a fast producer
  // cannot outrun the page without bound.
  std::mutex push_lock_;
  std::condition_variable push_drained_;
  std::string document_;              // the page's own token for its document, learnt from its first call
  std::deque<Batch> pending_batches_;
  std::size_t pending_weight_ = 0;    // bytes queued for the next flush
  std::size_t in_flight_weight_ = 0;  // bytes of this page handed to the web view and not yet run
  bool flush_scheduled_ = false;
};

}  // namespace kestrin::gtk
