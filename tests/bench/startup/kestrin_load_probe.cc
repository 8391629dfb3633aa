// The desktop program as shipped (the same start, packed workbench and normal mode) that also prints
// PAGE_LOAD_FINISHED when its main window's page has finished loading: the moment bare_window reports, signalled
// the same way (the web view's load-changed in the program's own process), so that start-up and idle memory
// are taken at the same point on both sides.
#include <cstdio>

#include <webkit2/webkit2.h>

#include "app/desktop_program.h"
#include "gtk/gtk_shell.h"

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("PAGE_LOAD_FINISHED\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  kestrin::gtk::RunOptions options;
  options.after_window = [](kestrin::wiring::Application& app) {
    auto* shell = dynamic_cast<kestrin::gtk::GtkShell*>(&app.host->shell());
    if (shell && shell->web_view())
      g_signal_connect(shell->web_view(), "load-changed", G_CALLBACK(on_load_changed), nullptr);
  };
  return kestrin::gtk::run(argc, argv, options);
}
