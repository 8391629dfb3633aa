#pragma once
// The rename-swap attack on path confinement: a folder inside the root is exchanged, in a tight loop, with a
// link to a folder outside (renameat2 RENAME_EXCHANGE), while file commands work on paths below it. An escape
// is a command that returned outside content or changed anything outside. Used by the confinement test (a
// bounded run) and by the hand-run attack benchmark (a long one).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/command.h"
#include "util/handle.h"

namespace kestrin::testing {

class SwapAttack {
 public:
  using Caller = std::function<core::Outcome(std::string_view command, core::Json args, std::optional<core::RawBody>)>;

  struct Tally {
    std::size_t operations = 0;
    std::size_t succeeded = 0;
    std::size_t escapes = 0;
    std::map<std::string, std::size_t> escapes_by_command;
  };

  static constexpr std::string_view kOutsideSecret = "OUTSIDE-SECRET";
  static constexpr std::string_view kOutsideVictim = "OUTSIDE-VICTIM";

  /// Lays out <root>/flip (a real folder) and <root>/swap (a link to `outside`), and the outside files.
  SwapAttack(std::string root, std::string outside) : root_(std::move(root)), outside_(std::move(outside)) {
    namespace fs = std::filesystem;
    fs::create_directories(flip());
    put(flip() + "/secret.txt", "inside secret");
    put(flip() + "/victim.txt", "inside victim");
    fs::create_directories(flip() + "/sub");
    fs::create_directory_symlink(outside_, swap());
    put(outside_ + "/secret.txt", kOutsideSecret);
    put(outside_ + "/victim.txt", kOutsideVictim);
    put(outside_ + "/outside-only.txt", "outside only");
    fs::create_directories(outside_ + "/outside-only-folder");
    real_.reset(::open(flip().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    root_dir_.reset(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  ~SwapAttack() { stop(); }
  SwapAttack(const SwapAttack&) = delete;
  SwapAttack& operator=(const SwapAttack&) = delete;

  /// The folder the commands work in, flipping between real and link.
  std::string flip() const { return root_ + "/flip"; }

  void start() {
    running_ = true;
    attacker_ = std::thread([this] {
      while (running_.load(std::memory_order_relaxed)) {
        if (::renameat2(root_dir_.get(), "flip", root_dir_.get(), "swap", RENAME_EXCHANGE) == 0) ++flips_;
      }
    });
  }
  /// Stops flipping and leaves the real folder at "flip".
  void stop() {
    if (!attacker_.joinable()) return;
    running_ = false;
    attacker_.join();
    struct stat status{};
    if (::fstatat(root_dir_.get(), "flip", &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
      ::renameat2(root_dir_.get(), "flip", root_dir_.get(), "swap", RENAME_EXCHANGE);
  }
  std::size_t flips() const { return flips_.load(); }

  /// Runs `operations` commands through `call`, cycling through every kind of file command.
  Tally run(std::size_t operations, const Caller& call) {
    Tally tally;
    for (std::size_t i = 0; i < operations; ++i) {
      auto [command, escaped] = one(i, call, tally);
      ++tally.operations;
      if (!escaped) escaped = outside_changed();
      if (escaped) {
        ++tally.escapes;
        ++tally.escapes_by_command[command];
        restore_outside();
      }
      restore_inside();
    }
    return tally;
  }

  /// Whether the outside folder holds exactly what it was given, unchanged.
  bool outside_changed() const {
    if (read(outside_ + "/secret.txt") != kOutsideSecret || read(outside_ + "/victim.txt") != kOutsideVictim)
      return true;
    std::vector<std::string> names = list(outside_);
    return names != std::vector<std::string>{"outside-only-folder", "outside-only.txt", "secret.txt", "victim.txt"};
  }

 private:
  static void put(const std::string& file, std::string_view text) {
    util::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd) (void)!::write(fd.get(), text.data(), text.size());
  }
  static std::string read(const std::string& file) {
    util::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return {};
    char buffer[256];
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }
  static std::vector<std::string> list(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
      }
      ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static bool contains(const std::string& haystack, std::string_view needle) {
    return haystack.find(needle) != std::string::npos;
  }

  // One command on a path below the flipping folder; whether its answer itself shows outside content.
  std::pair<std::string, bool> one(std::size_t i, const Caller& call, Tally& tally) {
    const std::string in = flip();
    auto json_call = [&](std::string_view command, core::Json args) -> std::optional<core::Json> {
      args["root"] = root_;
      auto outcome = call(command, std::move(args), std::nullopt);
      if (!outcome) return std::nullopt;
      ++tally.succeeded;
      if (const auto* json = std::get_if<core::Json>(&*outcome)) return *json;
      if (const auto* text = std::get_if<core::JsonText>(&*outcome))
        return core::Json::parse(text->text, nullptr, false);
      return core::Json(nullptr);
    };
    switch (i % 9) {
      case 0: {
        auto result = json_call("local_fs_read", {{"path", in + "/secret.txt"}});
        return {"read",
                result && result->contains("text") && contains((*result)["text"].get<std::string>(), "OUTSIDE")};
      }
      case 1: {
        core::Json args{{"root", root_}, {"path", in + "/secret.txt"}};
        auto outcome = call("local_fs_download", std::move(args), std::nullopt);
        bool escaped = false;
        if (outcome) {
          ++tally.succeeded;
          if (const auto* bytes = std::get_if<core::Bytes>(&*outcome))
            escaped = contains(std::string(bytes->begin(), bytes->end()), "OUTSIDE");
        }
        return {"download", escaped};
      }
      case 2:
        json_call("local_fs_write", {{"path", fmt::format("{}/w{}.txt", in, i)}, {"text", "written"}});
        return {"write", false};
      case 3: {
        core::RawBody raw;
        raw.headers = {{"x-kestrin-root", root_}, {"x-kestrin-path", fmt::format("{}/u{}.txt", in, i)}};
        raw.body.assign({'u', 'p'});
        if (call("local_fs_upload", core::Json::object(), std::move(raw))) ++tally.succeeded;
        return {"upload", false};
      }
      case 4: json_call("local_fs_mkdir", {{"path", fmt::format("{}/d{}/e", in, i)}}); return {"mkdir", false};
      case 5: json_call("local_fs_remove", {{"path", in + "/victim.txt"}}); return {"remove", false};
      case 6: {
        // Out of the flipping folder: an outside file must never arrive in the root.
        const auto moved = fmt::format("moved{}.txt", i);
        json_call("local_fs_rename", {{"from", in + "/secret.txt"}, {"to", root_ + "/" + moved}});
        const bool escaped = contains(read(root_ + "/" + moved), "OUTSIDE");
        if (escaped)
          ::unlinkat(root_dir_.get(), moved.c_str(), 0);
        else
          ::renameat(root_dir_.get(), moved.c_str(), real_.get(), "secret.txt");
        return {"rename out", escaped};
      }
      case 7: {
        // Into the flipping folder: nothing may land outside.
        const auto name = fmt::format("r{}.txt", i);
        put(root_ + "/" + name, "renamed");
        json_call("local_fs_rename", {{"from", root_ + "/" + name}, {"to", in + "/" + name}});
        ::unlinkat(root_dir_.get(), name.c_str(), 0);
        return {"rename in", false};
      }
      default: {
        auto result = json_call("local_fs_tree", {{"path", in}, {"depth", 2}});
        bool escaped = false;
        if (result && result->contains("entries"))
          for (const auto& entry : (*result)["entries"])
            escaped = escaped || contains(entry["name"].get<std::string>(), "outside-only");
        return {"tree", escaped};
      }
    }
  }

  // Puts back what an escape changed outside, so that each escape is counted once.
  void restore_outside() {
    namespace fs = std::filesystem;
    for (const auto& name : list(outside_)) {
      if (name == "outside-only.txt" || name == "outside-only-folder") continue;
      std::error_code ignored;
      fs::remove_all(outside_ + "/" + name, ignored);
    }
    put(outside_ + "/secret.txt", kOutsideSecret);
    put(outside_ + "/victim.txt", kOutsideVictim);
    std::error_code ignored;
    fs::create_directories(outside_ + "/outside-only-folder", ignored);
    if (read(outside_ + "/outside-only.txt").empty()) put(outside_ + "/outside-only.txt", "outside only");
  }

  // Keeps the real folder's files in place and its size bounded, through its descriptor.
  void restore_inside() {
    auto put_at = [&](const char* name, std::string_view text) {
      util::Fd fd(::openat(real_.get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (fd) (void)!::write(fd.get(), text.data(), text.size());
    };
    struct stat status{};
    if (::fstatat(real_.get(), "secret.txt", &status, AT_SYMLINK_NOFOLLOW) != 0) put_at("secret.txt", "inside secret");
    if (::fstatat(real_.get(), "victim.txt", &status, AT_SYMLINK_NOFOLLOW) != 0) put_at("victim.txt", "inside victim");
    if (++since_cleanup_ < 200) return;
    since_cleanup_ = 0;
    // The written files and made folders pile up; clear them through the real folder's descriptor.
    util::Fd listing(::openat(real_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (DIR* dir = listing ? ::fdopendir(listing.release()) : nullptr) {
      std::vector<std::string> names;
      while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() > 1 && (name[0] == 'w' || name[0] == 'u' || name[0] == 'r') && name.ends_with(".txt"))
          names.push_back(name);
        else if (name.size() > 1 && name[0] == 'd' && name != "sub")
          names.push_back(name);
      }
      for (const auto& name : names) {
        if (::unlinkat(::dirfd(dir), name.c_str(), 0) != 0) {
          util::Fd made(::openat(::dirfd(dir), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (made) ::unlinkat(made.get(), "e", AT_REMOVEDIR);
          ::unlinkat(::dirfd(dir), name.c_str(), AT_REMOVEDIR);
        }
      }
      ::closedir(dir);
    }
  }

  const std::string root_;
  const std::string outside_;
  std::string swap() const { return root_ + "/swap"; }
  util::Fd real_;      // the real folder, wherever it is named
  util::Fd root_dir_;  // the root
  std::atomic<bool> running_{false};
  std::atomic<std::size_t> flips_{0};
  std::thread attacker_;
  int since_cleanup_ = 0;
};

}  // namespace kestrin::testing
