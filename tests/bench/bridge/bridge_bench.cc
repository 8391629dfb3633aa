// Bridge benchmark: the desktop program with a benchmark page and two raw web-view probes (a script-message
// handler that replies at once, and a command that pushes base64 payloads with evaluate_javascript directly),
// so the page can compare the bridge with what the web view itself does. Prints one KESTRIN_E2E line.
#include <string>

#include <webkit2/webkit2.h>

#include "e2e/test_commands.h"
#include "gtk/gtk_shell.h"
#include "gtk/run.h"
#include "util/base64.h"

namespace {

using namespace kestrin;

gboolean reply_at_once(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

struct RawPushArgs {
  std::uint32_t count = 0;
  std::uint32_t size = 0;
  static constexpr auto fields() {
    return std::tuple{core::field("count", &RawPushArgs::count), core::field("size", &RawPushArgs::size)};
  }
};

// The raw script-message probe needs the web view, so it is added once the window exists.
void install_view_probe(wiring::Application& app) {
  auto* shell = dynamic_cast<gtk::GtkShell*>(&app.host->shell());
  auto* content = webkit_web_view_get_user_content_manager(shell->web_view());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "rawping", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::rawping", G_CALLBACK(reply_at_once), nullptr);
}

void install_probes(wiring::Application& app) {
  e2e::register_test_commands(app);
  core::Host& host = *app.host;
  host.dispatcher().grant("bench_raw_push");
  host.dispatcher().add<RawPushArgs>(
      "bench_raw_push", core::RunsOn::Pool, [&host](const RawPushArgs& args, core::Call&) -> std::expected<void, std::string> {
        std::string payload = util::encode_standard(std::string(args.size, 'Z'));
        host.shell().run_on_main([&host, count = args.count, payload] {
          auto* view = dynamic_cast<gtk::GtkShell*>(&host.shell())->web_view();
          for (std::uint64_t i = 0; i < count; ++i) {
            std::string script = "window.__benchRawPush('" + payload + "'," + (i + 1 == count ? "true" : "false") + ")";
            webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
          }
        });
        return {};
      });
}

}  // namespace

int main(int argc, char** argv) {
  gtk::RunOptions options;
  options.before_window = install_probes;
  options.after_window = install_view_probe;
  return gtk::run(argc, argv, options);
}
