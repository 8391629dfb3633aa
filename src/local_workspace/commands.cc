// The workspace and file commands: decode, check the root, do the file work on the calling pool thread.
#include <fmt/format.h>

#include "core/arguments.h"
#include "local_workspace/files.h"
#include "local_workspace/install.h"
#include "local_workspace/roots.h"
#include "local_workspace/tree.h"
#include "util/form_urlencoded.h"
#include "util/utf8.h"

namespace kestrin::local_workspace {
namespace {

using core::Json;
using core::Outcome;
using local_runtime::FolderRegistry;

// Runs one file job; a job that throws (a library failure, memory exhaustion) is reported, not propagated.
template <typename Work>
Outcome run_job(Work&& work) {
  try {
    return work();
  } catch (const std::exception& error) {
    return reject(operation_failed(error.what()));
  } catch (...) {
    return reject(operation_failed("unknown failure"));
  }
}

// An upload header decoded as a form value ("+" a space, escapes decoded).
Result<std::string> upload_header(const core::RawBody* raw, const char* name) {
  if (!raw) return std::unexpected(bad_request(fmt::format("{} is missing", name)));
  auto found = raw->headers.find(name);
  if (found == raw->headers.end()) return std::unexpected(bad_request(fmt::format("{} is missing", name)));
  auto decoded = util::decode_header_value(found->second);
  if (!decoded) {
    const bool unreadable = decoded.error() == util::HeaderValueError::not_visible_ascii;
    return std::unexpected(bad_request(unreadable ? fmt::format("{} is missing", name) : fmt::format("{} is invalid", name)));
  }
  return std::move(*decoded);
}

}  // namespace

void install(core::Host& host) {
  auto registry = host.service<FolderRegistry>();
  if (!registry) throw std::logic_error("local_workspace needs the approved-folder registry");
  auto& dispatcher = host.dispatcher();
  using core::arg::boolean;
  using core::arg::string;
  using core::arg::unsigned_int;
  constexpr auto optional = core::Presence::Optional;

  dispatcher.add_handler("local_workspace_open", {string("root")}, [registry](const core::CallContext& call) {
    return run_job([&]() -> Outcome {
      auto root = check_root(*registry, call.args.string("root"));
      if (!root) return reject(root.error());
      const auto& path = root->path();
      return core::ok({{"root", util::utf8_lossy(path)}, {"name", util::utf8_lossy(last_name(path))}});
    });
  });

  dispatcher.add_handler("local_fs_read", {string("root"), string("path")}, [registry](const core::CallContext& call) {
    return run_job([&]() -> Outcome {
      auto root = check_root(*registry, call.args.string("root"));
      if (!root) return reject(root.error());
      auto result = read_file(*root, call.args.string("path"));
      if (!result) return reject(result.error());
      return core::ok(std::move(*result));
    });
  });

  dispatcher.add_handler(
      "local_fs_write", {string("root"), string("path"), string("text"), string("etag", optional)},
      [registry](const core::CallContext& call) {
        return run_job([&]() -> Outcome {
          auto root = check_root(*registry, call.args.string("root"));
          if (!root) return reject(root.error());
          const auto& text = call.args.json("text").get_ref<const std::string&>();
          auto etag = write_file(*root, call.args.string("path"), text, call.args.optional_string("etag"));
          if (!etag) return reject(etag.error());
          return core::ok({{"etag", *etag}});
        });
      });

  dispatcher.add_handler("local_fs_mkdir", {string("root"), string("path")}, [registry](const core::CallContext& call) {
    return run_job([&]() -> Outcome {
      auto root = check_root(*registry, call.args.string("root"));
      if (!root) return reject(root.error());
      if (auto made = make_directory(*root, call.args.string("path")); !made) return reject(made.error());
      return core::ok(nullptr);
    });
  });

  dispatcher.add_handler(
      "local_fs_remove", {string("root"), string("path"), boolean("recursive", optional)},
      [registry](const core::CallContext& call) {
        return run_job([&]() -> Outcome {
          auto root = check_root(*registry, call.args.string("root"));
          if (!root) return reject(root.error());
          auto removed = remove_entry(*root, call.args.string("path"), call.args.boolean("recursive", false));
          if (!removed) return reject(removed.error());
          return core::ok(nullptr);
        });
      });

  dispatcher.add_handler(
      "local_fs_rename", {string("root"), string("from"), string("to"), boolean("overwrite", optional)},
      [registry](const core::CallContext& call) {
        return run_job([&]() -> Outcome {
          auto root = check_root(*registry, call.args.string("root"));
          if (!root) return reject(root.error());
          auto renamed = rename_entry(*root, call.args.string("from"), call.args.string("to"),
                                      call.args.boolean("overwrite", false));
          if (!renamed) return reject(renamed.error());
          return core::ok(nullptr);
        });
      });

  dispatcher.add_handler(
      "local_fs_tree",
      {string("root"), string("path"), unsigned_int("depth", 255, optional), string("cursor", optional)},
      [registry](const core::CallContext& call) {
        return run_job([&]() -> Outcome {
          auto root = check_root(*registry, call.args.string("root"));
          if (!root) return reject(root.error());
          std::optional<std::uint64_t> depth;
          if (call.args.has("depth")) depth = call.args.unsigned_int("depth");
          auto tree = list_tree(*root, call.args.string("path"), depth, call.args.optional_string("cursor"));
          if (!tree) return reject(tree.error());
          return core::ok(std::move(*tree));
        });
      });

  dispatcher.add_handler("local_fs_upload", {}, [registry](const core::CallContext& call) {
    return run_job([&]() -> Outcome {
      auto root_text = upload_header(call.raw, "x-kestrin-root");
      if (!root_text) return reject(root_text.error());
      auto path_text = upload_header(call.raw, "x-kestrin-path");
      if (!path_text) return reject(path_text.error());
      if (!call.raw) return reject(bad_request("The upload must be raw bytes"));
      auto root = check_root(*registry, *root_text);
      if (!root) return reject(root.error());
      // Written straight from the bridge's buffer: the body is never copied.
      auto etag = upload_file(*root, *path_text, call.raw->body);
      if (!etag) return reject(etag.error());
      return core::ok({{"etag", *etag}});
    });
  });

  dispatcher.add_handler("local_fs_download", {string("root"), string("path")}, [registry](const core::CallContext& call) {
    return run_job([&]() -> Outcome {
      auto root = check_root(*registry, call.args.string("root"));
      if (!root) return reject(root.error());
      auto bytes = download_file(*root, call.args.string("path"));
      if (!bytes) return reject(bytes.error());
      return core::Reply{std::move(*bytes)};
    });
  });
}

}  // namespace kestrin::local_workspace
