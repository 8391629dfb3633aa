#pragma once
// What a command produces: a JSON result (a document or its text), raw bytes, or the rejection value the
// page's promise receives.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrin::core {

using Json = nlohmann::ordered_json;  // members keep the order they were added in
using Bytes = std::vector<std::uint8_t>;

/// The value a failed call rejects with, passed to the page unchanged: a plain message (JSON string) or an
/// error object of the owning subsystem.
struct Rejection {
  Json value;
};

/// A rejection carrying a plain message.
inline std::unexpected<Rejection> reject(std::string message) {
  return std::unexpected(Rejection{Json(std::move(message))});
}
/// A rejection carrying an error object.
inline std::unexpected<Rejection> reject_with(Json value) { return std::unexpected(Rejection{std::move(value)}); }

/// A JSON result the command wrote out itself as compact JSON text (well-formed UTF-8): a large result is
/// written once into its wire form instead of being built as a document and written out afterwards.
struct JsonText {
  std::string text;
};

using Reply = std::variant<Json, Bytes, JsonText>;
using Outcome = std::expected<Reply, Rejection>;

/// A successful JSON outcome.
[[nodiscard]] inline Outcome ok(Json value = nullptr) { return Reply{std::move(value)}; }

}  // namespace kestrin::core
