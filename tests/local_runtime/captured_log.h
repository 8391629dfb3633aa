#pragma once
// The records of one log target, captured from the first use to the end of the test process: the sink is never
// taken off again, so threads that are still logging never see the logger's sinks change.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "util/logging.h"

namespace kestrin::testing {

class CapturedLog {
 public:
  /// The capture of `target`, attached on first use.
  static CapturedLog& of(std::string_view target) {
    static std::mutex lock;
    static std::vector<std::pair<std::string, CapturedLog*>> all;
    std::scoped_lock guard(lock);
    for (auto& [name, capture] : all)
      if (name == target) return *capture;
    auto* capture = new CapturedLog(target);  // lives to the end of the process with its sink
    all.emplace_back(std::string(target), capture);
    return *capture;
  }

  std::vector<std::string> messages() const {
    std::scoped_lock guard(sink_->lock);
    return sink_->messages;
  }
  void clear() {
    std::scoped_lock guard(sink_->lock);
    sink_->messages.clear();
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lock;
    std::vector<std::string> messages;
    void sink_it_(const spdlog::details::log_msg& message) override {
      std::scoped_lock guard(lock);
      messages.emplace_back(message.payload.data(), message.payload.size());
    }
    void flush_() override {}
  };
  explicit CapturedLog(std::string_view target) : sink_(std::make_shared<Sink>()) {
    log::get(target)->sinks().push_back(sink_);
  }
  std::shared_ptr<Sink> sink_;
};

}  // namespace kestrin::testing
