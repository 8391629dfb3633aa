// Test commands for driving the workbench as a user would: answer the real folder-picker dialog, type on the
// keyboard through GTK's event handling, change files behind the page's back, take screenshots and read the
// web process's memory.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtk/gtk_shell.h"
#include "key_events.h"
#include "test_commands.h"

namespace kestrin::e2e {

using namespace core;

namespace {

using Plain = std::expected<Json, std::string>;

struct PathArgs {
  std::string path;  // relative paths are taken from HOME
  static constexpr auto fields() { return std::tuple{field("path", &PathArgs::path)}; }
};

struct WriteArgs {
  std::string path;
  std::string text;
  static constexpr auto fields() {
    return std::tuple{field("path", &WriteArgs::path), field("text", &WriteArgs::text)};
  }
};

struct TypeArgs {
  std::string text;  // "\n" is Return, "\x1b" is Escape, "\b" is Backspace
  static constexpr auto fields() { return std::tuple{field("text", &TypeArgs::text)}; }
};

std::filesystem::path from_home(const std::string& path) {
  std::filesystem::path given(path);
  if (given.is_absolute()) return given;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / given;
}

// Screenshots go to KESTRIN_E2E_ARTIFACTS when it is set (the temporary home is removed after the run).
std::filesystem::path artifact(const std::string& path) {
  const char* folder = std::getenv("KESTRIN_E2E_ARTIFACTS");
  return folder && *folder ? std::filesystem::path(folder) / path : from_home(path);
}

template <typename Args, typename Handler>
void add_test_command(Dispatcher& dispatcher, std::string_view name, RunsOn runs_on, Handler handler) {
  dispatcher.grant(name);
  dispatcher.add<Args>(name, runs_on, std::move(handler));
}

// The folder chooser the host is showing, if any (GTK's own dialog: no portal runs under the test display).
GtkFileChooser* open_chooser() {
  GtkFileChooser* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item && !found; item = item->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      found = GTK_FILE_CHOOSER(item->data);
  g_list_free(windows);
  return found;
}

// The key that types `c`: Return for a line feed, Escape for ESC, Backspace for BS, else the character's own key.
guint typed_key(gunichar c) {
  if (c == '\n') return GDK_KEY_Return;
  if (c == 0x1b) return GDK_KEY_Escape;
  if (c == '\b') return GDK_KEY_BackSpace;
  return gdk_unicode_to_keyval(c);
}

// A shown, sensitive button whose label contains `text`, anywhere in `widget` (dialogs the web view draws inside
// itself are its children; native ones are windows of their own).
GtkButton* find_button(GtkWidget* widget, const std::string& text) {
  if (GTK_IS_BUTTON(widget) && gtk_widget_get_mapped(widget) && gtk_widget_is_sensitive(widget)) {
    const gchar* label = gtk_button_get_label(GTK_BUTTON(widget));
    if (label && std::string(label).find(text) != std::string::npos) return GTK_BUTTON(widget);
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  // gtk_container_forall: the web view holds its own dialogs as internal children.
  struct Search {
    const std::string& text;
    GtkButton* found = nullptr;
  } search{text};
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        auto* search = static_cast<Search*>(data);
        if (!search->found) search->found = find_button(child, search->text);
      },
      &search);
  return search.found;
}

// The labels of the dialog buttons pressed by e2e_answer_dialog, in order, for the life of the program.
std::vector<std::string>& answered_dialogs() {
  static std::vector<std::string> labels;
  return labels;
}

// Resident memory of the web content processes this program started, in bytes.
std::uint64_t web_process_memory() {
  std::uint64_t total = 0;
  const auto self = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line, name, parent;
    std::uint64_t rss_kb = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(5);
      if (line.starts_with("PPid:")) parent = line.substr(5);
      if (line.starts_with("VmRSS:")) rss_kb = std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    auto trim = [](std::string text) { return text.erase(0, text.find_first_not_of(" \t")); };
    if (trim(name).starts_with("WebKitWebProces") && trim(parent) == self) total += rss_kb * 1024;
  }
  return total;
}

}  // namespace

void register_workbench_test_commands(wiring::Application& app) {
  Host& host = *app.host;
  auto* shell = dynamic_cast<gtk::GtkShell*>(&host.shell());
  auto& dispatcher = host.dispatcher();

  // Answers the folder chooser the host is showing with a folder, as a user choosing it would. False while no
  // chooser is open yet.
  add_test_command<PathArgs>(dispatcher, "e2e_answer_picker", RunsOn::Main, [](const PathArgs& args, Call&) -> Plain {
    GtkFileChooser* chooser = open_chooser();
    if (!chooser) return Json(false);
    auto folder = from_home(args.path);
    // The chooser loads the folder in the background; the user presses Select once it shows.
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    g_timeout_add(
        500,
        [](gpointer data) -> gboolean {
          auto* dialog = static_cast<GtkDialog*>(data);
          gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
          g_object_unref(dialog);
          return G_SOURCE_REMOVE;
        },
        g_object_ref(chooser));
    return Json(folder.string());
  });

  // Presses the button labelled `text` (e.g. "Leave") of the next dialog the page causes, as a user would, when it
  // shows within 15 s: a reload that asks first can be answered although the page waits for that answer.
  add_test_command<TypeArgs>(dispatcher, "e2e_answer_dialog", RunsOn::Main, [](const TypeArgs& args, Call&) -> Plain {
    struct Waiting {
      std::string text;
      int tries = 0;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean {
          auto* waiting = static_cast<Waiting*>(data);
          GtkButton* button = nullptr;
          GList* windows = gtk_window_list_toplevels();
          for (GList* item = windows; item && !button; item = item->next)
            if (gtk_widget_get_visible(GTK_WIDGET(item->data)))
              button = find_button(GTK_WIDGET(item->data), waiting->text);
          g_list_free(windows);
          if (button) {
            answered_dialogs().push_back(gtk_button_get_label(button));
            gtk_button_clicked(button);
            return G_SOURCE_REMOVE;
          }
          return ++waiting->tries < 300 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new Waiting{args.text}, [](gpointer data) { delete static_cast<Waiting*>(data); });
    return Json(nullptr);
  });
  add_test_command<NoArgs>(dispatcher, "e2e_dialogs_answered", RunsOn::Main, [](NoArgs, Call&) -> Plain {
    Json labels = Json::array();
    for (const auto& label : answered_dialogs()) labels.push_back(label);
    return labels;
  });

  // Presses one key by its GDK name ("Down", "Return", "Right"), without modifiers.
  add_test_command<TypeArgs>(dispatcher, "e2e_key", RunsOn::Main,
                             [&host, shell](const TypeArgs& args, Call&) -> std::expected<void, std::string> {
                               guint key = gdk_keyval_from_name(args.text.c_str());
                               if (key == GDK_KEY_VoidSymbol) return std::unexpected("unknown key " + args.text);
                               if (!shell || !shell->main_gtk_window()) return std::unexpected("no main window");
                               host.shell().run_on_main([shell, key] {
                                 if (GtkWindow* window = shell->main_gtk_window()) send_key(window, key);
                               });
                               return {};
                             });

  // Writes a file as another program would (relative to HOME); answers its absolute path.
  add_test_command<WriteArgs>(dispatcher, "e2e_disk_write", RunsOn::Main, [](const WriteArgs& args, Call&) -> Plain {
    auto path = from_home(args.path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << args.text;
    return Json(path.string());
  });
  // Removes a file or folder (with its content) as another program would; answers whether anything was there.
  add_test_command<PathArgs>(dispatcher, "e2e_disk_remove", RunsOn::Main, [](const PathArgs& args, Call&) -> Plain {
    std::error_code error;
    return Json(std::filesystem::remove_all(from_home(args.path), error) > 0);
  });
  add_test_command<PathArgs>(dispatcher, "e2e_disk_read", RunsOn::Main, [](const PathArgs& args, Call&) -> Plain {
    std::ifstream file(from_home(args.path), std::ios::binary);
    if (!file) return Json(nullptr);
    std::stringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    // Text as a string; other bytes as an array of their values.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return Json(text);
    Json bytes = Json::array();
    for (unsigned char byte : text) bytes.push_back(byte);
    return bytes;
  });

  // Types the text on the keyboard into the window: key presses through GTK, as the display server's would be.
  add_test_command<TypeArgs>(dispatcher, "e2e_type", RunsOn::Main,
                             [&host, shell](const TypeArgs& args, Call&) -> std::expected<void, std::string> {
                               if (!shell || !shell->main_gtk_window()) return std::unexpected("no main window");
                               host.shell().run_on_main([shell, text = args.text] {
                                 GtkWindow* window = shell->main_gtk_window();
                                 if (!window) return;
                                 for (const gchar* at = text.c_str(); *at; at = g_utf8_next_char(at)) {
                                   send_key(window, typed_key(g_utf8_get_char(at)));
                                 }
                               });
                               return {};
                             });

  // Saves a PNG of the web view's visible area at `path`; answers the path.
  dispatcher.grant("e2e_screenshot");
  dispatcher.add_async<PathArgs>("e2e_screenshot", RunsOn::Main, [shell](PathArgs args, Call&, Completion done) {
    WebKitWebView* view = shell ? shell->web_view() : nullptr;
    if (!view) return done(std::unexpected(Rejection{Json("no web view")}));
    struct Shot {
      std::string path;
      Completion done;
    };
    auto* shot = new Shot{artifact(args.path).string(), std::move(done)};
    std::filesystem::create_directories(std::filesystem::path(shot->path).parent_path());
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!surface) {
            std::string message = error ? error->message : "snapshot failed";
            if (error) g_error_free(error);
            return shot->done(std::unexpected(Rejection{Json(message)}));
          }
          cairo_status_t written = cairo_surface_write_to_png(surface, shot->path.c_str());
          cairo_surface_destroy(surface);
          if (written != CAIRO_STATUS_SUCCESS)
            return shot->done(std::unexpected(Rejection{Json(cairo_status_to_string(written))}));
          shot->done(ok(Json(shot->path)));
        },
        shot);
  });

  // A progress line of a long suite, on standard error.
  add_test_command<TypeArgs>(dispatcher, "e2e_log", RunsOn::Main, [](const TypeArgs& args, Call&) -> Plain {
    std::fprintf(stderr, "KESTRIN_E2E_LOG %s\n", args.text.c_str());
    return Json(nullptr);
  });

  add_test_command<NoArgs>(dispatcher, "e2e_page_memory", RunsOn::Pool,
                           [](NoArgs, Call&) -> Plain { return Json(web_process_memory()); });
}

}  // namespace kestrin::e2e
