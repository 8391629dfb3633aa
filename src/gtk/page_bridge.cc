#include "gtk/page_bridge.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/call_text.h"
#include "gtk/app_origin.h"
#include "gtk/main_loop.h"
#include "json/json_depth.h"
#include "json/json_text.h"
#include "url/base64.h"

namespace kestrin::gtk {
namespace {

constexpr std::size_t kBatchBytes = 1024 * 1024;
// The page's document token is its own random text; anything longer or stranger is not one.
constexpr std::size_t kMaxDocumentTokenLength = 64;

bool is_document_token(const std::string& text) {
  return !text.empty() && text.size() <= kMaxDocumentTokenLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return g_ascii_isalnum(c) || c == '-' || c == '_'; });
}

void unref_reply(WebKitScriptMessageReply* reply) { webkit_script_message_reply_unref(reply); }
using ReplyRef = util::Handle<WebKitScriptMessageReply*, unref_reply, nullptr>;

// A page call waiting for its answer; answered once, on the main thread.
struct PendingReply {
  ReplyRef reply;
  util::GObjectPtr<JSCContext> context;
};

// The answer's envelope as JSON text: {"ok": true, "result": ...} or {"ok": false, "error": ...}.
std::string reply_text(const core::Outcome& outcome) {
  if (!outcome) return util::dump_json({{"ok", false}, {"error", outcome.error().value}});
  if (const auto* json = std::get_if<core::Json>(&*outcome)) return util::dump_json({{"ok", true}, {"result", *json}});
  // A result already written as JSON text goes into the envelope as it is.
  if (const auto* text = std::get_if<core::JsonText>(&*outcome)) return R"({"ok":true,"result":)" + text->text + "}";
  // Raw bytes asked for through a JSON call arrive as base64 text; the raw-body path returns them as they are.
  return util::dump_json({{"ok", true}, {"result", util::encode_standard(std::get<core::Bytes>(*outcome))}});
}

// A push script handed to the web view, until the web view has run it.
struct InFlightPush {
  std::weak_ptr<PageBridge> bridge;
  std::uint64_t sequence;
};

}  // namespace

PageBridge::PageBridge() : main_thread_(std::this_thread::get_id()) {}

PageBridge::~PageBridge() {
  if (pushes_in_flight_) g_cancellable_cancel(pushes_in_flight_.get());
}

void PageBridge::attach_view(WebKitWebView* view, WebKitUserContentManager* content) {
  detach_view();
  view_ = view;
  pushes_in_flight_.reset(g_cancellable_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kestrin", nullptr);
  signals_.connect(content, "script-message-with-reply-received::kestrin", &PageBridge::on_script_message, this);
  // Acknowledgements need no answer: a plain message handler spares the reply.
  signals_.connect(content, "script-message-received::kestrinAck", &PageBridge::on_acknowledgement, this);
  webkit_user_content_manager_register_script_message_handler(content, "kestrinAck");
  next_page();
}

void PageBridge::attach_runner(ScriptRunner runner) {
  detach_view();
  runner_ = std::move(runner);
  next_page();
}

void PageBridge::detach_view() {
  if (!view_) return;
  signals_.disconnect_all();
  g_cancellable_cancel(pushes_in_flight_.get());
  pushes_in_flight_.reset();
  view_ = nullptr;
  next_page();
}

void PageBridge::page_committed() { next_page(); }

void PageBridge::next_page() {
  core::ChannelWindows::Resumptions resumed;
  {
    std::scoped_lock guard(push_lock_);
    page_.fetch_add(1, std::memory_order_acq_rel);
    document_.clear();
    // What is queued for the page before is dropped now; answers still go out (their replies know their page).
    std::erase_if(pending_batches_, [](const Batch& batch) { return !batch.answer; });
    // Scripts the page before has not run are no longer anyone's to wait for, and its paused producers go on
    // to find their page gone.
    unacknowledged_.clear();
    resumed = windows_.clear();
  }
  for (auto& on_room : resumed) on_room();
}

bool PageBridge::page_is_application() const { return view_ && is_application_uri(webkit_web_view_get_uri(view_)); }

void PageBridge::dispatch(std::string_view command, core::Json args, std::optional<core::RawBody> raw,
                          core::Responder respond, const core::RepeatedMembers& repeated) {
  std::string_view window = page_is_application() ? core::kMainWindowLabel : std::string_view{};
  dispatcher_->dispatch(window, command, std::move(args), std::move(raw), std::move(respond), repeated);
}

gboolean PageBridge::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       PageBridge* self) {
  auto pending = std::make_shared<PendingReply>(
      PendingReply{ReplyRef(webkit_script_message_reply_ref(reply)), util::retain(jsc_value_get_context(value))});
  auto respond = [bridge = self->weak_from_this(), main_thread = self->main_thread_, pending](core::Outcome outcome) {
    auto answer = [pending, text = reply_text(outcome)] {
      util::GObjectPtr<JSCValue> result(jsc_value_new_string(pending->context.get(), text.c_str()));
      webkit_script_message_reply_return_value(pending->reply.get(), result.get());
    };
    // Main commands answer straight away; pool commands hand the answer to the main thread in order with the
    // channel items and events queued so far.
    if (std::this_thread::get_id() == main_thread)
      answer();
    else if (auto alive = bridge.lock())
      alive->queue_answer(std::move(answer));
  };

  // The bridge script sends its call as JSON text; anything else posted to the handler is read as JSON too.
  util::GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0));
  auto [message, repeated] = core::parse_call_text(text ? text.get() : "", "args");
  if (!self->dispatcher_ || message.is_discarded() || !message.is_object() || !message.contains("cmd") ||
      !message["cmd"].is_string()) {
    respond(core::reject("invalid bridge message"));
    return TRUE;
  }
  // The first call of a document names it; pushes for this page carry the name, so a document that replaced
  // it before the shell heard of the change ignores them.
  if (auto doc = message.find("doc"); doc != message.end() && doc->is_string()) {
    const auto& token = doc->get_ref<const std::string&>();
    std::scoped_lock guard(self->push_lock_);
    if (self->document_.empty() && is_document_token(token)) self->document_ = token;
  }
  core::Json args = message.contains("args") ? message["args"] : core::Json::object();
  self->dispatch(message["cmd"].get<std::string>(), std::move(args), std::nullopt, std::move(respond), repeated);
  return TRUE;
}

void PageBridge::on_acknowledgement(WebKitUserContentManager*, WebKitJavascriptResult* result, PageBridge* self) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_number(value)) return;
  const double sequence = jsc_value_to_double(value);
  // Sequence numbers stay far below 2^53, where a double holds every integer.
  if (sequence >= 1 && sequence < 9007199254740992.0 &&
      sequence == static_cast<double>(static_cast<std::uint64_t>(sequence)))
    self->acknowledge(static_cast<std::uint64_t>(sequence));
}

void PageBridge::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string item = "[2," + util::dump_json(std::string(event)) + "," + util::dump_json(payload) + "]";
  queue_item(current_page(), std::nullopt, item);
}

bool PageBridge::send_json(std::uint64_t page, std::uint64_t channel, const nlohmann::ordered_json& value) {
  if (page != current_page()) return false;
  std::string item = fmt::format("[0,{},{}]", channel, util::dump_json(value));
  return queue_item(page, channel, item);
}

bool PageBridge::send_bytes(std::uint64_t page, std::uint64_t channel, std::span<const std::uint8_t> bytes) {
  if (page != current_page()) return false;
  std::string item = fmt::format("[1,{},\"", channel);
  item += util::encode_standard(bytes);
  item += "\"]";
  return queue_item(page, channel, item);
}

bool PageBridge::pause_if_full(std::uint64_t page, std::uint64_t channel, std::function<void()> on_room) {
  std::scoped_lock guard(push_lock_);
  // A producer of a page that is gone goes on at once, to find its next send refused.
  if (page != page_.load()) return false;
  return windows_.pause_if_full(channel, on_room);
}

std::size_t PageBridge::outstanding(std::uint64_t channel) {
  std::scoped_lock guard(push_lock_);
  return windows_.outstanding(channel);
}

bool PageBridge::queue_item(std::uint64_t page, std::optional<std::uint64_t> channel, std::string_view item) {
  std::unique_lock guard(push_lock_);
  if (page != page_.load()) return false;
  // Items go into scripts of about kBatchBytes each, so the page can run one while the next is on its way.
  if (pending_batches_.empty() || pending_batches_.back().answer || pending_batches_.back().page != page ||
      pending_batches_.back().script.size() >= kBatchBytes) {
    const std::uint64_t sequence = next_sequence_++;
    std::string script = "window.__KESTRIN__&&window.__KESTRIN__._deliver(";
    script += document_.empty() ? std::string("null") : util::dump_json(document_);
    script += fmt::format(",{},[", sequence);
    pending_batches_.push_back({page, std::move(script), sequence, {}, {}});
  } else {
    pending_batches_.back().script += ',';
  }
  Batch& batch = pending_batches_.back();
  batch.script += item;
  if (channel) {
    // Counted against the channel's window from now until the page has run the script that carries it.
    auto& counts = batch.channels;
    auto found = std::find_if(counts.begin(), counts.end(), [&](const auto& count) { return count.first == *channel; });
    if (found == counts.end())
      counts.emplace_back(*channel, item.size());
    else
      found->second += item.size();
    windows_.add(*channel, item.size());
  }
  if (flush_scheduled_) return true;
  flush_scheduled_ = true;
  guard.unlock();
  schedule_flush();
  return true;
}

void PageBridge::queue_answer(std::function<void()> answer) {
  std::unique_lock guard(push_lock_);
  pending_batches_.push_back({0, {}, 0, {}, std::move(answer)});
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  guard.unlock();
  schedule_flush();
}

void PageBridge::schedule_flush() {
  post_to_main([bridge = weak_from_this()] {
    if (auto alive = bridge.lock()) alive->flush();
  });
}

void PageBridge::flush() {
  std::deque<Batch> batches;
  {
    std::scoped_lock guard(push_lock_);
    batches.swap(pending_batches_);
    flush_scheduled_ = false;
    // The page changes only on this thread, so every script taken here is for the page shown now. Each is
    // registered before it goes, so its acknowledgement cannot come first.
    for (auto& batch : batches)
      if (!batch.answer && !batch.channels.empty()) unacknowledged_.emplace(batch.sequence, std::move(batch.channels));
  }
  for (auto& batch : batches) {
    if (batch.answer) {
      batch.answer();
      continue;
    }
    batch.script += "]);";
    if (runner_) {
      runner_(batch.script, batch.sequence);
      continue;
    }
    if (!view_) {
      acknowledge(batch.sequence);
      continue;
    }
    auto push = std::make_unique<InFlightPush>(InFlightPush{weak_from_this(), batch.sequence});
    webkit_web_view_evaluate_javascript(
        view_, batch.script.c_str(), static_cast<gssize>(batch.script.size()), nullptr, nullptr,
        pushes_in_flight_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<InFlightPush> push(static_cast<InFlightPush*>(data));
          util::GErrorPtr error;
          util::GObjectPtr<JSCValue> value(
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, util::out(error)));
          // The bridge script answers true once it has posted its acknowledgement; anything else (no bridge in
          // the document, a script that failed or was cancelled) means none will come.
          const bool acknowledged = value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
          if (auto bridge = push->bridge.lock(); bridge && !acknowledged) bridge->acknowledge(push->sequence);
        },
        push.release());  // adopted by the callback, which GLib calls exactly once, cancelled or not
  }
}

void PageBridge::acknowledge(std::uint64_t sequence) {
  core::ChannelWindows::Resumptions resumed;
  {
    std::scoped_lock guard(push_lock_);
    auto found = unacknowledged_.find(sequence);
    if (found == unacknowledged_.end()) return;
    for (const auto& [channel, bytes] : found->second) {
      auto ready = windows_.release(channel, bytes);
      std::move(ready.begin(), ready.end(), std::back_inserter(resumed));
    }
    unacknowledged_.erase(found);
  }
  for (auto& on_room : resumed) on_room();
}

}  // namespace kestrin::gtk
