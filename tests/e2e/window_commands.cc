// Test commands around the main window as the desktop sees it: the native dialogs it shows (recorded, and
// answered by their buttons as a user would), the window manager's close button, GTK's dark preference, and a
// report printed when the application ends.
#include <cstdio>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include <gtk/gtk.h>

#include "gtk/gtk_shell.h"
#include "test_commands.h"

namespace kestrin::e2e {

using namespace core;

namespace {

constexpr guint kDialogPollMs = 20;

struct AnswerArgs {
  std::string button;  // the text of the button to press in the next dialog, without mnemonic underscores
  static constexpr auto fields() { return std::tuple{field("button", &AnswerArgs::button)}; }
};

struct DarkArgs {
  bool dark = false;
  static constexpr auto fields() { return std::tuple{field("dark", &DarkArgs::dark)}; }
};

struct ReportArgs {
  std::string line;
  static constexpr auto fields() { return std::tuple{field("line", &ReportArgs::line)}; }
};

std::string without_mnemonics(const char* label) {
  std::string text;
  for (const char* at = label ? label : ""; *at; ++at)
    if (*at != '_') text += *at;
  return text;
}

struct Buttons {
  GtkDialog* dialog;
  std::vector<GtkButton*> found;
};

void collect_buttons(GtkWidget* widget, Buttons& buttons) {
  // The dialog's answers: buttons that carry a response.
  if (GTK_IS_BUTTON(widget) && gtk_widget_get_visible(widget) &&
      gtk_dialog_get_response_for_widget(buttons.dialog, widget) != GTK_RESPONSE_NONE)
    buttons.found.push_back(GTK_BUTTON(widget));
  if (!GTK_IS_CONTAINER(widget)) return;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) { collect_buttons(child, *static_cast<Buttons*>(data)); }, &buttons);
}

std::vector<GtkButton*> buttons_of(GtkWindow* window) {
  Buttons buttons{GTK_DIALOG(window), {}};
  collect_buttons(GTK_WIDGET(window), buttons);
  return buttons.found;
}

// Watches for dialogs of the application as they appear, records what they show and presses the button that the
// page asked for. The page cannot press it itself: its scripts wait while its own dialogs are open.
class DialogWatch {
 public:
  explicit DialogWatch(gtk::GtkShell* shell) : shell_(shell) {
    timer_ = g_timeout_add(kDialogPollMs, [](gpointer self) { return static_cast<DialogWatch*>(self)->poll(); }, this);
  }
  DialogWatch(const DialogWatch&) = delete;
  DialogWatch& operator=(const DialogWatch&) = delete;

  void answer_next(std::string button) { answers_.push_back(std::move(button)); }
  Json take_seen() { return std::exchange(seen_, Json::array()); }

 private:
  gboolean poll() {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
      auto* window = GTK_WINDOW(item->data);
      if (!GTK_IS_DIALOG(window) || !gtk_widget_get_mapped(GTK_WIDGET(window))) continue;
      if (!known_.insert(window).second) continue;
      // Forgotten when it goes, so a later dialog at the same address is new.
      g_object_weak_ref(
          G_OBJECT(window), [](gpointer self, GObject* gone) { static_cast<DialogWatch*>(self)->known_.erase(gone); },
          this);
      seen_.push_back(describe(window));
      press_answer(window);
    }
    g_list_free(toplevels);
    return G_SOURCE_CONTINUE;
  }

  Json describe(GtkWindow* window) {
    Json dialog{{"kind", GTK_IS_MESSAGE_DIALOG(window) ? "message" : GTK_IS_ABOUT_DIALOG(window) ? "about" : "other"}};
    const char* title = gtk_window_get_title(window);
    dialog["title"] = title ? title : "";
    if (GTK_IS_MESSAGE_DIALOG(window)) {
      gchar* text = nullptr;
      gchar* secondary = nullptr;
      g_object_get(window, "text", &text, "secondary-text", &secondary, nullptr);
      dialog["text"] = text ? text : "";
      dialog["secondary"] = secondary ? secondary : "";
      g_free(text);
      g_free(secondary);
    }
    if (GTK_IS_ABOUT_DIALOG(window)) dialog["logo"] = gtk_about_dialog_get_logo(GTK_ABOUT_DIALOG(window)) != nullptr;
    auto buttons = buttons_of(window);
    Json labels = Json::array();
    for (GtkButton* button : buttons) labels.push_back(without_mnemonics(gtk_button_get_label(button)));
    dialog["buttons"] = labels;
    dialog["modal"] = gtk_window_get_modal(window) != FALSE;
    dialog["overMainWindow"] =
        shell_->main_gtk_window() && gtk_window_get_transient_for(window) == shell_->main_gtk_window();
    GList* default_icons = gtk_window_get_default_icon_list();
    dialog["icon"] = gtk_window_get_icon(window) || default_icons || gtk_window_get_default_icon_name();
    g_list_free(default_icons);
    return dialog;
  }

  void press_answer(GtkWindow* window) {
    if (answers_.empty()) return;
    std::string wanted = answers_.front();
    answers_.pop_front();
    auto buttons = buttons_of(window);
    for (GtkButton* button : buttons)
      if (without_mnemonics(gtk_button_get_label(button)) == wanted) return gtk_button_clicked(button);
    g_printerr("dialog has no button %s\n", wanted.c_str());
  }

  gtk::GtkShell* shell_;
  guint timer_ = 0;  // lives as long as the process, like this watch
  std::set<gpointer> known_;
  std::deque<std::string> answers_;
  Json seen_ = Json::array();
};

}  // namespace

void register_window_test_commands(wiring::Application& app) {
  Host& host = *app.host;
  auto* shell = dynamic_cast<gtk::GtkShell*>(&host.shell());
  if (!shell) return;
  auto& dispatcher = host.dispatcher();
  // Never freed: the watch's timer runs until the process ends.
  auto* dialogs = new DialogWatch(shell);

  // The next dialog that appears is answered with this button (answers queue up, one per dialog).
  dispatcher.grant("e2e_dialog_answer");
  dispatcher.add<AnswerArgs>("e2e_dialog_answer", RunsOn::Main,
                             [dialogs](const AnswerArgs& args, Call&) -> std::expected<void, std::string> {
                               dialogs->answer_next(args.button);
                               return {};
                             });
  // The dialogs that appeared since the last call, in order.
  dispatcher.grant("e2e_dialogs");
  dispatcher.add<NoArgs>("e2e_dialogs", RunsOn::Main,
                         [dialogs](NoArgs, Call&) -> std::expected<Json, std::string> { return dialogs->take_seen(); });
  // The window manager's close button: a close request to the window, after answering.
  dispatcher.grant("e2e_close_window");
  dispatcher.add<NoArgs>("e2e_close_window", RunsOn::Main,
                         [&host, shell](NoArgs, Call&) -> std::expected<void, std::string> {
                           if (!shell->main_gtk_window()) return std::unexpected("no main window");
                           host.shell().run_on_main([shell] {
                             if (GtkWindow* window = shell->main_gtk_window()) gtk_window_close(window);
                           });
                           return {};
                         });
  // GTK's dark preference, as the application sets it when the desktop prefers dark.
  dispatcher.grant("e2e_gtk_prefer_dark");
  dispatcher.add<DarkArgs>(
      "e2e_gtk_prefer_dark", RunsOn::Main, [](const DarkArgs& args, Call&) -> std::expected<void, std::string> {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", args.dark, nullptr);
        return {};
      });
  // Printed as "KESTRIN_E2E <line>" when the application ends through its normal shutdown (a suite whose last
  // step ends the application reports this way).
  dispatcher.grant("e2e_report_on_exit");
  auto report = std::make_shared<std::string>();
  dispatcher.add<ReportArgs>("e2e_report_on_exit", RunsOn::Main,
                             [report](const ReportArgs& args, Call&) -> std::expected<void, std::string> {
                               *report = args.line;
                               return {};
                             });
  g_signal_connect_data(
      g_application_get_default(), "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
        auto* line = static_cast<std::shared_ptr<std::string>*>(data);
        if (!(*line)->empty()) std::printf("KESTRIN_E2E %s\n", (*line)->c_str());
        std::fflush(stdout);
      }),
      new std::shared_ptr<std::string>(report),
      +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::string>*>(data); }, GConnectFlags{});
}

}  // namespace kestrin::e2e
