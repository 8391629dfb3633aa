#include "gtk/gtk_shell.h"
#include "gtk/window_state.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include "util/base64.h"
#include "util/form_urlencoded.h"

#include "core/host.h"
#include "resources/bridge_js.h"
#include "resources/content_security_policy.h"
#include "util/logging.h"

namespace kestrin::gtk {
namespace {

constexpr const char* kAppScheme = "kestrin";
// Raw-body calls are POSTs to this scheme. Custom schemes get no cross-origin preflight, so the page puts
// its request headers into the query string and the shell turns them back into headers.
constexpr const char* kIpcScheme = "ipc";
constexpr const char* kAppOrigin = "kestrin://localhost";
constexpr std::size_t kMaxQueuedPushBytes = 32 * 1024 * 1024;
constexpr std::size_t kBatchBytes = 1024 * 1024;

std::string dump_json(const nlohmann::ordered_json& value) {
  // Text that is not valid UTF-8 is replaced rather than failing the whole message.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}


bool is_web_scheme(const char* scheme) {
  return scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
}

bool is_application_uri(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  bool ok = g_strcmp0(g_uri_get_scheme(parsed), kAppScheme) == 0 && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0;
  g_uri_unref(parsed);
  return ok;
}

// Runs a heap-allocated task once on the main loop.
gboolean run_task(gpointer data) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  (*task)();
  return G_SOURCE_REMOVE;
}

// Hands a container's bytes to GLib without copying them; GLib frees the container when done.
template <typename Container>
GBytes* bytes_taking(Container&& contents) {
  auto* owned = new std::decay_t<Container>(std::move(contents));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer data) { delete static_cast<std::decay_t<Container>*>(data); }, owned);
}

template <typename Container>
void finish_with(WebKitURISchemeRequest* request, int status, std::string_view content_type, Container&& body,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  const auto size = static_cast<gint64>(body.size());
  auto* bytes = bytes_taking(std::forward<Container>(body));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Custom headers replace the response's header set, so the content type goes in there too.
  soup_message_headers_append(soup_headers, "Content-Type", std::string(content_type).c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

core::Bytes read_stream(GInputStream* stream) {
  core::Bytes out;
  if (!stream) return out;
  std::size_t filled = 0;
  while (true) {
    if (out.size() - filled < 64 * 1024) out.resize(std::max<std::size_t>(out.size() * 2, 256 * 1024));
    gssize read = g_input_stream_read(stream, out.data() + filled, out.size() - filled, nullptr, nullptr);
    if (read <= 0) break;
    filled += static_cast<std::size_t>(read);
  }
  out.resize(filled);
  return out;
}

}  // namespace

GtkShell::GtkShell(GtkApplication* app, const resources::AssetBundle& assets, std::filesystem::path window_state_file)
    : app_(app),
      assets_(assets),
      content_security_policy_(resources::content_security_policy(assets)),
      window_state_file_(std::move(window_state_file)),
      main_thread_(std::this_thread::get_id()),
      context_(webkit_web_context_new()) {
  webkit_web_context_register_uri_scheme(context_.get(), kAppScheme, &GtkShell::on_app_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context_.get(), kIpcScheme, &GtkShell::on_ipc_request, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_.get());
  for (const char* scheme : {kAppScheme, kIpcScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  notify_init(core::kAppId);
}

GtkShell::~GtkShell() {
  if (session_bus_) g_object_unref(session_bus_);
}

void GtkShell::attach(core::Dispatcher& dispatcher, std::function<void()> on_focus) {
  dispatcher_ = &dispatcher;
  on_focus_ = std::move(on_focus);
}

void GtkShell::run_on_main(std::function<void()> task) {
  // Always queued, even from the main thread, so the task runs after the current work.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), nullptr);
}

bool GtkShell::page_is_application() const {
  return web_view_ && is_application_uri(webkit_web_view_get_uri(web_view_));
}

std::expected<void, std::string> GtkShell::create_main_window(const platform::MainWindowSpec& spec) {
  if (window_) return {};
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  auto add_script = [&](std::string_view source) {
    std::string text(source);
    auto* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  };
  add_script(resources::kBridgeJs);
  for (const auto& script : spec.init_scripts) add_script(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "kestrin", nullptr);
  g_signal_connect(content.get(), "script-message-with-reply-received::kestrin", G_CALLBACK(&GtkShell::on_script_message),
                   this);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                            "user-content-manager", content.get(), nullptr));
  GdkRGBA background{10 / 255.0, 10 / 255.0, 10 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  gtk_widget_set_size_request(GTK_WIDGET(view), spec.min_width, spec.min_height);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
  // Scripts may ask for new windows (so "create" is asked rather than a silent pop-up block); none is made.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
  g_signal_connect(view, "create", G_CALLBACK(&GtkShell::on_create_window), this);

  GtkWidget* window = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), "window { background-color: #0A0A0A; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (auto saved = load_window_state(window_state_file_)) apply_window_state(GTK_WINDOW(window), *saved);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "notify::is-active", G_CALLBACK(&GtkShell::on_window_active), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(&GtkShell::on_window_configure), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(&GtkShell::on_window_configure), this);
  g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_window_destroy), this);

  window_ = window;
  web_view_ = view;
  std::string uri = fmt::format("{}/{}", kAppOrigin, spec.route);
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show_all(window);
  return {};
}

void GtkShell::destroy_main_window() {
  if (!window_) return;
  // Destroying the only window would end the application before a replacement is created; hold it over the gap.
  g_application_hold(G_APPLICATION(app_));
  gtk_widget_destroy(window_);
  run_on_main([app = app_] { g_application_release(G_APPLICATION(app)); });
}

void GtkShell::present_main_window() {
  if (!window_) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

bool GtkShell::main_window_visible() {
  if (!window_ || !gtk_widget_get_visible(window_)) return false;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  return !(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED));
}

std::optional<bool> GtkShell::main_window_focused() {
  if (!window_) return std::nullopt;
  return gtk_window_is_active(GTK_WINDOW(window_));
}

std::expected<void, std::string> GtkShell::open_url(const std::string& url) {
  if (url_opener_) return url_opener_(url);
  GError* raw_error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error)) return {};
  GErrorPtr error(raw_error);
  return std::unexpected(std::string(error ? error.get()->message : "cannot open the address"));
}

void GtkShell::pick_folder(const std::string& title, std::function<void(std::optional<std::filesystem::path>)> done) {
  run_on_main([this, title, done = std::move(done)]() mutable {
    auto* dialog = gtk_file_chooser_native_new(title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    auto* callback = new std::function<void(std::optional<std::filesystem::path>)>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(std::optional<std::filesystem::path>)>> done(
                           static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(data));
                       std::optional<std::filesystem::path> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
                         if (path) chosen = std::filesystem::path(path.get());
                       }
                       g_object_unref(dialog);
                       (*done)(std::move(chosen));
                     }),
                     callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

std::expected<void, std::string> GtkShell::notify(const std::string& title, const std::string& body) {
  GObjectPtr<NotifyNotification> notification(notify_notification_new(title.c_str(), body.c_str(), nullptr));
  notify_notification_set_hint_string(notification.get(), "desktop-entry", core::kAppId);
  GError* raw_error = nullptr;
  if (notify_notification_show(notification.get(), &raw_error)) return {};
  GErrorPtr error(raw_error);
  return std::unexpected(std::string(error ? error.get()->message : "notification refused"));
}

void GtkShell::set_badge(std::uint32_t count) {
  if (!session_bus_) return;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  std::string app_uri = fmt::format("application://{}.desktop", core::kAppId);
  // Sent from the object path GApplication derives from the id.
  std::string object_path = "/" + std::string(core::kAppId);
  std::replace(object_path.begin(), object_path.end(), '.', '/');
  std::replace(object_path.begin(), object_path.end(), '-', '_');
  g_dbus_connection_emit_signal(session_bus_, nullptr, object_path.c_str(), "com.canonical.Unity.LauncherEntry",
                                "Update", g_variant_new("(sa{sv})", app_uri.c_str(), &properties), nullptr);
}

void GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string item = "[2," + dump_json(std::string(event)) + "," + dump_json(payload) + "]";
  queue_item(std::move(item), 0);
}

void GtkShell::send_json(std::uint64_t channel, const nlohmann::ordered_json& value) {
  std::string item = fmt::format("[0,{},{}]", channel, dump_json(value));
  auto weight = item.size();
  queue_item(std::move(item), weight);
}

void GtkShell::send_bytes(std::uint64_t channel, std::span<const std::uint8_t> bytes) {
  std::string item = fmt::format("[1,{},\"", channel);
  item += util::encode_standard(bytes);
  item += "\"]";
  auto weight = item.size();
  queue_item(std::move(item), weight);
}

void GtkShell::queue_item(std::string item, std::size_t weight) {
  static constexpr std::string_view kPrefix = "window.__KESTRIN__&&window.__KESTRIN__._deliver([";
  std::unique_lock guard(push_lock_);
  if (std::this_thread::get_id() != main_thread_)
    push_drained_.wait(guard, [&] { return pending_weight_ + in_flight_weight_ <= kMaxQueuedPushBytes; });
  // Items go into scripts of about kBatchBytes each, so the page can run one while the next is on its way.
  if (pending_batches_.empty() || pending_batches_.back().answer ||
      pending_batches_.back().script.size() >= kBatchBytes) {
    pending_batches_.push_back({std::string(kPrefix), 0, {}});
  } else {
    pending_batches_.back().script += ',';
  }
  pending_batches_.back().script += item;
  pending_batches_.back().weight += weight;
  pending_weight_ += weight;
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  guard.unlock();
  run_on_main([this] { flush_pushes(); });
}

void GtkShell::queue_answer(std::function<void()> answer) {
  std::unique_lock guard(push_lock_);
  pending_batches_.push_back({{}, 0, std::move(answer)});
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  guard.unlock();
  run_on_main([this] { flush_pushes(); });
}

namespace {
struct InFlightPush {
  std::size_t weight;
  std::function<void(std::size_t)> done;
};
}  // namespace

void GtkShell::flush_pushes() {
  std::deque<PushBatch> batches;
  std::size_t weight = 0;
  {
    std::scoped_lock guard(push_lock_);
    batches.swap(pending_batches_);
    flush_scheduled_ = false;
    // Everything queued so far is now on its way; each script's weight is released when the page has run it,
    // so a steady stream keeps the page busy instead of draining and refilling.
    weight = pending_weight_;
    pending_weight_ = 0;
    in_flight_weight_ += weight;
  }
  if (batches.empty()) return;
  auto release = [this](std::size_t amount) {
    std::scoped_lock guard(push_lock_);
    in_flight_weight_ -= std::min(in_flight_weight_, amount);
    push_drained_.notify_all();
  };
  for (auto& batch : batches) {
    if (batch.answer) {
      batch.answer();
      continue;
    }
    if (!web_view_) {
      release(batch.weight);
      continue;
    }
    std::string& script = batch.script;
    script += "]);";
    auto* pending = new InFlightPush{batch.weight, release};
    webkit_web_view_evaluate_javascript(
        web_view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<InFlightPush> push(static_cast<InFlightPush*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          push->done(push->weight);
        },
        pending);
  }
}

namespace {

// Replies to one page call on the main thread, whichever thread produced the outcome.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

nlohmann::ordered_json reply_envelope(const core::Outcome& outcome) {
  if (!outcome) return {{"ok", false}, {"error", outcome.error().value}};
  if (const auto* json = std::get_if<core::Json>(&*outcome)) return {{"ok", true}, {"result", *json}};
  // Raw bytes asked for through a JSON call arrive as base64 text; the raw-body path returns them as they are.
  return {{"ok", true}, {"result", util::encode_standard(std::get<core::Bytes>(*outcome))}};
}

}  // namespace

void GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  auto pending = std::make_shared<PendingReply>(
      PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
  auto respond = [self, pending](core::Outcome outcome) {
    auto reply = [pending, text = dump_json(reply_envelope(outcome))] {
      GObjectPtr<JSCValue> result(jsc_value_new_from_json(pending->context, text.c_str()));
      webkit_script_message_reply_return_value(pending->reply, result.get());
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->context);
    };
    // Main commands answer straight away; pool commands hand the answer to the main thread in order with
    // the channel items and events queued so far.
    if (std::this_thread::get_id() == self->main_thread_)
      reply();
    else
      self->queue_answer(std::move(reply));
  };

  GCharPtr text(jsc_value_to_json(value, 0));
  auto message = nlohmann::ordered_json::parse(text ? text.get() : "", nullptr, false);
  if (!self->dispatcher_ || message.is_discarded() || !message.is_object() || !message.contains("cmd") ||
      !message["cmd"].is_string()) {
    respond(core::reject("invalid bridge message"));
    return;
  }
  // Only the application's own page may call commands; anything else is refused like an unlisted command.
  std::string_view window = self->page_is_application() ? core::kMainWindowLabel : std::string_view{};
  core::Json args = message.contains("args") ? message["args"] : core::Json::object();
  self->dispatcher_->dispatch(window, message["cmd"].get<std::string>(), std::move(args), std::nullopt, respond);
}

void GtkShell::on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  GCharPtr path(g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr));
  auto resolved = path ? resources::resolve_asset_path(self->assets_, path.get()) : std::nullopt;
  std::optional<std::string> contents;
  if (resolved) contents = resources::read_asset(self->assets_, *resolved);
  if (!contents) {
    finish_with(request, 404, "text/plain", std::string(), {});
    return;
  }
  finish_with(request, 200, resources::mime_type_for(*resolved), std::move(*contents),
              {{"Content-Security-Policy", self->content_security_policy_}});
}

void GtkShell::on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  std::string command = webkit_uri_scheme_request_get_path(request);
  while (command.starts_with('/')) command.erase(0, 1);
  GCharPtr unescaped(g_uri_unescape_string(command.c_str(), nullptr));
  command = unescaped ? unescaped.get() : "";

  core::RawBody raw;
  if (auto* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        +[](const char* name, const char* value, gpointer out) {
          GCharPtr lower(g_ascii_strdown(name, -1));
          static_cast<core::RawBody*>(out)->headers.emplace(lower.get(), value);
        },
        &raw);
  }
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_QUERY, nullptr)) {
    if (const char* query = g_uri_get_query(uri))
      for (auto& [name, value] : util::form_parse(query)) raw.headers[name] = value;
    g_uri_unref(uri);
  }
  GObjectPtr<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
  core::Bytes bytes = read_stream(body.get());

  g_object_ref(request);
  const std::vector<std::pair<std::string, std::string>> cors = {{"Access-Control-Allow-Origin", kAppOrigin}};
  auto respond = [self, request, cors](core::Outcome outcome) {
    self->run_on_main([request, cors, outcome = std::move(outcome)]() mutable {
      if (!outcome)
        finish_with(request, 400, "application/json", dump_json(outcome.error().value), cors);
      else if (auto* json = std::get_if<core::Json>(&*outcome))
        finish_with(request, 200, "application/json", dump_json(*json), cors);
      else {
        auto& raw_bytes = std::get<core::Bytes>(*outcome);
        finish_with(request, 200, "application/octet-stream", std::move(raw_bytes), cors);
      }
      g_object_unref(request);
    });
  };
  std::string_view window = self->page_is_application() ? core::kMainWindowLabel : std::string_view{};
  if (!self->dispatcher_) {
    respond(core::reject("the host is not ready"));
    return;
  }
  // A JSON body carries the arguments of an ordinary call; any other body is the raw body of the call.
  auto content_type = raw.headers.find("content-type");
  bool json_body = content_type != raw.headers.end() && content_type->second.starts_with("application/json");
  if (!json_body) {
    raw.body = std::move(bytes);
    self->dispatcher_->dispatch(window, command, core::Json::object(), std::move(raw), respond);
    return;
  }
  auto args = bytes.empty() ? core::Json::object() : core::Json::parse(bytes, nullptr, false);
  if (args.is_discarded()) {
    respond(core::reject("invalid bridge message"));
    return;
  }
  self->dispatcher_->dispatch(window, command, std::move(args), std::nullopt, respond);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Every branch decides explicitly: WebKit allows what a handler leaves undecided.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_application_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  GCharPtr scheme(uri ? g_uri_parse_scheme(uri) : nullptr);
  if (is_web_scheme(scheme.get())) {
    if (auto opened = self->open_url(uri); !opened)
      log::get(log::kShell)->warn("open in browser failed: {}", opened.error());
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* GtkShell::on_create_window(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  GCharPtr scheme(uri ? g_uri_parse_scheme(uri) : nullptr);
  if (is_web_scheme(scheme.get())) {
    if (auto opened = self->open_url(uri); !opened)
      log::get(log::kShell)->warn("open in browser failed: {}", opened.error());
  }
  return nullptr;
}

void GtkShell::on_window_active(GObject* window, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (gtk_window_is_active(GTK_WINDOW(window)) && self->on_focus_) self->on_focus_();
}

gboolean GtkShell::on_window_configure(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkShell*>(data)->save_window_state_soon();
  return FALSE;
}

void GtkShell::save_window_state_soon() {
  if (save_state_source_) return;
  // Resizing sends a stream of events; the state is written once things settle.
  save_state_source_ = g_timeout_add(
      500,
      +[](gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        self->save_state_source_ = 0;
        if (self->window_) save_window_state(self->window_state_file_, capture_window_state(GTK_WINDOW(self->window_)));
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkShell::on_window_destroy(GtkWidget* window, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (self->window_ != window) return;
  save_window_state(self->window_state_file_, capture_window_state(GTK_WINDOW(window)));
  if (self->save_state_source_) {
    g_source_remove(self->save_state_source_);
    self->save_state_source_ = 0;
  }
  self->window_ = nullptr;
  self->web_view_ = nullptr;
}

}  // namespace kestrin::gtk
