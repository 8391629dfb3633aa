#include "local_runtime/commands.h"

#include "core/command.h"
#include "local_runtime/folder_commands.h"
#include "local_runtime/mcp_config.h"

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

McpConfigError invalid(std::string message) { return {McpConfigError::Kind::Invalid, std::move(message), {}}; }

}  // namespace

void register_mcp_commands(core::Host& host, std::shared_ptr<FolderRegistry> registry) {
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

  dispatcher.add<McpFolderArgs>(
      "local_mcp_config_open", RunsOn::Main,
      [registry, &host](const McpFolderArgs& args, Call&) -> std::expected<void, std::string> {
        auto path = resolve_mcp_path(args.folder, *registry);
        if (!path) return std::unexpected(path.error());
        if (auto ready = ensure_mcp_file(*path); !ready) return ready;
        std::error_code ec;
        auto absolute = std::filesystem::absolute(*path, ec);
        if (ec) return std::unexpected(ec.message());
        return host.shell().open_url(file_url(absolute.string()));
      });
}

}  // namespace kestrin::local_runtime
