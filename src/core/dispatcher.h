#pragma once
// The command registry: names, permissions, argument decoding and where each handler runs.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/arguments.h"
#include "core/outcome.h"
#include "core/task_pool.h"
#include "platform/shell.h"

namespace kestrin::core {

enum class RunsOn { Main, Pool };

struct CommandInfo {
  std::string_view name;
  RunsOn runs_on;
};

/// The host's commands, in name order.
const std::vector<CommandInfo>& command_table();

/// The permission pair of a command: "allow-" and "deny-" plus the name in kebab case.
std::pair<std::string, std::string> permission_identifiers(std::string_view command);

/// The label of the only window the host creates; it is granted every command.
inline constexpr std::string_view kMainWindowLabel = "main";

/// A raw byte body with its request headers (names in lower case), for the raw-body command.
struct RawBody {
  std::map<std::string, std::string> headers;
  Bytes body;
};

struct CallContext {
  const Args& args;
  const RawBody* raw = nullptr;  // set only for raw-body calls
  /// Runs a task on the pool once the call's answer has been handed on, so whatever the task sends on a
  /// channel reaches the page after the answer (a response's body after its status and headers).
  std::function<void(std::function<void()>)> after_reply;
};

using Handler = std::function<Outcome(const CallContext&)>;
/// Receives the outcome of one call; for pool commands it is called on a pool thread.
using Responder = std::function<void(Outcome)>;

class Dispatcher {
 public:
  Dispatcher(platform::ChannelSink& channels, TaskPool& pool) : channels_(channels), pool_(pool) {}

  /// Installs the handler of a listed command with the arguments it declares.
  void add_handler(std::string_view command, std::vector<ArgSpec> args, Handler handler);
  /// Grants and installs a command that is not in the table (used by test builds only).
  void add_extra_command(std::string_view command, RunsOn runs_on, std::vector<ArgSpec> args, Handler handler);

  /// Dispatches one call from the window labelled `window`. Called on the main thread; main commands are
  /// answered before it returns, pool commands later from the pool.
  void dispatch(std::string_view window, std::string_view command, Json args, std::optional<RawBody> raw,
                Responder respond);

 private:
  struct Entry {
    RunsOn runs_on;
    std::vector<ArgSpec> args;
    Handler handler;
  };
  std::optional<RunsOn> permitted(std::string_view window, std::string_view command) const;

  platform::ChannelSink& channels_;
  TaskPool& pool_;
  std::unordered_map<std::string, Entry> handlers_;
  std::unordered_map<std::string, RunsOn> extra_commands_;
};

}  // namespace kestrin::core
