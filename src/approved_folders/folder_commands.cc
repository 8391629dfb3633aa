/*
 * Gives the page its commands on the approved folders and turns each outcome into JSON or an error
 * text. The handlers share one registry through a captured shared pointer and lock it while they
 * work, not between calls. Picking a folder goes from the main thread to the shell's picker and
 * then to a pool task that records the choice; the other commands answer directly. Revealing
 * checks approval and file type under the lock, then hands the shell a percent-encoded URL.
 */
#include "approved_folders/folder_commands.h"

#include <sys/stat.h>
#include <cctype>

#include <fmt/format.h>

#include "core/command.h"

namespace kestrin::approved_folders {
namespace {

using core::Call;
using core::field;
using core::Json;

constexpr const char* kPickerTitle = "Choose a folder for local runs";

struct PathArgs {
  std::string path;
  static constexpr auto fields() { return std::tuple{field("path", &PathArgs::path)}; }
};

// The mode is decoded by the ArgDecoder specialization at the end of this file, so the handler
// never sees an unknown mode name.
struct SetApprovalArgs {
  std::string path;
  ApprovalMode mode = ApprovalMode::Manual;
  static constexpr auto fields() {
    return std::tuple{field("path", &SetApprovalArgs::path), field("mode", &SetApprovalArgs::mode)};
  }
};

Json folder_json(const LocalFolder& folder) { return folder.to_json(); }

}  // namespace

std::string file_url(std::string_view absolute_path) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (char c : absolute_path) {
    // A plain char may be negative, which isalnum does not accept and which would make the shift
    // below index before the table.
    auto byte = static_cast<unsigned char>(c);
    // The 0x80 bound keeps the result independent of the locale, which may count higher bytes as
    // letters.
    if (std::isalnum(byte) && byte < 0x80)
      url.push_back(c);
    else if (kKept.find(c) != std::string_view::npos)
      url.push_back(c);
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
  using core::RunsOn;

  dispatcher.add<core::NoArgs>("local_folders_list", RunsOn::Main,
                               [registry](core::NoArgs, Call&) -> std::expected<Json, std::string> {
                                 Json list = Json::array();
                                 // list() returns a sorted copy, so the loop does not walk the
                                 // registry's own vector.
                                 for (const auto& folder : registry->lock().list()) list.push_back(folder_json(folder));
                                 return list;
                               });

  // The picker is shown on the main thread without the registry lock; no thread waits for the user's answer.
  dispatcher.add_async<core::NoArgs>(
      "local_folder_pick", RunsOn::Main, [registry, &host](core::NoArgs, Call&, core::Completion done) {
        // A picker that goes away without answering (its callback dropped) ends the call like a closed channel.
        auto unanswered = std::shared_ptr<void>(nullptr, [done](void*) { done(core::reject("channel closed")); });
        // The guard's deleter runs when its last copy goes, even though its pointer is null. That
        // also happens after a normal answer, so done is then called once more with the rejection
        // and the first answer has to be the one that counts.
        host.shell().pick_folder(
            kPickerTitle, [registry, done, unanswered, &host](std::optional<std::filesystem::path> choice) {
              // A dismissed picker is a successful call with a null result, not an error.
              if (!choice) return done(core::ok(nullptr));
              // Remembering writes the registry file: off the main thread.
              bool started = host.pool().spawn([registry, done, unanswered, path = choice->string()] {
                // The lock is released at the end of this statement, before done runs; folder is a
                // copy and needs no lock.
                auto folder = registry->lock().remember(path);
                if (!folder) return done(core::reject("That folder cannot be used"));
                done(core::ok(folder_json(*folder)));
              });
              // Answered here with its own reason; otherwise the dropped guard would report a
              // closed channel.
              if (!started) done(core::reject(std::string(core::kNotStarted)));
            });
      });

  dispatcher.add<PathArgs>("local_folder_forget", RunsOn::Main,
                           [registry](const PathArgs& args, Call&) -> std::expected<Json, std::string> {
                             // A path that matches no entry gives a false result rather than an
                             // error.
                             return Json(registry->lock().forget(args.path));
                           });

  dispatcher.add<PathArgs>("local_folder_reveal", RunsOn::Main,
                           [registry, &host](const PathArgs& args, Call&) -> std::expected<void, std::string> {
                             {
                               auto held = registry->lock();
                               // Only folders are revealed: handing a file to the default handler would open
                               // (or run) it.
                               auto canonical = canonicalize(args.path);
                               // Approval also covers files inside an approved folder, so the type
                               // needs this separate check.
                               struct stat status{};
                               if (!held.is_approved(args.path) || !canonical ||
                                   ::stat(canonical->c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
                                 return std::unexpected("Unknown folder");
                             }
                             std::error_code ec;
                             auto absolute = std::filesystem::absolute(args.path, ec);
                             if (ec) return std::unexpected(ec.message());
                             return host.shell().open_url(file_url(absolute.string()));
                           });

  dispatcher.add<SetApprovalArgs>("local_folder_set_approval", RunsOn::Main,
                                  [registry](const SetApprovalArgs& args, Call&) -> std::expected<Json, std::string> {
                                    // Matches an entry itself, not a folder inside one: with only
                                    // "/work" listed, "/work/site" is unknown.
                                    auto folder = registry->lock().set_approval(args.path, args.mode);
                                    if (!folder) return std::unexpected("Unknown folder");
                                    return folder_json(*folder);
                                  });
}

}  // namespace kestrin::approved_folders

namespace kestrin::core {

[[nodiscard]] std::expected<approved_folders::ApprovalMode, std::string>
ArgDecoder<approved_folders::ApprovalMode>::decode(const Json& value, const DecodeContext&) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "`auto` or `manual`"));
  const auto& name = value.get_ref<const std::string&>();
  if (auto mode = approved_folders::approval_mode_from_name(name)) return *mode;
  // Names are matched exactly, so "Auto" ends here, while a number is refused above as a wrong
  // type.
  return std::unexpected(fmt::format("unknown variant `{}`, expected `auto` or `manual`", name));
}

}  // namespace kestrin::core
