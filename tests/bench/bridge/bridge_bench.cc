// Bridge benchmark: the desktop program with a benchmark page and two raw web-view probes (a script-message
// handler that replies at once, and a command that pushes base64 payloads with evaluate_javascript directly),
// so the page can compare the bridge with what the web view itself does. Prints one KESTRIN_E2E line.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "app/desktop_program.h"
#include "e2e/test_commands.h"
#include "gtk/gtk_shell.h"
#include "local_workspace/terminals.h"
#include "url/base64.h"
#include "util/handle.h"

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

// Scripts of the raw push handed to the web view and not yet run; the pushing thread waits while they hold more
// than the bridge lets a channel queue, so both sides work with the same window.
struct RawPushWindow {
  static constexpr std::size_t kMaxBytes = 32 * 1024 * 1024;
  std::mutex lock;
  std::condition_variable drained;
  std::size_t in_flight = 0;
};

struct PtyStreamArgs {
  std::string path;
  core::Channel on_item;
  bool discard = false;
  static constexpr auto fields() {
    return std::tuple{core::field("path", &PtyStreamArgs::path), core::field("onItem", &PtyStreamArgs::on_item),
                      core::field("discard", &PtyStreamArgs::discard)};
  }
};

// `cat` of a file through a pseudo-terminal, read the way a terminal's reader reads (everything waiting, up to
// one read buffer) and sent to a channel with no window, scrollback or acknowledgements: the same bytes made
// the same way as a terminal's output, without what the terminal itself adds. With "discard" the bytes go
// nowhere: what the pseudo-terminal alone carries on this machine. Ends with {"type":"end"}.
void pty_stream(const PtyStreamArgs& args) {
  int master_fd = -1;
  const pid_t child = ::forkpty(&master_fd, nullptr, nullptr, nullptr);
  if (child < 0) return;
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execlp("cat", "cat", args.path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const util::Fd master(master_fd);
  ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);
  std::vector<std::uint8_t> buffer(local_workspace::kTerminalReadBytes);
  bool open = true;
  while (open) {
    pollfd fd{master.get(), POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0 && errno != EINTR) break;
    std::size_t size = 0;
    while (size < buffer.size()) {
      const ssize_t n = ::read(master.get(), buffer.data() + size, buffer.size() - size);
      if (n > 0) {
        size += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        open = n < 0 && errno == EAGAIN;  // EIO or end of file: cat is done
        break;
      }
    }
    if (size > 0 && !args.discard && !args.on_item.send(std::span<const std::uint8_t>(buffer.data(), size))) break;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  args.on_item.send(core::Json{{"type", "end"}});
}

void install_probes(wiring::Application& app) {
  e2e::register_test_commands(app);
  core::Host& host = *app.host;
  auto window = std::make_shared<RawPushWindow>();
  host.dispatcher().grant("bench_pty_stream");
  host.dispatcher().add<PtyStreamArgs>(
      "bench_pty_stream", core::RunsOn::Pool,
      [](const PtyStreamArgs& args, core::Call& call) -> std::expected<void, std::string> {
        call.after_reply([args] { pty_stream(args); });
        return {};
      });
  host.dispatcher().grant("bench_raw_push");
  // Sends `count` distinct items of `size` bytes, each encoded on its own and run as its own script, as the
  // channel's items are: the first two bytes hold the item's index, like e2e_stream's.
  host.dispatcher().add<RawPushArgs>(
      "bench_raw_push", core::RunsOn::Pool,
      [&host, window](const RawPushArgs& args, core::Call&) -> std::expected<void, std::string> {
        std::vector<std::uint8_t> item(std::max<std::uint32_t>(2, args.size), 'Z');
        for (std::uint32_t i = 0; i < args.count; ++i) {
          item[0] = static_cast<std::uint8_t>(i & 0xff);
          item[1] = static_cast<std::uint8_t>((i >> 8) & 0xff);
          auto script = std::make_shared<std::string>("window.__benchRawPush('" + util::encode_standard(item) + "'," +
                                                      (i + 1 == args.count ? "true" : "false") + ")");
          {
            std::unique_lock guard(window->lock);
            window->drained.wait(guard, [&] { return window->in_flight + script->size() <= RawPushWindow::kMaxBytes; });
            window->in_flight += script->size();
          }
          host.shell().run_on_main([&host, window, script] {
            auto* view = dynamic_cast<gtk::GtkShell*>(&host.shell())->web_view();
            auto* done = new std::pair<std::shared_ptr<RawPushWindow>, std::size_t>(window, script->size());
            webkit_web_view_evaluate_javascript(
                view, script->c_str(), static_cast<gssize>(script->size()), nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                  std::unique_ptr<std::pair<std::shared_ptr<RawPushWindow>, std::size_t>> done(
                      static_cast<std::pair<std::shared_ptr<RawPushWindow>, std::size_t>*>(data));
                  JSCValue* value =
                      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                  if (value) g_object_unref(value);
                  std::scoped_lock guard(done->first->lock);
                  done->first->in_flight -= done->second;
                  done->first->drained.notify_all();
                },
                done);
          });
        }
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
