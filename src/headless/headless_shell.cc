#include "headless/headless_shell.h"

#include "util/base64.h"

namespace kestrin::headless {

void LineWriter::write(const nlohmann::ordered_json& line) {
  if (sink_) {
    std::scoped_lock guard(lock_);
    sink_(line);
    return;
  }
  std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text += '\n';
  std::scoped_lock guard(lock_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void HeadlessShell::run() {
  std::unique_lock guard(queue_lock_);
  while (true) {
    queue_wake_.wait(guard, [&] { return quitting_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    guard.unlock();
    task();
    guard.lock();
  }
}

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
  queue_wake_.notify_all();
}

void HeadlessShell::run_on_main(std::function<void()> task) {
  std::scoped_lock guard(queue_lock_);
  queue_.push_back(std::move(task));
  queue_wake_.notify_one();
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

void HeadlessShell::next_page() {
  std::scoped_lock guard(page_lock_);
  page_.fetch_add(1);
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

std::expected<void, std::string> HeadlessShell::notify(const std::string& title, const std::string& body) {
  out_.write({{"notification", {{"title", title}, {"body", body}}}});
  return {};
}

void HeadlessShell::set_badge(std::uint32_t count) { out_.write({{"badge", count}}); }

bool HeadlessShell::send_json(std::uint64_t page, std::uint64_t channel, const nlohmann::ordered_json& item) {
  std::scoped_lock guard(page_lock_);
  if (page != page_.load()) return false;
  out_.write({{"channel", channel}, {"json", item}});
  return true;
}

bool HeadlessShell::send_bytes(std::uint64_t page, std::uint64_t channel, std::span<const std::uint8_t> item) {
  if (page != page_.load()) return false;
  auto encoded = util::encode_standard(item);  // outside the lock: other channels need not wait for it
  std::scoped_lock guard(page_lock_);
  if (page != page_.load()) return false;
  out_.write({{"channel", channel}, {"bytes", std::move(encoded)}});
  return true;
}

}  // namespace kestrin::headless
