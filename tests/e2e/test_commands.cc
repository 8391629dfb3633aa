#include "test_commands.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include <glib.h>

#include "gtk/gtk_shell.h"

namespace kestrin::e2e {

using namespace core;

namespace {

struct ValueArgs {
  Json value;
  static constexpr auto fields() { return std::tuple{field("value", &ValueArgs::value)}; }
};

struct MemoArgs {
  std::optional<Json> value;
  static constexpr auto fields() { return std::tuple{field("value", &MemoArgs::value)}; }
};

struct EmitArgs {
  std::string event;
  Json payload;
  static constexpr auto fields() {
    return std::tuple{field("event", &EmitArgs::event), field("payload", &EmitArgs::payload)};
  }
};

struct StreamArgs {
  std::uint32_t count = 0;
  std::uint32_t size = 0;
  Channel on_item;
  static constexpr auto fields() {
    return std::tuple{field("count", &StreamArgs::count), field("size", &StreamArgs::size),
                      field("onItem", &StreamArgs::on_item)};
  }
};

using Plain = std::expected<Json, std::string>;

// Grants a test command before registering it.
template <typename Args, typename Handler>
void add_test_command(Dispatcher& dispatcher, std::string_view name, RunsOn runs_on, Handler handler) {
  dispatcher.grant(name);
  dispatcher.add<Args>(name, runs_on, std::move(handler));
}

}  // namespace

void register_test_commands(wiring::Application& app) {
  register_menu_test_commands(app);
  register_window_test_commands(app);
  register_workbench_test_commands(app);
  Host& host = *app.host;
  auto& dispatcher = host.dispatcher();
  // Addresses the page asked the system to open are recorded instead of starting a browser.
  struct Opened {
    std::mutex lock;
    std::vector<std::string> urls;
  };
  auto opened = std::make_shared<Opened>();
  // KESTRIN_E2E_BROWSER names a program that plays the browser: it is started with each recorded address.
  const char* browser_variable = std::getenv("KESTRIN_E2E_BROWSER");
  std::string browser = browser_variable ? browser_variable : "";
  if (auto* shell = dynamic_cast<gtk::GtkShell*>(&host.shell()))
    shell->set_url_opener([opened, browser](const std::string& url) -> std::expected<void, std::string> {
      {
        std::scoped_lock guard(opened->lock);
        opened->urls.push_back(url);
      }
      if (browser.empty()) return {};
      std::vector<gchar*> argv{const_cast<gchar*>(browser.c_str()), const_cast<gchar*>(url.c_str()), nullptr};
      GError* error = nullptr;
      if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
        std::string message = error->message;
        g_error_free(error);
        return std::unexpected(message);
      }
      return {};
    });
  add_test_command<NoArgs>(dispatcher, "e2e_opened", RunsOn::Main, [opened](NoArgs, Call&) -> Plain {
    std::scoped_lock guard(opened->lock);
    return Json(opened->urls);
  });
  add_test_command<NoArgs>(dispatcher, "e2e_suite", RunsOn::Main, [](NoArgs, Call&) -> Plain {
    const char* suite = std::getenv("KESTRIN_E2E_SUITE");
    return Json(suite ? suite : "bridge");
  });
  // A value kept by the host across page loads and windows: suites that reload or re-create the window
  // note in it how far they have come. Returns what was kept; a non-null "value" replaces it.
  auto memo = std::make_shared<Json>();
  add_test_command<MemoArgs>(dispatcher, "e2e_memo", RunsOn::Main, [memo](const MemoArgs& args, Call&) -> Plain {
    Json kept = *memo;
    if (args.value) *memo = *args.value;
    return kept;
  });
  add_test_command<ValueArgs>(dispatcher, "e2e_echo", RunsOn::Pool,
                              [](ValueArgs args, Call&) -> Plain { return args.value; });
  add_test_command<ValueArgs>(dispatcher, "e2e_echo_main", RunsOn::Main,
                              [](ValueArgs args, Call&) -> Plain { return args.value; });
  add_test_command<NoArgs>(dispatcher, "e2e_reject", RunsOn::Main, [](NoArgs, Call&) -> std::expected<void, Rejection> {
    return std::unexpected(Rejection{{{"status", 409}, {"code", "etag_mismatch"}, {"message", "changed"}}});
  });
  add_test_command<EmitArgs>(dispatcher, "e2e_emit", RunsOn::Main,
                             [&host](const EmitArgs& args, Call&) -> std::expected<void, std::string> {
                               host.emit(args.event, args.payload);
                               return {};
                             });
  // Sends `count` binary items of `size` bytes (the first two bytes hold the item's index), then {"type":"end"}.
  add_test_command<StreamArgs>(
      dispatcher, "e2e_stream", RunsOn::Pool,
      [](const StreamArgs& args, Call& call) -> std::expected<void, std::string> {
        call.after_reply([channel = args.on_item, count = args.count, size = std::max<std::uint32_t>(2, args.size)] {
          Bytes item(size, 0x5a);
          for (std::uint64_t i = 0; i < count; ++i) {
            item[0] = static_cast<std::uint8_t>(i & 0xff);
            item[1] = static_cast<std::uint8_t>((i >> 8) & 0xff);
            if (!channel.send(item)) return;  // the page is gone
          }
          channel.send(Json{{"type", "end"}});
        });
        return {};
      });
  // Raw body in, raw bytes out: the body followed by the x-kestrin-path header as received.
  add_test_command<NoArgs>(
      dispatcher, "e2e_bytes", RunsOn::Pool, [](NoArgs, Call& call) -> std::expected<Bytes, std::string> {
        if (!call.raw()) return std::unexpected("raw body expected");
        Bytes out = call.raw()->body;
        if (auto header = call.raw()->headers.find("x-kestrin-path"); header != call.raw()->headers.end())
          out.insert(out.end(), header->second.begin(), header->second.end());
        return out;
      });
}

}  // namespace kestrin::e2e
