/*
 * Plays a desktop shell without a display: window, dialog and notification calls become lines of
 * JSON, and the user's answers are fed in by calls. A loop on the main thread runs queued tasks
 * and, if given one, reads an input descriptor; other threads reach it through the queue and wake
 * it with an eventfd. Each page has a number, and channel items sent for an earlier page are
 * refused. Separate locks guard the queue, the page state and the output.
 */
#include "headless/headless_shell.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "json/json_text.h"
#include "process/restart.h"
#include "url/base64.h"
#include "util/logging.h"

namespace kestrin::headless {

void LineWriter::write(const nlohmann::ordered_json& line) {
  if (sink_) {
    std::scoped_lock guard(lock_);
    sink_(line);
    return;
  }
  std::string text;
  util::append_json(text, line);
  write_text(std::move(text));
}

void LineWriter::write_text(std::string line) {
  if (sink_) {
    auto json = nlohmann::ordered_json::parse(line, nullptr, false);
    std::scoped_lock guard(lock_);
    sink_(json);
    return;
  }
  // The line feed joins the text first, so one fwrite under the lock puts out a whole line and
  // lines of different threads do not mix.
  line += '\n';
  std::scoped_lock guard(lock_);
  std::fwrite(line.data(), 1, line.size(), out_);
  if (flush_holds_ == 0) std::fflush(out_);
}

LineWriter::FlushHold::FlushHold(LineWriter& writer) : writer_(writer) {
  std::scoped_lock guard(writer_.lock_);
  ++writer_.flush_holds_;
}

LineWriter::FlushHold::~FlushHold() {
  std::scoped_lock guard(writer_.lock_);
  // Holds may overlap: the last one to go flushes for all of them. A writer without a file has
  // nothing to flush.
  if (--writer_.flush_holds_ == 0 && writer_.out_) std::fflush(writer_.out_);
}

void HeadlessShell::run(std::optional<LineInput> input) { loop(std::move(input), nullptr); }

// The condition is tested after each round of tasks, before the loop sleeps. What makes it true
// must run on the loop or queue something; a bare change on another thread wakes nothing. quit()
// ends the wait too, so a return does not prove the condition.
void HeadlessShell::run_until(const std::function<bool()>& done) { loop(std::nullopt, done); }

void HeadlessShell::loop(std::optional<LineInput> input, const std::function<bool()>& done) {
  // Created by the first loop and kept for later ones. If that fails, the loop looks at the queue
  // every 10 ms instead.
  if (!wake_fd_) wake_fd_ = util::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::string pending;  // input read but not yet ended by a line feed
  std::vector<char> chunk(64 * 1024);
  auto read_input = [&] {
    const ssize_t n = ::read(input->fd, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      // The last line counts even without its line feed; the end of input ends the loop unless that line did.
      if (!pending.empty()) input->on_line(pending);
      // Moved out first, because reset() destroys the input it belongs to.
      auto on_end = std::move(input->on_end);
      input.reset();
      if (on_end && !is_quitting()) on_end();
      return;
    }
    pending.append(chunk.data(), static_cast<std::size_t>(n));
    // The answers of the lines read together leave together, when the last of them has been handled.
    LineWriter::FlushHold batch(out_);
    // If a read brings one whole line and half of the next, the first is handled and the half
    // stays in pending for a later read to complete. Empty lines are skipped. The view given to
    // on_line points into pending, so it is good only during the call.
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (end > start) input->on_line(std::string_view(pending).substr(start, end - start));
      if (quit_asked_.load()) {  // no request is taken once the driver is ending
        input.reset();
        return;
      }
    }
    pending.erase(0, start);
  };
  for (;;) {
    run_pending();
    if (done && done()) return;
    {
      // The empty check and the setting of sleeping_ share one lock. A task queued earlier is seen
      // here; one queued later finds sleeping_ set and writes to the eventfd, so none is slept
      // through. Quitting counts only once the queue is empty, so tasks already queued still run.
      std::scoped_lock guard(queue_lock_);
      if (!queue_.empty()) continue;
      if (quitting_) return;
      sleeping_ = true;
    }
    pollfd fds[2] = {{wake_fd_ ? wake_fd_.get() : -1, POLLIN, 0}, {input ? input->fd : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, wake_fd_ ? -1 : 10);  // without an eventfd, look at the queue now and then
    {
      std::scoped_lock guard(queue_lock_);
      sleeping_ = false;
    }
    if (ready <= 0) continue;
    if (fds[0].revents) {
      // Reading resets the counter to zero; left unread, it would make each later poll return at
      // once.
      std::uint64_t count = 0;
      [[maybe_unused]] auto drained = ::read(wake_fd_.get(), &count, sizeof count);
    }
    if (input && fds[1].revents) read_input();
  }
}

// Each task runs with the lock released, so it may queue more tasks or quit. Tasks it queues run
// in this same call.
std::size_t HeadlessShell::run_pending() {
  std::size_t ran = 0;
  while (true) {
    std::function<void()> task;
    {
      std::scoped_lock guard(queue_lock_);
      if (queue_.empty()) return ran;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    ++ran;
  }
}

void HeadlessShell::quit() {
  std::scoped_lock guard(queue_lock_);
  quitting_ = true;
  quit_asked_ = true;
  wake_if_sleeping();
}

void HeadlessShell::run_on_main(std::function<void()> task) {
  std::scoped_lock guard(queue_lock_);
  queue_.push_back(std::move(task));
  wake_if_sleeping();
}

bool HeadlessShell::is_quitting() {
  std::scoped_lock guard(queue_lock_);
  return quitting_;
}

// Call with queue_lock_ held, which guards sleeping_. An awake loop needs no signal, as it looks
// at the queue again before it sleeps.
void HeadlessShell::wake_if_sleeping() {
  if (!sleeping_) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_.get(), &one, sizeof one);
}

void HeadlessShell::focus() {
  if (!window_exists_) return;
  focused_ = true;
  out_.write({{"window", "focused"}});
  if (on_focus_) on_focus_();
}

void HeadlessShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  out_.write({{"event", event}, {"payload", payload}});
}

// Retires the current page: the new number makes sends for the old one return false, and the
// channel windows are cleared. The resumptions run after the lock is dropped, since they may come
// back into send_json or pause_if_full, which take it.
void HeadlessShell::next_page() {
  core::ChannelWindows::Resumptions resumed;
  {
    std::scoped_lock guard(page_lock_);
    page_.fetch_add(1);
    if (windows_) resumed = windows_->clear();
  }
  for (auto& on_room : resumed) on_room();
}

void HeadlessShell::hold_channel_items(std::size_t window) {
  std::scoped_lock guard(page_lock_);
  windows_.emplace(window);
}

void HeadlessShell::acknowledge(std::uint64_t channel, std::size_t bytes) {
  core::ChannelWindows::Resumptions resumed;
  {
    std::scoped_lock guard(page_lock_);
    if (windows_) resumed = windows_->release(channel, bytes);
  }
  for (auto& on_room : resumed) on_room();
}

// False means the sender goes on. The page is compared under the same lock that next_page clears
// the windows under, so no resumption is stored for a page already gone; its sender learns that
// from the refused send.
bool HeadlessShell::pause_if_full(std::uint64_t page, std::uint64_t channel, std::function<void()> on_room) {
  std::scoped_lock guard(page_lock_);
  if (!windows_ || page != page_.load()) return false;
  return windows_->pause_if_full(channel, on_room);
}

void HeadlessShell::reload() { next_page(); }

std::expected<void, std::string> HeadlessShell::create_main_window(const platform::MainWindowSpec& spec) {
  next_page();
  window_exists_ = true;
  focused_ = false;
  last_scripts_ = spec.init_scripts;
  out_.write({{"window", "created"}});
  return {};
}

void HeadlessShell::destroy_main_window() {
  if (!window_exists_) return;
  next_page();  // the page went with its window
  window_exists_ = false;
  focused_ = false;
  out_.write({{"window", "destroyed"}});
}

void HeadlessShell::present_main_window() {
  if (!window_exists_) return;
  out_.write({{"window", "shown"}});
  focus();
}

std::optional<bool> HeadlessShell::main_window_focused() {
  if (!window_exists_) return std::nullopt;
  return focused_;
}

std::expected<void, std::string> HeadlessShell::open_url(const std::string& url) {
  out_.write({{"opened", url}});
  return {};
}

void HeadlessShell::pick_folder(const std::string& title,
                                std::function<void(std::optional<std::filesystem::path>)> done) {
  // Queued so that the picker lists are touched on the main thread, whichever thread asks. An
  // answer may come before its question; as each side first serves the other's list, at least one
  // of the two is empty.
  run_on_main([this, title, done = std::move(done)]() mutable {
    out_.write({{"dialog", "pick-folder"}, {"title", title}});
    if (!picker_answers_.empty()) {
      auto answer = std::move(picker_answers_.front());
      picker_answers_.pop_front();
      done(std::move(answer));
      return;
    }
    pickers_waiting_.push_back(std::move(done));
  });
}

void HeadlessShell::answer_folder_picker(std::optional<std::filesystem::path> path) {
  if (!pickers_waiting_.empty()) {
    auto done = std::move(pickers_waiting_.front());
    pickers_waiting_.pop_front();
    done(std::move(path));
    return;
  }
  picker_answers_.push_back(std::move(path));
}

void HeadlessShell::reload_main_window() {
  if (!window_exists_) return;
  next_page();
  out_.write({{"window", "reloaded"}});
}

void HeadlessShell::notify(const std::string& title, const std::string& body,
                           std::function<void(std::expected<void, std::string>)> done) {
  out_.write({{"notification", {{"title", title}, {"body", body}}}});
  done({});
}

void HeadlessShell::set_badge(std::uint32_t count) { out_.write({{"badge", count}}); }

void HeadlessShell::show_message(platform::MessageKind kind, const std::string& title, const std::string& text) {
  out_.write({{"dialog", kind == platform::MessageKind::Info ? "info" : "error"}, {"title", title}, {"text", text}});
}

namespace {

void answer(const std::vector<std::string>& buttons, const std::function<void(std::optional<std::size_t>)>& done,
            const std::optional<std::string>& button) {
  // With the buttons Yes and No, the label No gives index 1. No label, or one not among the
  // buttons, gives nullopt.
  auto found = button ? std::find(buttons.begin(), buttons.end(), *button) : buttons.end();
  done(found == buttons.end() ? std::nullopt : std::optional<std::size_t>(found - buttons.begin()));
}

}  // namespace

void HeadlessShell::ask(const std::string& title, const std::string& text, const std::vector<std::string>& buttons,
                        std::function<void(std::optional<std::size_t>)> done) {
  out_.write({{"dialog", "ask"}, {"title", title}, {"text", text}, {"buttons", buttons}});
  // Runs on the caller's thread, not queued as in pick_folder, so with an answer waiting done is
  // called before ask returns.
  if (!question_answers_.empty()) {
    auto button = std::move(question_answers_.front());
    question_answers_.pop_front();
    answer(buttons, done, button);
    return;
  }
  questions_waiting_.push_back({buttons, std::move(done)});
}

void HeadlessShell::answer_question(std::optional<std::string> button) {
  if (!questions_waiting_.empty()) {
    // Taken off the list before its callback runs, because that may ask the next question and
    // change the list.
    auto question = std::move(questions_waiting_.front());
    questions_waiting_.pop_front();
    answer(question.buttons, question.done, button);
    return;
  }
  question_answers_.push_back(std::move(button));
}

std::expected<void, std::string> HeadlessShell::restart(const std::filesystem::path& executable) {
  if (restart_) return restart_(executable);
  // The exec replaces the process, and log lines still buffered in it would be lost.
  log::flush_all();
  // Holding the writer: no line is cut off by the exec.
  return out_.while_held([&] { return util::exec_in_place(executable); });
}

namespace {

std::string_view standard_item_name(platform::StandardMenuItem item) {
  using enum platform::StandardMenuItem;
  switch (item) {
    case About: return "about";
    case Quit: return "quit";
    case CloseWindow: return "close-window";
    case Undo: return "undo";
    case Redo: return "redo";
    case Cut: return "cut";
    case Copy: return "copy";
    case Paste: return "paste";
    case SelectAll: return "select-all";
    case FullScreen: return "full-screen";
    case Minimize: return "minimize";
    case Zoom: return "zoom";
  }
  return "unknown";
}

nlohmann::ordered_json about_json(const platform::AboutInfo& about) {
  return {{"name", about.name},
          {"version", about.version},
          {"copyright", about.copyright},
          {"website", about.website},
          {"websiteLabel", about.website_label}};
}

}  // namespace

std::expected<void, std::string> HeadlessShell::set_menu(const platform::MenuModel& menu,
                                                         std::function<void(const std::string&)> on_item) {
  menu_ = menu;
  on_menu_item_ = std::move(on_item);
  return {};
}

nlohmann::ordered_json HeadlessShell::menu_tree() const {
  // Null means no menu was set, while a menu without submenus gives an empty array.
  if (!menu_) return nullptr;
  auto tree = nlohmann::ordered_json::array();
  for (const auto& submenu : menu_->submenus) {
    auto items = nlohmann::ordered_json::array();
    for (const auto& entry : submenu.entries) {
      if (const auto* custom = std::get_if<platform::CustomMenuItem>(&entry)) {
        items.push_back({{"id", custom->id},
                         {"text", custom->text},
                         {"accelerator", custom->accelerator ? nlohmann::ordered_json(*custom->accelerator) : nullptr},
                         {"enabled", custom->enabled}});
      } else if (const auto* standard = std::get_if<platform::StandardMenuEntry>(&entry)) {
        nlohmann::ordered_json item{{"native", standard_item_name(standard->item)}, {"text", standard->text}};
        if (standard->item == platform::StandardMenuItem::About) item["about"] = about_json(menu_->about);
        items.push_back(std::move(item));
      } else {
        items.push_back({{"separator", true}});
      }
    }
    tree.push_back({{"submenu", submenu.title}, {"items", std::move(items)}});
  }
  return tree;
}

// The first match wins. A disabled item counts as found and returns success without a call. Of the
// standard items only About can be activated, under the id about.
std::expected<void, std::string> HeadlessShell::activate_menu_item(const std::string& id) {
  if (menu_)
    for (const auto& submenu : menu_->submenus)
      for (const auto& entry : submenu.entries) {
        if (const auto* custom = std::get_if<platform::CustomMenuItem>(&entry); custom && custom->id == id) {
          // A copy: the handler may install a new menu, which replaces the one held here.
          auto handler = on_menu_item_;
          // The handler may replace menu_ and leave custom dangling, so nothing reads the menu
          // after this call.
          if (custom->enabled && handler) handler(id);
          return {};
        }
        if (const auto* standard = std::get_if<platform::StandardMenuEntry>(&entry);
            standard && standard->item == platform::StandardMenuItem::About && id == "about") {
          out_.write({{"dialog", "about"}, {"about", about_json(menu_->about)}});
          return {};
        }
      }
  return std::unexpected("no menu item " + id);
}

bool HeadlessShell::send_json(std::uint64_t page, std::uint64_t channel, const nlohmann::ordered_json& item) {
  // Page check, write and byte count are one step under the lock, so next_page cannot come between
  // them and leave an old item counted for the new page. The page lock is taken before the
  // writer's; keep that order.
  std::scoped_lock guard(page_lock_);
  if (page != page_.load()) return false;
  out_.write({{"channel", channel}, {"json", item}});
  if (windows_) windows_->add(channel, util::dump_json(item).size());
  return true;
}

bool HeadlessShell::send_bytes(std::uint64_t page, std::uint64_t channel, std::span<const std::uint8_t> item) {
  // An early look that spares the encoding for a page already gone. It is repeated under the lock
  // because the page may change meanwhile.
  if (page != page_.load()) return false;
  auto encoded = util::encode_standard(item);  // outside the lock: other channels need not wait for it
  std::scoped_lock guard(page_lock_);
  if (page != page_.load()) return false;
  out_.write({{"channel", channel}, {"bytes", std::move(encoded)}});
  // Counts the raw bytes, not the base64 text: 300 bytes go out as 400 characters but count as
  // 300. send_json counts the length of the JSON text, so acknowledgements have to measure each
  // kind the same way.
  if (windows_) windows_->add(channel, item.size());
  return true;
}

}  // namespace kestrin::headless
