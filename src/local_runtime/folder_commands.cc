/*
 * Connects the page to the folder registry: handlers lock it, call one of its operations and turn
 * the result into JSON or a rejection. Picking a folder also crosses threads, with PickerAnswer
 * carrying the choice from the picker's callback to the waiting handler. Revealing a folder checks
 * it against the registry and the disk, then opens it through file_url().
 */
#include "local_runtime/folder_commands.h"

#include <cctype>
#include <future>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/arguments.h"

namespace kestrin::local_runtime {
namespace {

using core::Json;

constexpr const char* kPickerTitle = "Choose a folder for local runs";

// The bridge's JSON keeps members in name order; the page reads them by name.
Json folder_json(const LocalFolder& folder) { return Json(folder.to_json()); }

// The answer of one folder picker, handed from the main thread to the waiting pool thread. A picker that
// goes away without answering (its callback dropped) resolves the wait as "no answer".
class PickerAnswer {
 public:
  using Choice = std::optional<std::filesystem::path>;  // nothing: the user cancelled
  ~PickerAnswer() {
    if (!answered_) promise_.set_value(std::nullopt);
  }
  void answer(Choice choice) {
    // A promise can be set once and a second set_value would throw, so later answers are dropped.
    if (answered_) return;
    answered_ = true;
    promise_.set_value(std::move(choice));
  }
  // Two levels of optional: outer empty means no answer came, inner empty means the user
  // cancelled. Call it once, since get_future throws the second time.
  std::future<std::optional<Choice>> future() { return promise_.get_future(); }

 private:
  bool answered_ = false;
  std::promise<std::optional<Choice>> promise_;
};

// The check returns nothing to accept a value and an error text to refuse it. Names must match
// exactly: `Auto` gives "unknown variant `Auto`, expected `auto` or `manual`".
core::ArgSpec approval_mode_arg() {
  return core::arg::custom("mode", core::Presence::Required, [](const Json& value) -> std::optional<std::string> {
    if (!value.is_string()) return core::invalid_type(value, "`auto` or `manual`");
    if (approval_mode_from_name(value.get_ref<const std::string&>())) return std::nullopt;
    return fmt::format("unknown variant `{}`, expected `auto` or `manual`", value.get_ref<const std::string&>());
  });
}

}  // namespace

std::string file_url(std::string_view absolute_path) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (char c : absolute_path) {
    // Unsigned, because isalnum is undefined for negative values and the hex lookups need 0 to
    // 255. A space (0x20) becomes %20, and é in UTF-8 (C3 A9) becomes %C3%A9.
    auto byte = static_cast<unsigned char>(c);
    // The 0x80 bound keeps letters of a wider locale from passing unencoded.
    if (std::isalnum(byte) && byte < 0x80) url.push_back(c);
    else if (kKept.find(c) != std::string_view::npos) url.push_back(c);
    else {
      url.push_back('%');
      url.push_back(kHex[byte >> 4]);
      url.push_back(kHex[byte & 15]);
    }
  }
  return url;
}

void register_folder_commands(core::Host& host, std::shared_ptr<FolderRegistry> registry) {
  auto& dispatcher = host.dispatcher();
  using core::arg::string;

  dispatcher.add_handler("local_folders_list", {}, [registry](const core::CallContext&) -> core::Outcome {
    // Starts as an array so that an empty registry answers [] and not null.
    Json list = Json::array();
    for (const auto& folder : registry->lock().list()) list.push_back(folder_json(folder));
    return core::ok(std::move(list));
  });

  dispatcher.add_handler("local_folder_pick", {}, [registry, &host](const core::CallContext&) -> core::Outcome {
    // The picker runs on the main thread without the registry lock; this pool thread waits for the answer.
    auto answer = std::make_shared<PickerAnswer>();
    auto future = answer->future();
    host.shell().pick_folder(kPickerTitle, [answer](PickerAnswer::Choice choice) { answer->answer(std::move(choice)); });
    // Leaves the callback as the owner. Were this reference kept, dropping the callback would not
    // run the destructor and get() would wait forever.
    answer.reset();
    auto delivered = future.get();
    if (!delivered) return core::reject("channel closed");
    if (!*delivered) return core::ok(nullptr);
    auto folder = registry->lock().remember((*delivered)->string());
    if (!folder) return core::reject("That folder cannot be used");
    return core::ok(folder_json(*folder));
  });

  dispatcher.add_handler("local_folder_forget", {string("path")}, [registry](const core::CallContext& call) {
    return core::ok(registry->lock().forget(call.args.string("path")));
  });

  dispatcher.add_handler("local_folder_reveal", {string("path")}, [registry, &host](const core::CallContext& call) -> core::Outcome {
    auto path = call.args.string("path");
    {
      // The inner block releases the registry before the URL is opened. is_approved also accepts a
      // folder below an approved one.
      auto held = registry->lock();
      // Only folders are revealed: handing a file to the default handler would open (or run) it.
      auto canonical = canonicalize(path);
      struct stat status {};
      if (!held.is_approved(path) || !canonical || ::stat(canonical->c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return core::reject("Unknown folder");
    }
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return core::reject(ec.message());
    if (auto opened = host.shell().open_url(file_url(absolute.string())); !opened) return core::reject(opened.error());
    return core::ok(nullptr);
  });

  dispatcher.add_handler("local_folder_set_approval", {string("path"), approval_mode_arg()},
                         [registry](const core::CallContext& call) -> core::Outcome {
                           // The dereference relies on approval_mode_arg() having refused any
                           // other name before the handler runs.
                           auto mode = *approval_mode_from_name(call.args.string("mode"));
                           auto folder = registry->lock().set_approval(call.args.string("path"), mode);
                           if (!folder) return core::reject("Unknown folder");
                           return core::ok(folder_json(*folder));
                         });
}

}  // namespace kestrin::local_runtime
