#include "local_runtime/policy.h"

#include <nlohmann/json.hpp>

#include "json/json_depth.h"
#include "json/sorted_json.h"

namespace kestrin::local_runtime {
namespace {

using SortedJson = nlohmann::json;  // objects keep their members in name order

constexpr std::string_view kNotApproved = "choose this folder in Kestrin before running in it";

bool same_folder(const std::string& a, const std::filesystem::path& b) {
  auto left = approved_folders::canonicalize(a);
  auto right = approved_folders::canonicalize(b.string());
  return left && right && *left == *right;
}

}  // namespace

bool nests_deeper_than(std::string_view text, std::size_t limit) { return !util::json_depth_within(text, limit); }

std::expected<PolicyPass, std::string> apply_message_policy(std::string_view line, const PolicyContext& context,
                                                            const approved_folders::FolderRegistry::Locked& registry) {
  if (line.size() > kMaxLineBytes) return std::unexpected(std::string("message too large"));
  // The document parser would stop at a NUL byte and pass on only what came before it.
  if (line.find('\0') != std::string_view::npos) return std::unexpected(std::string("not JSON"));
  // Most messages need no rewrite beyond member order: those are written straight from the text. The quick
  // form gives the same bytes as the document below, and declines whatever it does not cover.
  if (auto quick = util::SortedJson::from(line, kMaxMessageNesting); quick && quick->is_object()) {
    auto type = quick->top_level_string("t");
    bool needs_document = !type || type->empty() || *type == "open" ||
                          (*type == "call" && quick->top_level_string("method") == "createThread");
    if (!needs_document) {
      if (type->starts_with("host.")) return std::unexpected(std::string("host messages come from the app only"));
      return PolicyPass{std::move(*quick).text(), std::nullopt};
    }
  }
  if (nests_deeper_than(line, kMaxMessageNesting)) return std::unexpected(std::string("not JSON"));
  SortedJson message = SortedJson::parse(line, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return std::unexpected(std::string("not JSON"));

  auto type = message.is_object() ? message.find("t") : message.end();
  if (type == message.end() || !type->is_string() || type->get_ref<const std::string&>().empty())
    return std::unexpected(std::string("no message type"));
  const std::string name = type->get<std::string>();
  if (name.starts_with("host.")) return std::unexpected(std::string("host messages come from the app only"));

  std::optional<std::string> used_folder;
  if (name == "open") {
    static const SortedJson::json_pointer kLocal("/init/local");
    SortedJson* local = message.contains(kLocal) ? &message[kLocal] : nullptr;
    if (!local || !local->is_object()) return std::unexpected(std::string("open without local options"));
    auto cwd = local->find("cwd");
    if (cwd == local->end() || !cwd->is_string()) return std::unexpected(std::string("open without a folder"));
    const auto& folder = cwd->get_ref<const std::string&>();
    // The library folder is the runtime's own place: usable without approval, never recorded as used.
    if (!same_folder(folder, context.library_dir)) {
      if (!registry.is_approved(folder)) return std::unexpected(std::string(kNotApproved));
      used_folder = folder;
    }
    local->erase("auth");
    (*local)["gatewayUrl"] = context.gateway_url;
    (*local)["platform"] = "Desktop";
    (*local)["store"] = SortedJson{{"kind", "sqlite"}, {"path", context.database_path.string()}};
  } else if (name == "call") {
    auto method = message.find("method");
    if (method != message.end() && method->is_string() && method->get_ref<const std::string&>() == "createThread") {
      static const SortedJson::json_pointer kCwd("/args/0/workspace/cwd");
      const SortedJson* cwd = message.contains(kCwd) ? &message[kCwd] : nullptr;
      if (!cwd || !cwd->is_string()) return std::unexpected(std::string("a local thread needs a workspace folder"));
      const auto& folder = cwd->get_ref<const std::string&>();
      if (!registry.is_approved(folder)) return std::unexpected(std::string(kNotApproved));
      used_folder = folder;
    }
  }
  // Parsed text is valid UTF-8; the database path may not be, and must not end the process.
  return PolicyPass{message.dump(-1, ' ', false, SortedJson::error_handler_t::replace), std::move(used_folder)};
}

}  // namespace kestrin::local_runtime
