/*
 * Locates, reads, replaces and creates the MCP server file. resolve_mcp_path yields an McpFile,
 * and the other functions branch on whether it holds an open folder: if so they work relative to
 * that descriptor, otherwise by plain path. A write checks the new text, reads the current state,
 * compares its revision with the caller's, replaces the file and reads it again. The revision
 * returned by one call is what the caller passes to the next write.
 */
#include "local_runtime/mcp_config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "fs/atomic_file.h"
#include "fs/beneath.h"
#include "fs/bounded_file.h"
#include "json/json_depth.h"
#include "url/utf8.h"

namespace kestrin::local_runtime {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kFolderName = ".kestrin";
constexpr std::string_view kFileName = "mcp.json";
// Must name the same file as kFolderName and kFileName together: reads open this path in one step,
// while writes make the folder first and then the file inside it.
constexpr std::string_view kBelowFolder = ".kestrin/mcp.json";

McpConfigError invalid(std::string message) { return {McpConfigError::Kind::Invalid, std::move(message), {}}; }
McpConfigError io(std::string message) { return {McpConfigError::Kind::Io, std::move(message), {}}; }

// HOME wins when it is set and not empty; otherwise the password database entry of the real user
// id is used.
[[nodiscard]] std::expected<std::filesystem::path, std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when the system states no size, so a fixed size stands in.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 alone is not enough: when the user has no entry the call succeeds and leaves
  // found null. The folder name points into buffer, so it is copied into a path before the buffer
  // goes.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::unexpected(std::string("cannot resolve the home folder"));
}

// nlohmann's messages begin with "[json.exception.parse_error.101] "; the rest names line and column.
std::string parser_description(const nlohmann::json::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Gives the first problem found, or nothing when the text is acceptable. The mark is removed only
// from this local view and the parsed value is dropped, so the caller writes the text exactly as
// it came, with its formatting and any leading mark.
std::optional<McpConfigError> validate(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // One mark is allowed; the parser would silently skip a second one, which no other reader accepts.
  if (text.starts_with(kByteOrderMark))
    return invalid("Not valid JSON: syntax error at line 1, column 1: unexpected byte-order mark");
  // Checking the shape never goes deep, but nothing from outside is parsed without the nesting bound.
  if (!util::json_depth_within(text))
    return invalid(fmt::format("Not valid JSON: arrays and objects nested deeper than {} levels", util::kMaxJsonDepth));
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return invalid(fmt::format("Not valid JSON: {}", parser_description(error)));
  }
  if (!value.is_object()) return invalid("The file must be a JSON object, e.g. { \"mcpServers\": {} }.");
  // An absent "mcpServers" is fine, so "{}" passes while "{\"mcpServers\": []}" does not. What the
  // object holds is not checked.
  if (auto servers = value.find("mcpServers"); servers != value.end() && !servers->is_object())
    return invalid("\"mcpServers\" must be an object of servers by name.");
  return std::nullopt;
}

}  // namespace

core::Json McpConfig::to_json() const {
  core::Json json;
  json["path"] = path;
  json["exists"] = exists;
  json["text"] = text;
  json["revision"] = revision;
  return json;
}

// A conflict carries the file's present state in place of a message, so the receiver has both the
// newer text and the revision needed to try again.
core::Json McpConfigError::to_json() const {
  core::Json json;
  switch (kind) {
    case Kind::Invalid:
      json["kind"] = "invalid";
      json["message"] = message;
      break;
    case Kind::Io:
      json["kind"] = "io";
      json["message"] = message;
      break;
    case Kind::Conflict:
      json["kind"] = "conflict";
      json["current"] = current.to_json();
      break;
  }
  return json;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte becomes two digits, high half first: 0x3c gives 3 and 12, written "3c". The 32
    // bytes of a SHA-256 digest make 64 characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

std::expected<McpFile, std::string> resolve_mcp_path(const std::optional<std::string>& folder,
                                                     approved_folders::FolderRegistry& registry) {
  if (folder) {
    const std::string unknown = "Unknown folder";
    // Taken before the path is resolved and held until the folder is open and checked, so approval
    // is judged while the registry is locked.
    auto held = registry.lock();
    auto canonical = approved_folders::canonicalize(*folder);
    if (!canonical) return std::unexpected(unknown);
    // The canonical path holds no link: opened without following any, it is the folder that is checked, or
    // it was swapped for a link meanwhile and is refused.
    auto opened = util::open_without_links(*canonical, O_PATH | O_DIRECTORY);
    // Opening comes before the approval check, and both use the canonical path. A folder that
    // cannot be opened and one that is not approved give the same message.
    if (!opened || !held.is_approved_canonical(*canonical)) return std::unexpected(unknown);
    // The shown path keeps the folder as the caller wrote it, even if that goes through a link;
    // file access goes through the descriptor opened from the canonical path.
    return McpFile(std::filesystem::path(*folder) / kFolderName / kFileName, std::move(*opened));
  }
  // Here the file sits directly in the named folder, with no ".kestrin" level, unlike under the
  // home folder.
  if (const char* kestrin_home = std::getenv("KESTRIN_HOME"); kestrin_home && *kestrin_home)
    return McpFile(std::filesystem::path(kestrin_home) / kFileName);
  auto home = home_folder();
  if (!home) return std::unexpected(home.error());
  return McpFile(*home / kFolderName / kFileName);
}

std::expected<McpConfig, McpConfigError> read_mcp_config(const McpFile& file) {
  McpConfig config{.path = util::utf8_lossy(file.path.string())};
  // Starts from the folder's descriptor rather than its path, so renaming or replacing the
  // approved folder after it was resolved does not redirect the read.
  auto read_below_folder = [&file]() -> std::expected<std::string, util::ReadFileError> {
    // O_NONBLOCK: a pipe planted under the name cannot hold the read.
    auto opened = util::open_beneath(file.folder.get(), kBelowFolder, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened) return std::unexpected(util::ReadFileError{.system = opened.error()});
    return util::read_bounded_fd(opened->get(), kMcpFileLimit);
  };
  auto bytes = file.folder ? read_below_folder() : util::read_bounded_file(file.path, kMcpFileLimit);
  if (!bytes) {
    const auto& error = bytes.error();
    // At this point only the path is filled in, so a missing file is reported with exists false
    // and an empty text and revision.
    if (error.missing()) return config;
    if (error.kind == util::ReadFileError::Kind::TooLarge)
      return std::unexpected(invalid(fmt::format("{} is larger than 256 KiB; edit it in another editor", config.path)));
    if (error.kind == util::ReadFileError::Kind::System) return std::unexpected(io(error.system.description()));
    return std::unexpected(io(error.message()));
  }
  // Hashes the bytes exactly as read, and must come before they are moved into the text below,
  // which leaves the source without its content.
  config.revision = sha256_hex(*bytes);
  if (!util::is_valid_utf8(*bytes)) return std::unexpected(invalid(fmt::format("{} is not UTF-8 text", config.path)));
  config.exists = true;
  config.text = std::move(*bytes);
  return config;
}

std::expected<McpConfig, McpConfigError> write_mcp_config(const McpFile& file, std::string_view text,
                                                          std::string_view revision) {
  // The reader applies the same limit, so a larger text is refused before it could become a file
  // that cannot be loaded again.
  if (text.size() > kMcpFileLimit) return std::unexpected(invalid("The file may be at most 256 KiB."));
  if (auto problem = validate(text)) return std::unexpected(std::move(*problem));

  // A file that cannot be read, for instance because it is too large or not UTF-8, stops the write
  // with that same error and is left untouched.
  auto current = read_mcp_config(file);
  if (!current) return current;
  // If the caller loaded revision A and another program has since saved B, the two differ and the
  // caller gets B's state back instead of overwriting it. A caller expecting no file passes "",
  // which matches the revision of a missing one.
  if (current->revision != revision)
    return std::unexpected(McpConfigError{McpConfigError::Kind::Conflict, {}, std::move(*current)});

  // A new file is private to the user; an existing one keeps the permission bits it has.
  const util::AtomicWriteOptions options{.temporary = util::TemporaryName::HiddenWithProcessId,
                                         .mode = 0600,
                                         .keep_target_mode = current->exists,
                                         .sync = true,
                                         .sync_folder = true};
  if (file.folder) {
    // ".kestrin" is made or opened below the approved folder without following a link, and the file is
    // written and renamed within it.
    auto folder = util::make_directories_beneath(file.folder.get(), kFolderName);
    if (!folder) return std::unexpected(io(folder.error().description()));
    if (auto written = util::write_file_atomically_at(folder->get(), kFileName, text, options); !written)
      return std::unexpected(io(written.error().description()));
  } else {
    auto folder = file.path.parent_path();
    // A bare file name such as "mcp.json" has an empty parent, which leaves no folder to create.
    if (folder.empty()) return std::unexpected(invalid("no folder"));
    if (auto made = util::make_directories(folder); !made) return std::unexpected(io(made.error().description()));
    if (auto written = util::write_file_atomically(file.path, text, options); !written)
      return std::unexpected(io(written.error().description()));
  }
  // Reading again makes the returned text and revision describe what is on disk, not what was
  // meant to be written.
  return read_mcp_config(file);
}

// Does nothing when something already exists there, whatever its content. The default content it
// writes otherwise has the shape validate accepts.
std::expected<void, std::string> ensure_mcp_file(const McpFile& file) {
  // Through a temporary file as well: an interrupted first write never leaves a half-written file to open.
  const util::AtomicWriteOptions options{.temporary = util::TemporaryName::HiddenWithProcessId, .sync = true};
  if (file.folder) {
    // O_PATH only locates the file, so one the user has no permission to read still counts as
    // existing.
    auto existing = util::open_beneath(file.folder.get(), kBelowFolder, O_PATH);
    if (existing) return {};
    // Only a missing file or folder leads to creation; any other failure, such as a link on the
    // way, is returned and nothing is written.
    if (existing.error().code != ENOENT) return std::unexpected(existing.error().description());
    auto folder = util::make_directories_beneath(file.folder.get(), kFolderName);
    if (!folder) return std::unexpected(folder.error().description());
    if (auto written = util::write_file_atomically_at(folder->get(), kFileName, kMcpDefaultContent, options); !written)
      return std::unexpected(written.error().description());
    return {};
  }
  struct stat status{};
  if (::stat(file.path.c_str(), &status) == 0) return {};
  // The parent may not exist yet on a first run, and the temporary file needs a folder to be
  // written in.
  if (auto made = util::make_directories(file.path.parent_path()); !made)
    return std::unexpected(made.error().description());
  if (auto written = util::write_file_atomically(file.path, kMcpDefaultContent, options); !written)
    return std::unexpected(written.error().description());
  return {};
}

}  // namespace kestrin::local_runtime
