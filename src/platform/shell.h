#pragma once
// What the core needs from the desktop around it. The GTK shell and the headless shell of the driver and the
// tests implement it; the core never sees a toolkit type.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrin::core {
class Dispatcher;
}

namespace kestrin::platform {

/// How the main window is made: everything the page receives before its own scripts.
struct MainWindowSpec {
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  std::string route;                      // path on the application origin, e.g. "agent/chat"
  std::vector<std::string> init_scripts;  // run at document start, top frame only, in this order
};

/// Page-side end of a channel; items go to it in the order they are sent. Channel numbers are the page's own
/// and start again on every page load, so every item names the page it is meant for.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  /// The page shown now: a number that grows on every page load, reload and window re-creation. Any thread.
  [[nodiscard]] virtual std::uint64_t current_page() const = 0;
  /// Queues an item for channel `channel` of page `page`; false when that page is gone (the item is dropped).
  virtual bool send_json(std::uint64_t page, std::uint64_t channel, const nlohmann::ordered_json& item) = 0;
  virtual bool send_bytes(std::uint64_t page, std::uint64_t channel, std::span<const std::uint8_t> item) = 0;
  /// Back-pressure of one channel: sending never blocks, so a producer asks after a send whether to pause. When
  /// the items of `channel` that page `page` has not yet run exceed the channel's window, keeps `on_room` and
  /// returns true: the producer pauses, and `on_room` runs once, when the page has caught up with that channel
  /// or has gone away (its next send then fails). Otherwise returns false and drops `on_room`. `on_room` never runs
  /// inside this call: it runs where the shell learns of the page's progress (the desktop shell's main thread),
  /// so it must not block, only hand the resumption to the producer's own thread. A sink that takes items at once never
  /// pauses a producer.
  virtual bool pause_if_full(std::uint64_t page, std::uint64_t channel, std::function<void()> on_room) {
    (void)page, (void)channel, (void)on_room;
    return false;
  }
};

/// A menu item whose choice goes to the host's menu handler with its identifier.
struct CustomMenuItem {
  std::string id;
  std::string text;
  std::optional<std::string> accelerator;  // GTK notation: "<Primary>n" (Ctrl on Linux, Command on macOS)
  bool enabled = true;
};

/// Items the shell carries out itself; their choice never reaches the host's menu handler.
enum class StandardMenuItem {
  About,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  FullScreen,
  Minimize,
  Zoom
};

/// A standard item with the text the shell shows for it (the shell picks its own key).
struct StandardMenuEntry {
  StandardMenuItem item = StandardMenuItem::About;
  std::string text;
};

struct MenuSeparator {};

using MenuEntry = std::variant<CustomMenuItem, StandardMenuEntry, MenuSeparator>;

struct Submenu {
  std::string title;
  std::vector<MenuEntry> entries;
};

/// What the About item shows.
struct AboutInfo {
  std::string name, version, copyright, website, website_label;
};

/// The application menu: submenus from left to right.
struct MenuModel {
  std::vector<Submenu> submenus;
  AboutInfo about;
};

enum class MessageKind { Info, Error };

class Shell {
 public:
  virtual ~Shell() = default;

  /// Connects the shell to the host once it is built: page calls go to `dispatcher`, and `on_focus` runs when the
  /// main window gains focus.
  virtual void attach(core::Dispatcher& dispatcher, std::function<void()> on_focus) = 0;

  /// Runs `task` on the main thread, after the current main-thread work.
  virtual void run_on_main(std::function<void()> task) = 0;
  /// Sends an event to every listener of every page.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  /// The sink channels of this shell deliver to.
  virtual ChannelSink& channels() = 0;

  // Main window. All of these run on the main thread.
  virtual bool main_window_exists() = 0;
  /// Creates the main window; an error is the shell's own text.
  [[nodiscard]] virtual std::expected<void, std::string> create_main_window(const MainWindowSpec& spec) = 0;
  virtual void destroy_main_window() = 0;
  /// Un-minimises, shows and focuses the main window; each step ignores its own failure.
  virtual void present_main_window() = 0;
  /// Whether the main window has focus; nullopt when that cannot be told.
  virtual std::optional<bool> main_window_focused() = 0;
  /// Reloads the main window's page, if the window exists.
  virtual void reload_main_window() = 0;
  /// Asks the main window's page whether it may go: its beforeunload handler may have the user choose to stay.
  /// `done` gets true when it may (also without a window), on the main thread. A shell without a page that could
  /// hold unsaved work answers at once.
  virtual void ask_page_to_leave(std::function<void(bool leave)> done) { done(true); }

  /// Hands a URL to the system's default handler.
  [[nodiscard]] virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  /// Shows a folder picker without blocking the main loop; `done` gets the chosen folder or nothing.
  virtual void pick_folder(const std::string& title,
                           std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  /// Shows a system notification, tagged with the application's desktop entry; `done` gets the outcome later
  /// on the main thread (or before this returns).
  virtual void notify(const std::string& title, const std::string& body,
                      std::function<void(std::expected<void, std::string>)> done) = 0;
  /// Sets the launcher badge; 0 clears it.
  virtual void set_badge(std::uint32_t count) = 0;
  /// Shows a message dialog with an OK button without blocking the main loop. Main thread.
  virtual void show_message(MessageKind kind, const std::string& title, const std::string& text) = 0;

  /// Shows an information dialog with `buttons` (the first is the default) without blocking the main loop;
  /// `done` gets the index of the chosen button, or nothing when the dialog was closed otherwise. Main thread.
  virtual void ask(const std::string& title, const std::string& text, const std::vector<std::string>& buttons,
                   std::function<void(std::optional<std::size_t>)> done) = 0;

  /// Ends this process and starts `executable` in its place with the same arguments; the single-instance guard
  /// is given up first, so the new process does not hand over to this one. Returns only when that failed.
  /// Main thread.
  [[nodiscard]] virtual std::expected<void, std::string> restart(const std::filesystem::path& executable) = 0;

  /// Makes `menu` the application menu; a choice of one of its custom items calls `on_item` with the item's
  /// identifier on the main thread. When the menu cannot be installed, the menu before stays as it was and the
  /// error is the shell's text. Main thread.
  [[nodiscard]] virtual std::expected<void, std::string> set_menu(const MenuModel& menu,
                                                                  std::function<void(const std::string&)> on_item) = 0;
};

}  // namespace kestrin::platform
