#include "gtk/window_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <nlohmann/json.hpp>

#include "fs/atomic_file.h"
#include "json/json_depth.h"
#include "util/handle.h"

namespace kestrin::gtk {
namespace {

// Far more than any window state; a bigger file is not one of ours.
constexpr std::size_t kMaxStateFileBytes = 1024 * 1024;

// The whole file when it is a regular file of at most `limit` bytes. Opened without blocking, so a FIFO or a
// device at the path is refused instead of waited on.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& file, std::size_t limit) {
  util::Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::size_t>(info.st_size) > limit)
    return std::nullopt;
  // One byte more than fstat reported tells a file that grew meanwhile.
  std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled == text.size()) return std::nullopt;  // grew while being read
  text.resize(filled);
  return text;
}

// Reads optional members of one object; a member of the wrong type spoils the whole state.
class Members {
 public:
  explicit Members(const nlohmann::ordered_json& object) : object_(object) {}
  [[nodiscard]] bool ok() const { return ok_; }

  void read(const char* name, int& out) {
    auto found = object_.find(name);
    if (found == object_.end()) return;
    if (!found->is_number_integer()) {
      ok_ = false;
      return;
    }
    // Unsigned and signed members alike, in the range of int.
    if (found->is_number_unsigned() ? found->get<std::uint64_t>() > static_cast<std::uint64_t>(INT_MAX)
                                    : found->get<std::int64_t>() < INT_MIN || found->get<std::int64_t>() > INT_MAX) {
      ok_ = false;
      return;
    }
    out = static_cast<int>(found->get<std::int64_t>());
  }
  void read(const char* name, std::optional<int>& out) {
    if (!object_.contains(name)) return;
    int value = 0;
    read(name, value);
    if (ok_) out = value;
  }
  void read(const char* name, bool& out) {
    auto found = object_.find(name);
    if (found == object_.end()) return;
    if (!found->is_boolean()) {
      ok_ = false;
      return;
    }
    out = found->get<bool>();
  }

 private:
  const nlohmann::ordered_json& object_;
  bool ok_ = true;
};

}  // namespace

std::optional<WindowState> load_window_state(const std::filesystem::path& file) {
  auto text = read_small_regular_file(file, kMaxStateFileBytes);
  if (!text) return std::nullopt;
  auto json = util::parse_json(*text);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto main = json.find("main");
  if (main == json.end() || !main->is_object()) return std::nullopt;
  WindowState state;
  Members members(*main);
  members.read("width", state.width);
  members.read("height", state.height);
  members.read("x", state.x);
  members.read("y", state.y);
  members.read("maximized", state.maximized);
  members.read("fullscreen", state.fullscreen);
  members.read("visible", state.visible);
  members.read("decorated", state.decorated);
  if (!members.ok()) return std::nullopt;
  return state;
}

void save_window_state(const std::filesystem::path& file, const WindowState& state) {
  nlohmann::ordered_json main = {{"width", state.width},         {"height", state.height},
                                 {"maximized", state.maximized}, {"fullscreen", state.fullscreen},
                                 {"visible", state.visible},     {"decorated", state.decorated}};
  if (state.x) main["x"] = *state.x;
  if (state.y) main["y"] = *state.y;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // The window state is a convenience; a failed save is not worth reporting.
  (void)util::write_file_atomically(file, nlohmann::ordered_json{{"main", main}}.dump(2),
                                    {.extension = "json.tmp", .mode = 0644});
}

bool display_has_window_positions(GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) return false;
#endif
  return display != nullptr;
}

void apply_window_state(GtkWindow* window, const WindowState& state) {
  if (state.width > 0 && state.height > 0) gtk_window_set_default_size(window, state.width, state.height);
  // Wayland would ignore the move anyway; not asking keeps the compositor's placement plainly in charge.
  if (state.x && state.y && display_has_window_positions(gtk_widget_get_display(GTK_WIDGET(window))))
    gtk_window_move(window, *state.x, *state.y);
  gtk_window_set_decorated(window, state.decorated);
  if (state.maximized) gtk_window_maximize(window);
  if (state.fullscreen) gtk_window_fullscreen(window);
}

void update_window_state(GtkWindow* window, WindowState& state) {
  GtkWidget* widget = GTK_WIDGET(window);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk || !gtk_widget_get_mapped(widget)) return;
  GdkWindowState flags = gdk_window_get_state(gdk);
  state.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  state.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  state.visible = true;
  state.decorated = gtk_window_get_decorated(window) != FALSE;
  // A maximised, full-screen or tiled window has the screen's size: the state keeps the size it returns to.
  if (flags & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED)) return;
  gtk_window_get_size(window, &state.width, &state.height);
  if (!display_has_window_positions(gtk_widget_get_display(widget))) return;
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  state.x = x;
  state.y = y;
}

}  // namespace kestrin::gtk
