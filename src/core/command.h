#pragma once
// The shape of a command: a plain argument struct whose fields are listed once, decoded once by the
// dispatcher, and a handler that takes the struct and returns a result or an error value.
//
//   struct ReadArgs {
//     std::string root;
//     std::optional<std::string> etag;             // optional: absent or null
//     static constexpr auto fields() { return std::tuple{field("root", &ReadArgs::root),
//                                                        field("etag", &ReadArgs::etag)}; }
//   };
//   dispatcher.add<ReadArgs>("local_fs_read", RunsOn::Pool, [](ReadArgs args, Call& call) { ... });
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/channel.h"
#include "core/outcome.h"

namespace kestrin::core {

/// Where a command's handler runs: on the main thread before the call returns, or on the task pool.
enum class RunsOn { Main, Pool };

/// Members given twice in an argument's object, as the call's text had them: argument name → the member names
/// repeated, in the order of their second occurrence. The parsed value keeps one of each, so a decoder that
/// refuses repeats looks here.
using RepeatedMembers = std::map<std::string, std::vector<std::string>, std::less<>>;

/// What decoders need besides the value itself.
struct DecodeContext {
  platform::ChannelSink& channels;
  const RepeatedMembers* repeated = nullptr;
  std::string_view argument;  // the argument being decoded

  /// Whether the argument being decoded is an object that gave the member `name` twice.
  [[nodiscard]] bool member_repeated(std::string_view name) const {
    if (!repeated) return false;
    auto found = repeated->find(argument);
    return found != repeated->end() &&
           std::find(found->second.begin(), found->second.end(), name) != found->second.end();
  }
};

/// Describes a JSON value the way decoder messages name it: integer `5`, string "x", map, ...
[[nodiscard]] std::string describe_unexpected(const Json& value);
/// "invalid type: <what was found>, expected <expected>".
[[nodiscard]] std::string invalid_type(const Json& value, std::string_view expected);

/// Reads one argument's JSON value as T; the error is the decoder's own message. A subsystem specialises it for
/// its own argument types (an enumeration, a request object).
template <typename T>
struct ArgDecoder;

template <>
struct ArgDecoder<std::string> {
  [[nodiscard]] static std::expected<std::string, std::string> decode(const Json& value, const DecodeContext&) {
    if (value.is_string()) return value.get<std::string>();
    return std::unexpected(invalid_type(value, "a string"));
  }
};

template <>
struct ArgDecoder<bool> {
  [[nodiscard]] static std::expected<bool, std::string> decode(const Json& value, const DecodeContext&) {
    if (value.is_boolean()) return value.get<bool>();
    return std::unexpected(invalid_type(value, "a boolean"));
  }
};

/// Unsigned integers take their range from their type: a std::uint16_t argument accepts 0 to 65535.
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
struct ArgDecoder<T> {
  [[nodiscard]] static std::expected<T, std::string> decode(const Json& value, const DecodeContext&) {
    constexpr std::uint64_t max = std::numeric_limits<T>::max();
    const std::string expected = fmt::format("an integer from 0 to {}", max);
    if (!value.is_number_integer()) return std::unexpected(invalid_type(value, expected));
    // Values built in-process may carry a non-negative number as a signed integer.
    bool in_range = value.is_number_unsigned() ? value.get<std::uint64_t>() <= max
                                               : value.get<std::int64_t>() >= 0 &&
                                                     static_cast<std::uint64_t>(value.get<std::int64_t>()) <= max;
    if (!in_range)
      return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_unexpected(value), expected));
    return static_cast<T>(value.get<std::uint64_t>());
  }
};

/// Any JSON value, taken as it is.
template <>
struct ArgDecoder<Json> {
  [[nodiscard]] static std::expected<Json, std::string> decode(const Json& value, const DecodeContext&) {
    return value;
  }
};

template <>
struct ArgDecoder<Channel> {
  [[nodiscard]] static std::expected<Channel, std::string> decode(const Json& value, const DecodeContext& context);
};

/// One listed field of an argument struct: its name on the wire and the member it fills. A std::optional
/// member is an optional argument (absent or null); any other member is required.
template <typename Struct, typename T>
struct Field {
  std::string_view name;
  T Struct::* member;
};

template <typename Struct, typename T>
constexpr Field<Struct, T> field(std::string_view name, T Struct::* member) {
  return {name, member};
}

/// The argument struct of a command that takes no arguments.
struct NoArgs {
  static constexpr auto fields() { return std::tuple<>{}; }
};

namespace detail {
template <typename T>
struct OptionalArg : std::false_type {
  using value_type = T;
};
template <typename T>
struct OptionalArg<std::optional<T>> : std::true_type {
  using value_type = T;
};

template <typename Struct, typename T>
std::optional<std::string> decode_field(std::string_view command, const Field<Struct, T>& field, const Json& object,
                                        Struct& out, const DecodeContext& context) {
  using Value = typename OptionalArg<T>::value_type;
  constexpr bool optional = OptionalArg<T>::value;
  auto found = object.find(field.name);
  bool absent = found == object.end() || (optional && found->is_null());
  if (absent) {
    if (optional) return std::nullopt;
    return fmt::format("command {} missing required key {}", command, field.name);
  }
  DecodeContext argument_context = context;
  argument_context.argument = field.name;
  auto decoded = ArgDecoder<Value>::decode(*found, argument_context);
  if (!decoded) return fmt::format("invalid args `{}` for command `{}`: {}", field.name, command, decoded.error());
  out.*field.member = std::move(*decoded);
  return std::nullopt;
}
}  // namespace detail

/// Decodes the page's argument object into Args, field by field in the listed order; the first problem is the
/// registry's message the call is rejected with. Members that are not listed are ignored.
template <typename Args>
[[nodiscard]] std::expected<Args, std::string> decode_args(std::string_view command, const Json& args,
                                                           const DecodeContext& context) {
  static const Json empty = Json::object();
  const Json& object = args.is_object() ? args : empty;
  Args out{};
  std::optional<std::string> problem;
  std::apply(
      [&](const auto&... fields) {
        ((problem = problem ? problem : detail::decode_field(command, fields, object, out, context)), ...);
      },
      Args::fields());
  if (problem) return std::unexpected(std::move(*problem));
  return out;
}

/// A raw byte body with its request headers (names in lower case), for the raw-body command.
struct RawBody {
  std::map<std::string, std::string> headers;
  Bytes body;
};

/// What a handler knows about its call besides the arguments.
class Call {
 public:
  explicit Call(const RawBody* raw) : raw_(raw) {}

  /// The raw body; set only for raw-body calls.
  [[nodiscard]] const RawBody* raw() const { return raw_; }
  /// Runs a task on the pool once the call's answer has been handed on, so whatever the task sends on a channel
  /// reaches the page after the answer (a response's body after its status and headers).
  void after_reply(std::function<void()> task) { after_reply_.push_back(std::move(task)); }
  std::vector<std::function<void()>> take_after_reply() { return std::exchange(after_reply_, {}); }

 private:
  const RawBody* raw_;
  std::vector<std::function<void()>> after_reply_;
};

/// The rejection of a call whose work could not be started (the task pool is at its limit).
inline constexpr std::string_view kNotStarted = "The operation could not be started: too many tasks are waiting";

/// Receives the outcome of one call, on whichever thread finishes it.
using Responder = std::function<void(Outcome)>;

/// The answer of a call that completes later. Copies share one answer: the first outcome wins, and when the last
/// copy goes away unanswered the call is rejected, so the page's promise never hangs.
class Completion {
 public:
  explicit Completion(Responder respond) : state_(std::make_shared<State>(std::move(respond))) {}
  void operator()(Outcome outcome) const { state_->answer(std::move(outcome)); }

 private:
  struct State {
    explicit State(Responder respond) : respond(std::move(respond)) {}
    ~State() {
      if (respond) respond(reject("The operation failed: it ended without an answer"));
    }
    void answer(Outcome outcome) {
      Responder once;
      {
        std::scoped_lock guard(lock);
        once = std::exchange(respond, nullptr);
      }
      if (once) once(std::move(outcome));
    }
    std::mutex lock;
    Responder respond;
  };
  std::shared_ptr<State> state_;
};

// Handler results: a reply value and an error value, each turned into the wire form here.
inline Reply to_reply(Reply reply) { return reply; }
inline Reply to_reply(Json value) { return Reply{std::move(value)}; }
inline Reply to_reply(Bytes bytes) { return Reply{std::move(bytes)}; }
inline Reply to_reply(JsonText text) { return Reply{std::move(text)}; }
inline Reply to_reply(std::string text) { return Reply{Json(std::move(text))}; }
template <typename T>
  requires requires(const T& value) { value.to_json(); }
Reply to_reply(const T& value) {
  return Reply{Json(value.to_json())};
}

inline Rejection to_rejection(Rejection rejection) { return rejection; }
/// A plain message.
inline Rejection to_rejection(std::string message) { return Rejection{Json(std::move(message))}; }

template <typename R, typename E>
[[nodiscard]] Outcome to_outcome(std::expected<R, E>&& result) {
  if (!result) return std::unexpected(to_rejection(std::move(result.error())));
  if constexpr (std::is_void_v<R>)
    return Reply{Json(nullptr)};
  else
    return to_reply(std::move(*result));
}

}  // namespace kestrin::core
