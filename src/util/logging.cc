#include "util/logging.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace kestrin::log {
namespace {

struct Registry {
  std::mutex lock;
  std::vector<spdlog::sink_ptr> sinks;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

// Never destroyed: threads still running while the process exits (a login-shell probe, a detached worker) may
// log until the very end. Every line at info or above is flushed as it is written.
Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v";

std::vector<spdlog::sink_ptr> default_sinks() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_pattern(kPattern);
  return {sink};
}

}  // namespace

void init(Console console, const std::optional<std::filesystem::path>& file) {
  auto& reg = registry();
  std::scoped_lock guard(reg.lock);
  reg.sinks.clear();
  if (console == Console::Stdout)
    reg.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  else
    reg.sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  if (file) {
    std::error_code ec;
    std::filesystem::create_directories(file->parent_path(), ec);
    try {
      // One rotated file is kept beside the current one; each stays within the size limit.
      reg.sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file->string(), kMaxLogFileBytes, 1));
    } catch (const spdlog::spdlog_ex&) {
      // A log file that cannot be opened leaves console logging in place.
    }
  }
  for (auto& sink : reg.sinks) sink->set_pattern(kPattern);
  for (auto& [name, logger] : reg.loggers) logger->sinks() = reg.sinks;
}

void flush_all() {
  auto& reg = registry();
  std::scoped_lock guard(reg.lock);
  for (auto& [name, logger] : reg.loggers) logger->flush();
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& reg = registry();
  std::scoped_lock guard(reg.lock);
  auto found = reg.loggers.find(std::string(target));
  if (found != reg.loggers.end()) return found->second;
  if (reg.sinks.empty()) reg.sinks = default_sinks();
  auto logger = std::make_shared<spdlog::logger>(std::string(target), reg.sinks.begin(), reg.sinks.end());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  reg.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace kestrin::log
