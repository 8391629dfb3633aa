// The workspace and file commands. Each one checks its root against the approved folders first, then does its
// file work on the calling pool thread.
#include <fmt/format.h>

#include "core/command.h"
#include "local_workspace/files.h"
#include "local_workspace/install.h"
#include "local_workspace/rooted_commands.h"
#include "local_workspace/roots.h"
#include "local_workspace/session_commands.h"
#include "local_workspace/tree.h"
#include "url/form_urlencoded.h"
#include "url/percent_encoding.h"
#include "url/utf8.h"

namespace kestrin::local_workspace {
namespace {

using approved_folders::FolderRegistry;
using core::Call;
using core::field;
using core::Json;

struct RootArgs {
  std::string root;
  static constexpr auto fields() { return std::tuple{field("root", &RootArgs::root)}; }
};

// Shared by read, mkdir and download. The path stays plain text here; it is resolved against the
// checked root only inside the file functions.
struct PathArgs {
  std::string root;
  std::string path;
  static constexpr auto fields() { return std::tuple{field("root", &PathArgs::root), field("path", &PathArgs::path)}; }
};

struct WriteArgs {
  std::string root;
  std::string path;
  std::string text;
  // States which version the caller expects to replace. Absent means no file should be there yet,
  // so write_file answers 412 when one exists; present while the file is gone is a 412 too.
  std::optional<std::string> etag;
  static constexpr auto fields() {
    return std::tuple{field("root", &WriteArgs::root), field("path", &WriteArgs::path), field("text", &WriteArgs::text),
                      field("etag", &WriteArgs::etag)};
  }
};

struct RemoveArgs {
  std::string root;
  std::string path;
  // Absent counts as false, and then a folder that still has entries is refused with a 409.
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
  // Absent counts as false, and then a target that already exists is answered with a 409 and both
  // entries stay as they were.
  std::optional<bool> overwrite;
  static constexpr auto fields() {
    return std::tuple{field("root", &RenameArgs::root), field("from", &RenameArgs::from), field("to", &RenameArgs::to),
                      field("overwrite", &RenameArgs::overwrite)};
  }
};

struct TreeArgs {
  std::string root;
  std::string path;
  // One byte wide, so it can hold at most 255; tree() widens it for list_tree.
  std::optional<std::uint8_t> depth;
  std::optional<std::string> cursor;
  static constexpr auto fields() {
    return std::tuple{field("root", &TreeArgs::root), field("path", &TreeArgs::path), field("depth", &TreeArgs::depth),
                      field("cursor", &TreeArgs::cursor)};
  }
};

// Touches no files itself: the root was already checked by RootedCommands::add. Both strings pass
// through utf8_lossy because a Linux path may hold any bytes, while JSON text must be UTF-8.
[[nodiscard]] Result<Json> open_workspace(const WorkspaceRoot& root, const RootArgs&, Call&) {
  const auto& path = root.path();
  return Json{{"root", util::utf8_lossy(path)}, {"name", util::utf8_lossy(last_name(path))}};
}

[[nodiscard]] Result<Json> read(const WorkspaceRoot& root, const PathArgs& args, Call&) {
  return read_file(root, args.path);
}

// The reply carries the etag of the file just written, so the caller can send it with its next
// save without reading the file again.
[[nodiscard]] Result<Json> write(const WorkspaceRoot& root, const WriteArgs& args, Call&) {
  auto etag = write_file(root, args.path, args.text, args.etag);
  if (!etag) return std::unexpected(etag.error());
  return Json{{"etag", *etag}};
}

[[nodiscard]] Result<void> mkdir(const WorkspaceRoot& root, const PathArgs& args, Call&) {
  return make_directory(root, args.path);
}

[[nodiscard]] Result<void> remove(const WorkspaceRoot& root, const RemoveArgs& args, Call&) {
  return remove_entry(root, args.path, args.recursive.value_or(false));
}

[[nodiscard]] Result<void> rename(const WorkspaceRoot& root, const RenameArgs& args, Call&) {
  return rename_entry(root, args.from, args.to, args.overwrite.value_or(false));
}

// Takes the listings as an extra first parameter, so it is registered through a lambda that binds
// them. One TreeListings serves every call of the command, which is how a later call can continue
// an earlier walk.
[[nodiscard]] Result<core::JsonText> tree(TreeListings& listings, const WorkspaceRoot& root, const TreeArgs& args) {
  std::optional<std::uint64_t> depth;
  // An absent depth is passed on as absent, leaving the choice to list_tree, while a given 0 stays
  // a real 0.
  if (args.depth) depth = *args.depth;
  return list_tree(listings, root, args.path, depth, args.cursor);
}

// Unlike read(), this returns the bytes without looking for text, and the limit is 90 MiB instead
// of 5 MiB.
[[nodiscard]] Result<core::Bytes> download(const WorkspaceRoot& root, const PathArgs& args, Call&) {
  return download_file(root, args.path);
}

// An upload header decoded as a form value ("+" a space, escapes decoded).
[[nodiscard]] Result<std::string> upload_header(const core::RawBody* raw, const char* name) {
  // A call without a raw body has no headers to search, so it gets the same answer as a missing
  // header.
  if (!raw) return std::unexpected(bad_request(fmt::format("{} is missing", name)));
  auto found = raw->headers.find(name);
  if (found == raw->headers.end()) return std::unexpected(bad_request(fmt::format("{} is missing", name)));
  auto decoded = util::decode_header_value(found->second);
  if (!decoded) {
    // A value with characters outside visible ASCII is reported as missing; any other decoding
    // failure is reported as invalid.
    const bool unreadable = decoded.error() == util::HeaderValueError::not_visible_ascii;
    return std::unexpected(
        bad_request(unreadable ? fmt::format("{} is missing", name) : fmt::format("{} is invalid", name)));
  }
  return std::move(*decoded);
}

// The upload names its root and path in headers, so the root check comes after reading them.
[[nodiscard]] Result<Json> upload(approved_folders::FolderRegistry& registry, const Call& call) {
  // The root is read before the path, so when both headers are missing the error names
  // x-kestrin-root.
  auto root_text = upload_header(call.raw(), "x-kestrin-root");
  if (!root_text) return std::unexpected(root_text.error());
  auto path_text = upload_header(call.raw(), "x-kestrin-path");
  if (!path_text) return std::unexpected(path_text.error());
  if (!call.raw()) return std::unexpected(bad_request("The upload must be raw bytes"));
  // Only the WorkspaceRoot that comes out of this check goes on to upload_file; the header text
  // itself is never used as a folder.
  auto root = check_root(registry, *root_text);
  if (!root) return std::unexpected(root.error());
  // Written straight from the bridge's buffer: the body is never copied.
  auto etag = upload_file(*root, *path_text, call.raw()->body);
  if (!etag) return std::unexpected(etag.error());
  return Json{{"etag", *etag}};
}

}  // namespace

// The registry must not be null, as the handlers dereference it. Each handler holds its own shared
// pointer, which keeps the registry alive after this function returns.
void install(core::Host& host, std::shared_ptr<approved_folders::FolderRegistry> registry) {
  auto& dispatcher = host.dispatcher();
  using core::RunsOn;
  // May be a local, because the handlers it registers capture copies of the registry pointer and
  // not this object.
  RootedCommands rooted(dispatcher, registry);
  // Runs on Main, unlike the file commands below: after the root check it only formats a path,
  // while they do file work that could hold that thread up.
  rooted.add<RootArgs>("local_workspace_open", RunsOn::Main, RootUse::Files, open_workspace);
  rooted.add<PathArgs>("local_fs_read", RunsOn::Pool, RootUse::Files, read);
  rooted.add<WriteArgs>("local_fs_write", RunsOn::Pool, RootUse::Files, write);
  rooted.add<PathArgs>("local_fs_mkdir", RunsOn::Pool, RootUse::Files, mkdir);
  rooted.add<RemoveArgs>("local_fs_remove", RunsOn::Pool, RootUse::Files, remove);
  rooted.add<RenameArgs>("local_fs_rename", RunsOn::Pool, RootUse::Files, rename);
  // A listing's later pages are cut from the walk of its first page.
  rooted.add<TreeArgs>("local_fs_tree", RunsOn::Pool, RootUse::Files,
                       [listings = std::make_shared<TreeListings>()](const WorkspaceRoot& root, const TreeArgs& args,
                                                                     Call&) { return tree(*listings, root, args); });
  rooted.add<PathArgs>("local_fs_download", RunsOn::Pool, RootUse::Files, download);
  // The upload's root is in its headers, so upload() checks it itself once they are read.
  dispatcher.add<core::NoArgs>("local_fs_upload", core::RunsOn::Pool, [registry](core::NoArgs, Call& call) {
    // Registered directly on the dispatcher, so it needs its own run_guarded to turn an exception
    // into an error reply, as RootedCommands::add does for the others.
    return run_guarded([&] { return upload(*registry, call); });
  });
  install_terminal_commands(host, registry);
  install_watch_commands(host, registry);
}

}  // namespace kestrin::local_workspace
