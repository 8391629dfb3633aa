// Test commands around the main window as the desktop sees it: the native dialogs it shows (recorded, and
// answered by their buttons as a user would), the window manager's close button, GTK's dark preference, the
// window's geometry and scale as the display reports them (and changes to them a user would make), screenshots
// at the display's own resolution, and a report printed when the application ends.
#include <cairo.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "gtk/gtk_shell.h"
#include "test_commands.h"
#include "util/glib_handle.h"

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

struct EnvArgs {
  std::string name;  // only KESTRIN_E2E_* variables are answered
  static constexpr auto fields() { return std::tuple{field("name", &EnvArgs::name)}; }
};

// What a user (or the window manager) does to the window; absent members are left alone.
struct WindowChangeArgs {
  std::optional<std::uint16_t> width, height, x, y;  // the test's positions are on the screen
  std::optional<bool> maximized;
  static constexpr auto fields() {
    return std::tuple{field("width", &WindowChangeArgs::width), field("height", &WindowChangeArgs::height),
                      field("x", &WindowChangeArgs::x), field("y", &WindowChangeArgs::y),
                      field("maximized", &WindowChangeArgs::maximized)};
  }
};

struct ScreenshotArgs {
  std::string path;                    // below KESTRIN_E2E_ARTIFACTS, or HOME without it
  std::string of;                      // "view": the web view as WebKit draws it; "screen": the window on the screen
  std::optional<std::string> submenu;  // "screen" only: this submenu of the menu bar is open in the picture
  static constexpr auto fields() {
    return std::tuple{field("path", &ScreenshotArgs::path), field("of", &ScreenshotArgs::of),
                      field("submenu", &ScreenshotArgs::submenu)};
  }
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

const char* backend_of(GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) return "wayland";
#endif
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) return "x11";
#endif
  return "other";
}

// The window as GTK sees it, in GTK's logical pixels; the position only where the display has one (X11).
Json describe_main_window(GtkWindow* window, WebKitWebView* view) {
  GtkWidget* widget = GTK_WIDGET(window);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  Json described{{"backend", backend_of(display)},
                 {"scale", gtk_widget_get_scale_factor(widget)},
                 {"mapped", gtk_widget_get_mapped(widget) != FALSE},
                 {"width", width},
                 {"height", height},
                 {"maximized", (state & GDK_WINDOW_STATE_MAXIMIZED) != 0}};
  if (std::string_view(backend_of(display)) == "x11") {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    described["x"] = x;
    described["y"] = y;
  }
  if (view) {
    described["viewWidth"] = gtk_widget_get_allocated_width(GTK_WIDGET(view));
    described["viewHeight"] = gtk_widget_get_allocated_height(GTK_WIDGET(view));
  }
  return described;
}

std::filesystem::path artifact_path(const std::string& path) {
  const char* folder = std::getenv("KESTRIN_E2E_ARTIFACTS");
  const char* home = std::getenv("HOME");
  std::filesystem::path base = folder && *folder ? folder : home ? home : "/tmp";
  return base / path;
}

struct Screenshot {
  std::string path;
  Completion done;
  GtkWindow* window = nullptr;
  GtkMenu* menu = nullptr;  // open for the picture, closed after it
  int polls = 0, shown_polls = 0;
};

void answer_png(Screenshot& shot, int width, int height) {
  shot.done(ok(Json{{"path", shot.path}, {"width", width}, {"height", height}}));
}

// The screen under the window (menus that hang over it included), read back from the X server: what the user
// sees, at the display's device resolution.
void grab_screen(std::unique_ptr<Screenshot> shot) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(shot->window));
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  util::GObjectPtr<GdkPixbuf> pixbuf(
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), frame.x, frame.y, frame.width, frame.height));
  if (shot->menu) gtk_menu_popdown(shot->menu);
  if (!pixbuf) return shot->done(reject("the screen could not be read"));
  util::GErrorPtr error;
  if (!gdk_pixbuf_save(pixbuf.get(), shot->path.c_str(), "png", util::out(error), nullptr))
    return shot->done(reject(util::error_message(error, "cannot save")));
  answer_png(*shot, gdk_pixbuf_get_width(pixbuf.get()), gdk_pixbuf_get_height(pixbuf.get()));
}

void shoot_screen_when_drawn(std::unique_ptr<Screenshot> shot) {
  // An open menu is a window of its own: read the screen once it is mapped and has had a few frames to paint.
  constexpr guint kPollMs = 50;
  constexpr int kPaintPolls = 4, kGiveUpPolls = 100;
  g_timeout_add(
      kPollMs,
      [](gpointer data) -> gboolean {
        auto* shot = static_cast<Screenshot*>(data);
        GtkWidget* menu_window = shot->menu ? gtk_widget_get_toplevel(GTK_WIDGET(shot->menu)) : nullptr;
        if (!menu_window || gtk_widget_get_mapped(menu_window)) shot->shown_polls++;
        if (shot->shown_polls < kPaintPolls && ++shot->polls < kGiveUpPolls) return G_SOURCE_CONTINUE;
        grab_screen(std::unique_ptr<Screenshot>(shot));
        return G_SOURCE_REMOVE;
      },
      shot.release());
}

GtkMenu* open_submenu(GtkWindow* window, const std::string& title) {
  GtkWidget* bar = find_menu_bar(GTK_WIDGET(window));
  GtkMenuItem* top = bar ? find_menu_item(bar, title) : nullptr;
  GtkWidget* submenu = top ? gtk_menu_item_get_submenu(top) : nullptr;
  if (!submenu) return nullptr;
  gtk_menu_popup_at_widget(GTK_MENU(submenu), GTK_WIDGET(top), GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  return GTK_MENU(submenu);
}

void shoot_view(std::unique_ptr<Screenshot> shot, WebKitWebView* view) {
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Screenshot> shot(static_cast<Screenshot*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          std::string message = error ? error->message : "snapshot failed";
          if (error) g_error_free(error);
          return shot->done(reject(message));
        }
        // The surface's own pixels: at a scale of 2 there are twice as many each way as the view's size.
        int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
        cairo_status_t written = cairo_surface_write_to_png(surface, shot->path.c_str());
        cairo_surface_destroy(surface);
        if (written != CAIRO_STATUS_SUCCESS) return shot->done(reject(cairo_status_to_string(written)));
        answer_png(*shot, width, height);
      },
      shot.release());
}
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
  // A variable of the test run (KESTRIN_E2E_* only), or null.
  dispatcher.grant("e2e_env");
  dispatcher.add<EnvArgs>("e2e_env", RunsOn::Main, [](const EnvArgs& args, Call&) -> std::expected<Json, std::string> {
    if (!args.name.starts_with("KESTRIN_E2E_")) return std::unexpected("not a variable of the test run");
    const char* value = std::getenv(args.name.c_str());
    return value ? Json(value) : Json(nullptr);
  });
  // The main window's geometry and scale: backend, scale, mapped, width, height, maximized, the web view's
  // allocation, and x and y where the display has positions.
  dispatcher.grant("e2e_window");
  dispatcher.add<NoArgs>("e2e_window", RunsOn::Main, [shell](NoArgs, Call&) -> std::expected<Json, std::string> {
    GtkWindow* window = shell->main_gtk_window();
    if (!window) return std::unexpected("no main window");
    return describe_main_window(window, shell->web_view());
  });
  // Resizes, moves, maximises or restores the main window as the user would through the window manager.
  dispatcher.grant("e2e_window_change");
  dispatcher.add<WindowChangeArgs>("e2e_window_change", RunsOn::Main,
                                   [shell](const WindowChangeArgs& args, Call&) -> std::expected<void, std::string> {
                                     GtkWindow* window = shell->main_gtk_window();
                                     if (!window) return std::unexpected("no main window");
                                     if (args.width && args.height)
                                       gtk_window_resize(window, *args.width, *args.height);
                                     if (args.x && args.y) gtk_window_move(window, *args.x, *args.y);
                                     if (args.maximized == true) gtk_window_maximize(window);
                                     if (args.maximized == false) gtk_window_unmaximize(window);
                                     return {};
                                   });
  // A PNG of the web view ("view") or of the window on the screen, menus included ("screen", X11 only); answers
  // its path and size in pixels.
  dispatcher.grant("e2e_window_screenshot");
  dispatcher.add_async<ScreenshotArgs>(
      "e2e_window_screenshot", RunsOn::Main, [shell](ScreenshotArgs args, Call&, Completion done) {
        GtkWindow* window = shell->main_gtk_window();
        if (!window || !shell->web_view()) return done(reject("no main window"));
        auto shot = std::make_unique<Screenshot>(Screenshot{artifact_path(args.path).string(), std::move(done)});
        shot->window = window;
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(shot->path).parent_path(), ignored);
        if (args.of == "view") return shoot_view(std::move(shot), shell->web_view());
        if (args.of != "screen") return shot->done(reject("of: view or screen"));
        if (std::string_view(backend_of(gtk_widget_get_display(GTK_WIDGET(window)))) != "x11")
          return shot->done(reject("the screen can be read under X11 only"));
        if (args.submenu && !(shot->menu = open_submenu(window, *args.submenu)))
          return shot->done(reject("no submenu " + *args.submenu));
        shoot_screen_when_drawn(std::move(shot));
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
