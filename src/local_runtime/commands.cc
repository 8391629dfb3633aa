/*
 * Binds the page's command names to the MCP file functions and the runtime sessions. Each argument
 * struct lists its JSON names in fields(); the handler takes the struct, calls the function or
 * session method behind it and returns the outcome. The MCP handlers first turn the optional
 * folder into a path through the shared registry and stop there on failure. Handlers capture the
 * registry or the sessions by shared pointer, which keeps them alive as long as the handlers
 * exist.
 */
#include "local_runtime/commands.h"

#include "approved_folders/folder_commands.h"
#include "core/command.h"
#include "local_runtime/mcp_config.h"
#include "local_runtime/sessions.h"

namespace kestrin::local_runtime {
namespace {

using core::Call;
using core::field;
using core::Json;
using core::RunsOn;

struct McpFolderArgs {
  std::optional<std::string> folder;
  static constexpr auto fields() { return std::tuple{field("folder", &McpFolderArgs::folder)}; }
};

struct McpWriteArgs {
  std::optional<std::string> folder;
  std::string text;
  std::string revision;
  static constexpr auto fields() {
    return std::tuple{field("folder", &McpWriteArgs::folder), field("text", &McpWriteArgs::text),
                      field("revision", &McpWriteArgs::revision)};
  }
};

// The member is on_message here but onMessage in the page's JSON, so renaming one does not rename
// the other.
struct OpenArgs {
  std::string id;
  core::Channel on_message;
  static constexpr auto fields() {
    return std::tuple{field("id", &OpenArgs::id), field("onMessage", &OpenArgs::on_message)};
  }
};

struct SendArgs {
  std::string id;
  std::string line;
  static constexpr auto fields() { return std::tuple{field("id", &SendArgs::id), field("line", &SendArgs::line)}; }
};

struct CloseArgs {
  std::string id;
  static constexpr auto fields() { return std::tuple{field("id", &CloseArgs::id)}; }
};

// Wraps a plain message, such as the error of resolve_mcp_path, in the error type that the read
// and write commands return.
McpConfigError invalid(std::string message) { return {McpConfigError::Kind::Invalid, std::move(message), {}}; }

}  // namespace

void register_mcp_commands(core::Host& host, std::shared_ptr<approved_folders::FolderRegistry> registry) {
  auto& dispatcher = host.dispatcher();

  dispatcher.add<McpFolderArgs>(
      "local_mcp_config_read", RunsOn::Main,
      [registry](const McpFolderArgs& args, Call&) -> std::expected<McpConfig, McpConfigError> {
        auto path = resolve_mcp_path(args.folder, *registry);
        if (!path) return std::unexpected(invalid(path.error()));
        return read_mcp_config(*path);
      });

  dispatcher.add<McpWriteArgs>("local_mcp_config_write", RunsOn::Main,
                               [registry](const McpWriteArgs& args, Call&) -> std::expected<McpConfig, McpConfigError> {
                                 auto path = resolve_mcp_path(args.folder, *registry);
                                 if (!path) return std::unexpected(invalid(path.error()));
                                 return write_mcp_config(*path, args.text, args.revision);
                               });

  // Errors are plain text here, so the path error is passed on without invalid(). The handler
  // keeps a reference to host, which must outlive it.
  dispatcher.add<McpFolderArgs>(
      "local_mcp_config_open", RunsOn::Main,
      [registry, &host](const McpFolderArgs& args, Call&) -> std::expected<void, std::string> {
        auto path = resolve_mcp_path(args.folder, *registry);
        if (!path) return std::unexpected(path.error());
        if (auto ready = ensure_mcp_file(*path); !ready) return ready;
        std::error_code ec;
        // A file URL needs an absolute path. The error_code overload reports failure as a value
        // instead of throwing out of the handler.
        auto absolute = std::filesystem::absolute(path->path, ec);
        if (ec) return std::unexpected(ec.message());
        return host.shell().open_url(approved_folders::file_url(absolute.string()));
      });
}

void register_runtime_commands(core::Host& host, std::shared_ptr<RuntimeSessions> sessions) {
  auto& dispatcher = host.dispatcher();
  // Opening waits for the login PATH and the start of the process; no thread is held meanwhile.
  dispatcher.add_async<OpenArgs>("local_runtime_open", RunsOn::Pool,
                                 [sessions](OpenArgs args, Call&, core::Completion done) {
                                   // The completion moves into open(), which then has the duty to
                                   // answer; the handler itself returns nothing.
                                   sessions->open(args.id, args.on_message, std::move(done));
                                 });
  dispatcher.add<SendArgs>("local_runtime_send", RunsOn::Main,
                           [sessions](const SendArgs& args, Call&) { return sessions->send(args.id, args.line); });
  dispatcher.add<CloseArgs>("local_runtime_close", RunsOn::Main,
                            [sessions](const CloseArgs& args, Call&) -> std::expected<void, std::string> {
                              // Closing answers success whatever the id, so the page cannot tell
                              // from it whether a session was running.
                              sessions->stop_session(args.id);
                              return {};
                            });
}

}  // namespace kestrin::local_runtime
