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

void install_probes(core::Host& host) {
  e2e::register_test_commands(host);
  auto* shell = dynamic_cast<gtk::GtkShell*>(&host.shell());
  WebKitWebView* view = shell->web_view();
  auto* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "rawping", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::rawping", G_CALLBACK(reply_at_once), nullptr);

  host.dispatcher().add_extra_command(
      "bench_raw_push", core::RunsOn::Pool, {core::arg::unsigned_int("count", 1u << 20), core::arg::unsigned_int("size", 1u << 26)},
      [&host, view](const core::CallContext& call) -> core::Outcome {
        auto count = call.args.unsigned_int("count");
        std::string payload = util::encode_standard(std::string(call.args.unsigned_int("size"), 'Z'));
        host.shell().run_on_main([view, count, payload] {
          for (std::uint64_t i = 0; i < count; ++i) {
            std::string script = "window.__benchRawPush('" + payload + "'," + (i + 1 == count ? "true" : "false") + ")";
            webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
          }
        });
        return core::ok();
      });
}

}  // namespace

int main(int argc, char** argv) {
  gtk::RunOptions options;
  options.after_setup = install_probes;
  return gtk::run(argc, argv, options);
}
