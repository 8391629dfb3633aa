/*
 * Builds the errors that the workspace commands return and turns them into the JSON the page
 * receives. Each builder fixes a status and code and puts the caller's path text in the message,
 * and io_error picks among such errors by errno.
 */
#include "local_workspace/host_error.h"

#include <cerrno>

#include <fmt/format.h>

namespace kestrin::local_workspace {

nlohmann::ordered_json HostError::to_json() const {
  nlohmann::ordered_json json = {{"status", status}, {"code", code}, {"message", message}};
  // Tests presence, not content: the empty etag of a deleted file is still sent as "".
  if (etag) json["etag"] = *etag;
  if (size) json["size"] = *size;
  if (binary) json["binary"] = *binary;
  return json;
}

HostError bad_request(std::string message) { return {400, "bad_request", std::move(message)}; }

HostError outside_root(std::string_view path_text) {
  return {403, "outside_root", fmt::format("{} is outside the folder", path_text)};
}

HostError not_found(std::string_view path_text) { return {404, "not_found", fmt::format("{} not found", path_text)}; }

HostError is_a_folder(std::string_view path_text) {
  return {409, "conflict", fmt::format("{} is a folder", path_text)};
}

HostError is_a_file(std::string_view path_text) { return {409, "conflict", fmt::format("{} is a file", path_text)}; }

HostError etag_mismatch(std::string_view path_text, std::string current_etag) {
  HostError error{412, "etag_mismatch", fmt::format("{} changed since it was read", path_text)};
  error.etag = std::move(current_etag);
  return error;
}

HostError too_large(std::string_view path_text, std::uint64_t limit_bytes, std::uint64_t size) {
  // Whole division, so 5 * 1'048'576 bytes prints as 5 MB, and a limit between two mebibytes would
  // be rounded down.
  HostError error{413, "too_large", fmt::format("{} is larger than {} MB", path_text, limit_bytes / kMebibyte)};
  error.size = size;
  error.binary = false;
  return error;
}

HostError operation_failed(std::string_view description) {
  return bad_request(fmt::format("The operation failed: {}", description));
}

HostError io_error(std::string_view path_text, const util::SysError& error) {
  // Codes not listed here become a 500, the only case that shows the system's own description.
  switch (error.code) {
    case ENOENT: return not_found(path_text);
    case EACCES:
    case EPERM: return {403, "forbidden", fmt::format("{}: permission denied", path_text)};
    case EEXIST: return {409, "conflict", fmt::format("{} already exists", path_text)};
    case ENOTEMPTY: return {409, "conflict", fmt::format("{} is not empty", path_text)};
    default: return {500, "internal", fmt::format("{}: {}", path_text, error.description())};
  }
}

}  // namespace kestrin::local_workspace
