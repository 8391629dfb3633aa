#include "test_commands.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include <glib.h>

#include "gtk/gtk_shell.h"

namespace kestrin::e2e {

using namespace core;

void register_test_commands(Host& host) {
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
  dispatcher.add_extra_command("e2e_opened", RunsOn::Main, {}, [opened](const CallContext&) -> Outcome {
    std::scoped_lock guard(opened->lock);
    return ok(opened->urls);
  });
  dispatcher.add_extra_command("e2e_suite", RunsOn::Main, {}, [](const CallContext&) -> Outcome {
    const char* suite = std::getenv("KESTRIN_E2E_SUITE");
    return ok(suite ? suite : "bridge");
  });
  // A value kept by the host across page loads and windows: suites that reload or re-create the window
  // note in it how far they have come. Returns what was kept; a non-null "value" replaces it.
  auto memo = std::make_shared<Json>();
  dispatcher.add_extra_command("e2e_memo", RunsOn::Main, {arg::any("value", Presence::Optional)},
                               [memo](const CallContext& call) -> Outcome {
                                 Json kept = *memo;
                                 if (call.args.has("value")) *memo = call.args.json("value");
                                 return ok(std::move(kept));
                               });
  dispatcher.add_extra_command("e2e_echo", RunsOn::Pool, {arg::any("value")},
                               [](const CallContext& call) -> Outcome { return ok(call.args.json("value")); });
  dispatcher.add_extra_command("e2e_echo_main", RunsOn::Main, {arg::any("value")},
                               [](const CallContext& call) -> Outcome { return ok(call.args.json("value")); });
  dispatcher.add_extra_command("e2e_reject", RunsOn::Main, {}, [](const CallContext&) -> Outcome {
    return reject_with({{"status", 409}, {"code", "etag_mismatch"}, {"message", "changed"}});
  });
  dispatcher.add_extra_command("e2e_emit", RunsOn::Main, {arg::string("event"), arg::any("payload")},
                               [&host](const CallContext& call) -> Outcome {
                                 host.emit(call.args.string("event"), call.args.json("payload"));
                                 return ok();
                               });
  // Sends `count` binary items of `size` bytes (the first two bytes hold the item's index), then {"type":"end"}.
  dispatcher.add_extra_command(
      "e2e_stream", RunsOn::Pool,
      {arg::unsigned_int("count", 1u << 24), arg::unsigned_int("size", 1u << 26), arg::channel("onItem")},
      [&host](const CallContext& call) -> Outcome {
        auto channel = call.args.channel("onItem");
        auto count = call.args.unsigned_int("count");
        auto size = std::max<std::uint64_t>(2, call.args.unsigned_int("size"));
        host.pool().spawn([channel, count, size] {
          Bytes item(size, 0x5a);
          for (std::uint64_t i = 0; i < count; ++i) {
            item[0] = static_cast<std::uint8_t>(i & 0xff);
            item[1] = static_cast<std::uint8_t>((i >> 8) & 0xff);
            if (!channel.send(item)) return;  // the page is gone
          }
          channel.send(Json{{"type", "end"}});
        });
        return ok();
      });
  // Raw body in, raw bytes out: the body followed by the x-kestrin-path header as received.
  dispatcher.add_extra_command("e2e_bytes", RunsOn::Pool, {}, [](const CallContext& call) -> Outcome {
    if (!call.raw) return reject("raw body expected");
    Bytes out = call.raw->body;
    if (auto header = call.raw->headers.find("x-kestrin-path"); header != call.raw->headers.end())
      out.insert(out.end(), header->second.begin(), header->second.end());
    return Reply{std::move(out)};
  });
}

}  // namespace kestrin::e2e
