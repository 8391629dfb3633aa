#pragma once
// A shell without a window: what the page would see is written as JSON lines, and the main thread is a task
// queue. Used by the driver and by integration tests.
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "core/channel.h"
#include "platform/shell.h"
#include "util/handle.h"

namespace kestrin::headless {

/// Writes whole lines to an output stream, one writer at a time.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  /// Hands every line (without its line feed) to `sink` instead of a stream.
  explicit LineWriter(std::function<void(const nlohmann::ordered_json&)> sink) : sink_(std::move(sink)) {}
  void write(const nlohmann::ordered_json& line);
  /// Writes a line already written out as compact JSON text (without its line feed).
  void write_text(std::string line);
  /// Runs `task` while no line is being written, once every line written so far has been flushed.
  template <typename Task>
  auto while_held(Task task) {
    std::scoped_lock guard(lock_);
    if (out_) std::fflush(out_);
    return task();
  }

  /// While one is in place, lines wait in the stream's buffer; the last one to end flushes them. Held while a
  /// batch of input lines is handled, so that their answers leave together instead of one write each.
  class FlushHold {
   public:
    explicit FlushHold(LineWriter& writer);
    ~FlushHold();
    FlushHold(const FlushHold&) = delete;
    FlushHold& operator=(const FlushHold&) = delete;

   private:
    LineWriter& writer_;
  };

 private:
  std::mutex lock_;
  std::size_t flush_holds_ = 0;  // under lock_
  std::FILE* out_ = nullptr;
  std::function<void(const nlohmann::ordered_json&)> sink_;
};

class HeadlessShell : public platform::Shell, public platform::ChannelSink {
 public:
  explicit HeadlessShell(LineWriter& out) : out_(out) {}

  /// Lines read on the main thread between its tasks: each non-empty line goes to `on_line` as it arrives (so a
  /// request is handled without a hop between threads), and `on_end` runs once when the input ends.
  struct LineInput {
    int fd = -1;
    std::function<void(std::string_view)> on_line;
    std::function<void()> on_end;
  };

  /// Runs main-thread tasks until quit() is called, reading `input` between them when given.
  void run(std::optional<LineInput> input = std::nullopt);
  /// Runs main-thread tasks, sleeping while there are none, until `done()` holds. `done` is checked after each
  /// batch of tasks, so whatever makes it true must also queue a task (an empty one will do) to wake the loop.
  void run_until(const std::function<bool()>& done);
  /// Runs the main-thread tasks queued so far and those they queue; returns how many ran.
  std::size_t run_pending();
  void quit();

  /// The window gains focus.
  void focus();
  /// The window loses focus.
  void blur() { focused_ = false; }
  /// The answer the next folder picker receives (or is receiving).
  void answer_folder_picker(std::optional<std::filesystem::path> path);
  /// The button the next question dialog receives (or is receiving), by its text; nothing closes it.
  void answer_question(std::optional<std::string> button);
  /// Replaces the restart (by default the process is replaced with the program): in-process tests record it.
  void set_restart(std::function<std::expected<void, std::string>(const std::filesystem::path&)> restart) {
    restart_ = std::move(restart);
  }

  // platform::Shell
  void attach(core::Dispatcher&, std::function<void()> on_focus) override { on_focus_ = std::move(on_focus); }
  void run_on_main(std::function<void()> task) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  platform::ChannelSink& channels() override { return *this; }
  bool main_window_exists() override { return window_exists_; }
  [[nodiscard]] std::expected<void, std::string> create_main_window(const platform::MainWindowSpec& spec) override;
  void destroy_main_window() override;
  void present_main_window() override;
  std::optional<bool> main_window_focused() override;
  void reload_main_window() override;
  [[nodiscard]] std::expected<void, std::string> open_url(const std::string& url) override;
  void pick_folder(const std::string& title, std::function<void(std::optional<std::filesystem::path>)> done) override;
  void notify(const std::string& title, const std::string& body,
              std::function<void(std::expected<void, std::string>)> done) override;
  void set_badge(std::uint32_t count) override;
  void show_message(platform::MessageKind kind, const std::string& title, const std::string& text) override;
  void ask(const std::string& title, const std::string& text, const std::vector<std::string>& buttons,
           std::function<void(std::optional<std::size_t>)> done) override;
  [[nodiscard]] std::expected<void, std::string> restart(const std::filesystem::path& executable) override;
  void ask_page_to_leave(std::function<void(bool leave)> done) override { done(page_leaves_.load()); }
  [[nodiscard]] std::expected<void, std::string> set_menu(const platform::MenuModel& menu,
                                                          std::function<void(const std::string&)> on_item) override;

  /// How the page answers later questions whether it may go (at first: it may).
  void set_page_leaves(bool leaves) { page_leaves_ = leaves; }

  /// The installed menu as the driver shows it: submenus in order, custom items with "id", "text",
  /// "accelerator" and "enabled", standard items as "native", separators as such. Null before a menu is set.
  nlohmann::ordered_json menu_tree() const;
  /// Chooses an item of the installed menu as a click would: a custom item goes to the menu handler (when it
  /// is enabled), About shows its dialog. An error when the menu has no such item.
  [[nodiscard]] std::expected<void, std::string> activate_menu_item(const std::string& id);

  /// The page reloads: channels of the page before are gone.
  void reload();

  /// Makes the page take channel items only as fast as acknowledge() reports: each channel may have `window`
  /// bytes written and not yet acknowledged before its producer is asked to pause. Without it (the driver),
  /// what is written counts as taken at once.
  void hold_channel_items(std::size_t window);
  /// The page has run `bytes` more of `channel`'s items; a producer paused on it goes on, from this thread,
  /// once half its window is free. Any thread.
  void acknowledge(std::uint64_t channel, std::size_t bytes);

  // platform::ChannelSink
  std::uint64_t current_page() const override { return page_.load(); }
  bool send_json(std::uint64_t page, std::uint64_t channel, const nlohmann::ordered_json& item) override;
  bool send_bytes(std::uint64_t page, std::uint64_t channel, std::span<const std::uint8_t> item) override;
  bool pause_if_full(std::uint64_t page, std::uint64_t channel, std::function<void()> on_room) override;

  /// The init scripts of the last window created (tests check what the page would receive).
  const std::vector<std::string>& last_window_scripts() const { return last_scripts_; }

 private:
  /// Starts a new page; once it returns, no item of an earlier page is written any more.
  void next_page();
  void loop(std::optional<LineInput> input, const std::function<bool()>& done);
  /// Called with queue_lock_ held after the queue or quitting_ changed.
  void wake_if_sleeping();
  bool is_quitting();

  LineWriter& out_;
  // Held while a channel item is checked and written, and while the page changes.
  std::mutex page_lock_;
  std::atomic<std::uint64_t> page_{0};
  std::optional<core::ChannelWindows> windows_;  // with hold_channel_items only; under page_lock_
  std::mutex queue_lock_;
  std::deque<std::function<void()>> queue_;
  bool quitting_ = false;
  std::atomic<bool> quit_asked_{false};  // quitting_, read without the lock between input lines
  // Written when a task is queued while run() sleeps in poll.
  util::Fd wake_fd_;
  bool sleeping_ = false;

  bool window_exists_ = false;
  bool focused_ = false;
  std::vector<std::string> last_scripts_;
  std::function<void()> on_focus_;
  std::optional<platform::MenuModel> menu_;
  std::atomic<bool> page_leaves_{true};
  std::function<void(const std::string&)> on_menu_item_;

  // Folder-picker answers and dialogs waiting for one, matched in order (main thread only).
  std::deque<std::optional<std::filesystem::path>> picker_answers_;
  std::deque<std::function<void(std::optional<std::filesystem::path>)>> pickers_waiting_;
  // The same for question dialogs: answers by button text, dialogs with their buttons.
  struct Question {
    std::vector<std::string> buttons;
    std::function<void(std::optional<std::size_t>)> done;
  };
  std::deque<std::optional<std::string>> question_answers_;
  std::deque<Question> questions_waiting_;
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> restart_;
};

}  // namespace kestrin::headless
