#pragma once
// The host-message policy: what the page may send to a local runtime. It runs before anything reaches the
// runtime, so a refused message reaches nothing.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "approved_folders/folders_registry.h"

namespace kestrin::local_runtime {

/// Longest message the page may send (and longest line the host takes from a runtime).
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
/// Deepest nesting of arrays and objects the policy accepts. Serialising a value recurses once per level, on the
/// main thread's stack; a deeper message is refused as not JSON instead of ending the process.
inline constexpr std::size_t kMaxMessageNesting = 4096;

/// The values the host itself decides for a run.
struct PolicyContext {
  std::string gateway_url;              // origin of the environment's server address
  std::filesystem::path library_dir;    // the local-runs library folder, usable without approval
  std::filesystem::path database_path;  // where the runtime keeps its database
};

/// A message the policy let through.
struct PolicyPass {
  std::string line;                        // compact JSON, object members in name order
  std::optional<std::string> used_folder;  // an approved folder the message works in, to record as used
};

/// Checks one page message and rewrites it for the runtime; the error is the page's message. The registry
/// answers the approval questions and must be held by the caller for the whole check.
[[nodiscard]] std::expected<PolicyPass, std::string> apply_message_policy(
    std::string_view line, const PolicyContext& context, const approved_folders::FolderRegistry::Locked& registry);

/// Whether arrays and objects in the JSON text nest deeper than `limit` (strings are skipped; the text need
/// not be valid JSON).
[[nodiscard]] bool nests_deeper_than(std::string_view json_text, std::size_t limit);

}  // namespace kestrin::local_runtime
