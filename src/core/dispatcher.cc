#include "core/dispatcher.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <algorithm>

#include "util/logging.h"

namespace kestrin::core {

const std::vector<std::string_view>& permitted_commands() {
  static const std::vector<std::string_view> names = {
      "api_abort",
      "api_fetch",
      "auth_sign_in",
      "auth_sign_out",
      "auth_state",
      "local_folder_forget",
      "local_folder_pick",
      "local_folder_reveal",
      "local_folder_set_approval",
      "local_folders_list",
      "local_fs_download",
      "local_fs_mkdir",
      "local_fs_read",
      "local_fs_remove",
      "local_fs_rename",
      "local_fs_tree",
      "local_fs_upload",
      "local_fs_write",
      "local_mcp_config_open",
      "local_mcp_config_read",
      "local_mcp_config_write",
      "local_runtime_close",
      "local_runtime_open",
      "local_runtime_send",
      "local_terminal_ack",
      "local_terminal_close",
      "local_terminal_detach",
      "local_terminal_input",
      "local_terminal_list",
      "local_terminal_open",
      "local_terminal_resize",
      "local_watch_start",
      "local_watch_stop",
      "local_workspace_open",
      "notify_run",
      "oauth_return_listen",
      "open_external",
      "sentry_envelope",
      "set_environment",
      "smoke_ok",
      "update_apply",
      "update_pending",
  };
  return names;
}

std::pair<std::string, std::string> permission_identifiers(std::string_view command) {
  std::string kebab(command);
  std::replace(kebab.begin(), kebab.end(), '_', '-');
  return {"allow-" + kebab, "deny-" + kebab};
}

bool Dispatcher::permitted(std::string_view window, std::string_view command) const {
  // The main window holds every command's allow permission and no deny permission; other windows hold none.
  if (window != kMainWindowLabel) return false;
  const auto& names = permitted_commands();
  return std::binary_search(names.begin(), names.end(), command) ||
         std::find(granted_.begin(), granted_.end(), command) != granted_.end();
}

void Dispatcher::grant(std::string_view command) {
  granted_.emplace_back(command);
  if (auto found = handlers_.find(command); found != handlers_.end()) found->second.permitted = true;
}

void Dispatcher::register_entry(std::string_view command, RunsOn runs_on, Prepare prepare) {
  const bool listed = permitted(kMainWindowLabel, command);
  if (!listed) unpermitted_.emplace_back(command);
  handlers_[std::string(command)] = Entry{runs_on, std::move(prepare), listed};
}

std::expected<void, std::string> Dispatcher::check_registrations() const {
  if (unpermitted_.empty()) return {};
  return std::unexpected(fmt::format("handlers for unlisted commands: {}", fmt::join(unpermitted_, ", ")));
}

std::optional<RunsOn> Dispatcher::runs_on(std::string_view command) const {
  auto found = handlers_.find(command);
  if (found == handlers_.end()) return std::nullopt;
  return found->second.runs_on;
}

std::optional<std::string> Dispatcher::decode_problem(std::string_view command, const Json& args) const {
  auto found = handlers_.find(command);
  if (found == handlers_.end()) return std::nullopt;
  auto work = found->second.prepare(command, args, DecodeContext{channels_});
  if (!work) return std::move(work.error());
  return std::nullopt;
}

void Dispatcher::dispatch(std::string_view window, std::string_view command, Json args, std::optional<RawBody> raw,
                          Responder respond, const RepeatedMembers& repeated) {
  auto found = handlers_.find(command);
  // A registered command knows whether it is permitted; the list is searched only for the others.
  const bool allowed =
      found != handlers_.end() && window == kMainWindowLabel ? found->second.permitted : permitted(window, command);
  if (!allowed) {
    respond(reject(fmt::format("Command {} not allowed by ACL", command)));
    return;
  }
  if (found == handlers_.end()) {
    respond(reject(fmt::format("Command {} not found", command)));
    return;
  }
  const Entry& entry = found->second;
  // Decoded here, on the main thread, once: the handler receives its argument struct.
  auto work = entry.prepare(command, args, DecodeContext{channels_, &repeated, {}});
  if (!work) {
    respond(reject(std::move(work.error())));
    return;
  }
  Completion done(std::move(respond));
  // Returns the work the handler left for after its reply.
  auto run = [work = std::move(*work), raw = std::move(raw), done]() mutable {
    Call call(raw ? &*raw : nullptr);
    try {
      work(call, done);
    } catch (const std::exception& error) {
      // Handlers report failures as values; this only keeps a stray library exception from ending the process.
      // (An answer already given stays: a completion answers once.)
      done(reject(fmt::format("The operation failed: {}", error.what())));
    }
    return call.take_after_reply();
  };
  if (entry.runs_on == RunsOn::Main) {
    for (auto& task : run())
      if (!pool_.spawn(std::move(task)))
        log::get(log::kCommands)->error("work after the reply of a call was dropped: too many tasks");
    return;
  }
  // On the pool the after-reply work runs on the same worker: a worker may outlive the dispatcher (tasks still
  // running when the host ends finish on their own), so it must not reach back into it.
  bool started = pool_.spawn([run = std::move(run)]() mutable {
    for (auto& task : run()) task();
  });
  if (!started) done(reject(std::string(kNotStarted)));
}

}  // namespace kestrin::core
