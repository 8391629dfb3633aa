// The workspace and file commands. Each one checks its root against the approved folders first, then does its
// file work on the calling pool thread.
#include <fmt/format.h>

#include "core/command.h"
#include "local_workspace/files.h"
#include "local_workspace/install.h"
#include "local_workspace/roots.h"
#include "local_workspace/session_commands.h"
#include "local_workspace/tree.h"
#include "url/form_urlencoded.h"
#include "url/utf8.h"
#include "url/percent_encoding.h"

namespace kestrin::local_workspace {
namespace {

using core::Call;
using core::field;
using core::Json;
using approved_folders::FolderRegistry;

struct RootArgs {
  std::string root;
  static constexpr auto fields() { return std::tuple{field("root", &RootArgs::root)}; }
};

struct PathArgs {
  std::string root;
  std::string path;
  static constexpr auto fields() { return std::tuple{field("root", &PathArgs::root), field("path", &PathArgs::path)}; }
};

struct WriteArgs {
  std::string root;
  std::string path;
  std::string text;
  std::optional<std::string> etag;
  static constexpr auto fields() {
    return std::tuple{field("root", &WriteArgs::root), field("path", &WriteArgs::path), field("text", &WriteArgs::text),
                      field("etag", &WriteArgs::etag)};
  }
};

struct RemoveArgs {
  std::string root;
  std::string path;
  std::optional<bool> recursive;
  static constexpr auto fields() {
    return std::tuple{field("root", &RemoveArgs::root), field("path", &RemoveArgs::path),
                      field("recursive", &RemoveArgs::recursive)};
  }
};

struct RenameArgs {
  std::string root;
  std::string from;
  std::string to;
  std::optional<bool> overwrite;
  static constexpr auto fields() {
    return std::tuple{field("root", &RenameArgs::root), field("from", &RenameArgs::from), field("to", &RenameArgs::to),
                      field("overwrite", &RenameArgs::overwrite)};
  }
};

struct TreeArgs {
  std::string root;
  std::string path;
  std::optional<std::uint8_t> depth;
  std::optional<std::string> cursor;
  static constexpr auto fields() {
    return std::tuple{field("root", &TreeArgs::root), field("path", &TreeArgs::path), field("depth", &TreeArgs::depth),
                      field("cursor", &TreeArgs::cursor)};
  }
};

// Runs one file job; a job that throws (a library failure, memory exhaustion) is reported, not propagated.
template <typename Work>
auto run_job(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& error) {
    return std::unexpected(operation_failed(error.what()));
  } catch (...) {
    return std::unexpected(operation_failed("unknown failure"));
  }
}

// Registers a command whose arguments name a root: the root is checked under the registry's lock before
// `work(root, args, call)` runs, and only a checked root reaches the work.
template <typename Args, typename Work>
void add_rooted(core::Dispatcher& dispatcher, std::string_view name, core::RunsOn runs_on,
                std::shared_ptr<approved_folders::FolderRegistry> registry, Work work) {
  dispatcher.add<Args>(name, runs_on, [registry, work](const Args& args, Call& call) {
    return run_job([&]() -> decltype(work(std::declval<const WorkspaceRoot&>(), args, call)) {
      auto root = check_root(*registry, args.root);
      if (!root) return std::unexpected(root.error());
      return work(*root, args, call);
    });
  });
}

Result<Json> open_workspace(const WorkspaceRoot& root, const RootArgs&, Call&) {
  const auto& path = root.path();
  return Json{{"root", util::utf8_lossy(path)}, {"name", util::utf8_lossy(last_name(path))}};
}

Result<Json> read(const WorkspaceRoot& root, const PathArgs& args, Call&) { return read_file(root, args.path); }

Result<Json> write(const WorkspaceRoot& root, const WriteArgs& args, Call&) {
  auto etag = write_file(root, args.path, args.text, args.etag);
  if (!etag) return std::unexpected(etag.error());
  return Json{{"etag", *etag}};
}

Result<void> mkdir(const WorkspaceRoot& root, const PathArgs& args, Call&) { return make_directory(root, args.path); }

Result<void> remove(const WorkspaceRoot& root, const RemoveArgs& args, Call&) {
  return remove_entry(root, args.path, args.recursive.value_or(false));
}

Result<void> rename(const WorkspaceRoot& root, const RenameArgs& args, Call&) {
  return rename_entry(root, args.from, args.to, args.overwrite.value_or(false));
}

Result<core::JsonText> tree(const WorkspaceRoot& root, const TreeArgs& args, Call&) {
  std::optional<std::uint64_t> depth;
  if (args.depth) depth = *args.depth;
  return list_tree(root, args.path, depth, args.cursor);
}

Result<core::Bytes> download(const WorkspaceRoot& root, const PathArgs& args, Call&) {
  return download_file(root, args.path);
}

// An upload header decoded as a form value ("+" a space, escapes decoded).
Result<std::string> upload_header(const core::RawBody* raw, const char* name) {
  if (!raw) return std::unexpected(bad_request(fmt::format("{} is missing", name)));
  auto found = raw->headers.find(name);
  if (found == raw->headers.end()) return std::unexpected(bad_request(fmt::format("{} is missing", name)));
  auto decoded = util::decode_header_value(found->second);
  if (!decoded) {
    const bool unreadable = decoded.error() == util::HeaderValueError::not_visible_ascii;
    return std::unexpected(
        bad_request(unreadable ? fmt::format("{} is missing", name) : fmt::format("{} is invalid", name)));
  }
  return std::move(*decoded);
}

// The upload names its root and path in headers, so the root check comes after reading them.
Result<Json> upload(approved_folders::FolderRegistry& registry, const Call& call) {
  auto root_text = upload_header(call.raw(), "x-kestrin-root");
  if (!root_text) return std::unexpected(root_text.error());
  auto path_text = upload_header(call.raw(), "x-kestrin-path");
  if (!path_text) return std::unexpected(path_text.error());
  if (!call.raw()) return std::unexpected(bad_request("The upload must be raw bytes"));
  auto root = check_root(registry, *root_text);
  if (!root) return std::unexpected(root.error());
  // Written straight from the bridge's buffer: the body is never copied.
  auto etag = upload_file(*root, *path_text, call.raw()->body);
  if (!etag) return std::unexpected(etag.error());
  return Json{{"etag", *etag}};
}

}  // namespace

void install(core::Host& host, std::shared_ptr<approved_folders::FolderRegistry> registry) {
  auto& dispatcher = host.dispatcher();
  using core::RunsOn;
  add_rooted<RootArgs>(dispatcher, "local_workspace_open", RunsOn::Main, registry, open_workspace);
  add_rooted<PathArgs>(dispatcher, "local_fs_read", RunsOn::Pool, registry, read);
  add_rooted<WriteArgs>(dispatcher, "local_fs_write", RunsOn::Pool, registry, write);
  add_rooted<PathArgs>(dispatcher, "local_fs_mkdir", RunsOn::Pool, registry, mkdir);
  add_rooted<RemoveArgs>(dispatcher, "local_fs_remove", RunsOn::Pool, registry, remove);
  add_rooted<RenameArgs>(dispatcher, "local_fs_rename", RunsOn::Pool, registry, rename);
  add_rooted<TreeArgs>(dispatcher, "local_fs_tree", RunsOn::Pool, registry, tree);
  add_rooted<PathArgs>(dispatcher, "local_fs_download", RunsOn::Pool, registry, download);
  dispatcher.add<core::NoArgs>("local_fs_upload", core::RunsOn::Pool, [registry](core::NoArgs, Call& call) {
    return run_job([&] { return upload(*registry, call); });
  });
  install_terminal_commands(host, registry);
  install_watch_commands(host, registry);
}

}  // namespace kestrin::local_workspace
