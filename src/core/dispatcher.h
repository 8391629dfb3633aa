#pragma once
// The command registry: which commands the page may call, their handlers and where each runs.
//
// Every page message gets an answer, also one naming no known command, so no promise in the page hangs.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/command.h"
#include "core/task_pool.h"
#include "platform/shell.h"

namespace kestrin::core {

/// The commands the main window is granted, in name order. A registration outside this list is a start-up
/// failure; a listed command without a handler answers "Command <name> not found".
const std::vector<std::string_view>& permitted_commands();

/// The permission pair of a command: "allow-" and "deny-" plus the name in kebab case.
std::pair<std::string, std::string> permission_identifiers(std::string_view command);

/// The label of the only window the host creates; it is granted every command.
inline constexpr std::string_view kMainWindowLabel = "main";

class Dispatcher {
 public:
  Dispatcher(platform::ChannelSink& channels, TaskPool& pool) : channels_(channels), pool_(pool) {}

  /// Registers a command whose handler answers when it returns: `handler(Args, Call&)` returns a
  /// std::expected of a reply (Json, Bytes, void or a type with to_json) and an error value (a message, a
  /// Rejection or a subsystem's error object).
  template <typename Args, typename Handler>
  void add(std::string_view command, RunsOn runs_on, Handler handler) {
    add_async<Args>(command, runs_on, [handler = std::move(handler)](Args args, Call& call, Completion done) mutable {
      done(to_outcome(handler(std::move(args), call)));
    });
  }

  /// Registers a command that answers later: `handler(Args, Call&, Completion)` starts the work and returns;
  /// whoever finishes it calls the completion. Waiting work holds no thread this way.
  template <typename Args, typename Handler>
  void add_async(std::string_view command, RunsOn runs_on, Handler handler) {
    register_entry(command, runs_on,
                   [handler = std::move(handler)](std::string_view name, const Json& args,
                                                  const DecodeContext& context) -> std::expected<Work, std::string> {
                     auto decoded = decode_args<Args>(name, args, context);
                     if (!decoded) return std::unexpected(std::move(decoded.error()));
                     return Work([handler, decoded = std::move(*decoded)](Call& call, Completion done) mutable {
                       handler(std::move(decoded), call, std::move(done));
                     });
                   });
  }

  /// Grants a command that is not in the permission list (test builds only), before it is registered.
  void grant(std::string_view command);

  /// The registrations that are not permitted (none in a consistent build), as a start-up error.
  [[nodiscard]] std::expected<void, std::string> check_registrations() const;

  /// Where a registered command runs; nothing when it has no handler.
  std::optional<RunsOn> runs_on(std::string_view command) const;

  /// Decodes `args` as the arguments of a registered command without running it: the decoder's message a call
  /// would be rejected with, or nothing when they decode (or no such command is registered).
  [[nodiscard]] std::optional<std::string> decode_problem(std::string_view command, const Json& args) const;

  /// Dispatches one call from the window labelled `window`. Called on the main thread; main commands are
  /// answered before it returns (unless they complete later), pool commands later from the pool.
  /// `repeated` names the members the call's text gave twice (see parse_call_text).
  void dispatch(std::string_view window, std::string_view command, Json args, std::optional<RawBody> raw,
                Responder respond, const RepeatedMembers& repeated = {});

 private:
  using Work = std::function<void(Call&, Completion)>;
  using Prepare = std::function<std::expected<Work, std::string>(std::string_view, const Json&, const DecodeContext&)>;
  struct Entry {
    RunsOn runs_on;
    Prepare prepare;
    bool permitted;  // to the main window: listed or granted
  };
  // Looked up by the call's name as it is, without a string made for it.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  void register_entry(std::string_view command, RunsOn runs_on, Prepare prepare);
  bool permitted(std::string_view window, std::string_view command) const;

  platform::ChannelSink& channels_;
  TaskPool& pool_;
  std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> handlers_;
  std::vector<std::string> granted_;
  std::vector<std::string> unpermitted_;
};

}  // namespace kestrin::core
