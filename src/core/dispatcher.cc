#include "core/dispatcher.h"

#include <algorithm>
#include <fmt/format.h>
#include <memory>

namespace kestrin::core {

const std::vector<CommandInfo>& command_table() {
  using enum RunsOn;
  static const std::vector<CommandInfo> table = {
      {"api_abort", Main},
      {"api_fetch", Pool},
      {"auth_sign_in", Pool},
      {"auth_sign_out", Pool},
      {"auth_state", Main},
      {"local_folder_forget", Main},
      {"local_folder_pick", Pool},
      {"local_folder_reveal", Main},
      {"local_folder_set_approval", Main},
      {"local_folders_list", Main},
      {"local_fs_download", Pool},
      {"local_fs_mkdir", Pool},
      {"local_fs_read", Pool},
      {"local_fs_remove", Pool},
      {"local_fs_rename", Pool},
      {"local_fs_tree", Pool},
      {"local_fs_upload", Pool},
      {"local_fs_write", Pool},
      {"local_mcp_config_open", Main},
      {"local_mcp_config_read", Main},
      {"local_mcp_config_write", Main},
      {"local_runtime_close", Main},
      {"local_runtime_open", Pool},
      {"local_runtime_send", Main},
      {"local_terminal_ack", Main},
      {"local_terminal_close", Main},
      {"local_terminal_detach", Main},
      {"local_terminal_input", Main},
      {"local_terminal_list", Main},
      {"local_terminal_open", Pool},
      {"local_terminal_resize", Main},
      {"local_watch_start", Pool},
      {"local_watch_stop", Main},
      {"local_workspace_open", Main},
      {"notify_run", Main},
      {"oauth_return_listen", Pool},
      {"open_external", Main},
      {"sentry_envelope", Pool},
      {"set_environment", Main},
      {"smoke_ok", Main},
      {"update_apply", Pool},
      {"update_pending", Main},
  };
  return table;
}

std::pair<std::string, std::string> permission_identifiers(std::string_view command) {
  std::string kebab(command);
  std::replace(kebab.begin(), kebab.end(), '_', '-');
  return {"allow-" + kebab, "deny-" + kebab};
}

std::optional<RunsOn> Dispatcher::permitted(std::string_view window, std::string_view command) const {
  // The main window holds every command's allow permission and no deny permission; other windows hold none.
  if (window != kMainWindowLabel) return std::nullopt;
  const auto& table = command_table();
  auto found = std::lower_bound(table.begin(), table.end(), command,
                                [](const CommandInfo& info, std::string_view name) { return info.name < name; });
  if (found != table.end() && found->name == command) return found->runs_on;
  if (auto extra = extra_commands_.find(std::string(command)); extra != extra_commands_.end()) return extra->second;
  return std::nullopt;
}

void Dispatcher::add_handler(std::string_view command, std::vector<ArgSpec> args, Handler handler) {
  auto runs_on = permitted(kMainWindowLabel, command);
  if (!runs_on) throw std::logic_error(fmt::format("handler for unlisted command {}", command));
  handlers_[std::string(command)] = Entry{*runs_on, std::move(args), std::move(handler)};
}

void Dispatcher::add_extra_command(std::string_view command, RunsOn runs_on, std::vector<ArgSpec> args,
                                   Handler handler) {
  extra_commands_[std::string(command)] = runs_on;
  add_handler(command, std::move(args), std::move(handler));
}

void Dispatcher::dispatch(std::string_view window, std::string_view command, Json args, std::optional<RawBody> raw,
                          Responder respond) {
  if (!permitted(window, command)) {
    respond(reject(fmt::format("Command {} not allowed by ACL", command)));
    return;
  }
  auto found = handlers_.find(std::string(command));
  if (found == handlers_.end()) {
    respond(reject(fmt::format("Command {} not found", command)));
    return;
  }
  const Entry& entry = found->second;
  if (auto problem = validate_args(command, entry.args, args)) {
    respond(reject(*problem));
    return;
  }
  auto run = [this, handler = entry.handler, args = Args(std::move(args), channels_), raw = std::move(raw),
              respond = std::move(respond)]() {
    std::vector<std::function<void()>> after_reply;
    CallContext context{args, raw ? &*raw : nullptr,
                        [&after_reply](std::function<void()> task) { after_reply.push_back(std::move(task)); }};
    Outcome outcome = ok();
    try {
      outcome = handler(context);
    } catch (const std::exception& error) {
      // Handlers report failures as values; this only keeps a stray library exception from ending the process.
      outcome = reject(fmt::format("The operation failed: {}", error.what()));
    }
    respond(std::move(outcome));
    for (auto& task : after_reply) pool_.spawn(std::move(task));
  };
  if (entry.runs_on == RunsOn::Main)
    run();
  else
    pool_.spawn(std::move(run));
}

}  // namespace kestrin::core
