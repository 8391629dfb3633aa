#include "gtk/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "gtk/app_origin.h"
#include "url/utf8.h"
#include "util/logging.h"

namespace kestrin::gtk {
namespace {

constexpr std::size_t kMaxNameBytes = 255;  // NAME_MAX of the common Linux file systems
constexpr int kMaxSuffix = 9999;

// The longest prefix of `text` of at most `bytes` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

// "name.ext" with " (n)" before the extension, the whole within the name limit. A leading dot starts no
// extension (".profile (1)").
std::string numbered(const std::string& name, int n) {
  std::string_view whole(name);
  auto dot = whole.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) dot = whole.size();
  std::string_view stem = whole.substr(0, dot), extension = whole.substr(dot);
  std::string suffix = n > 0 ? fmt::format(" ({})", n) : std::string();
  if (stem.size() + suffix.size() + extension.size() > kMaxNameBytes) {
    if (extension.size() + suffix.size() + 1 > kMaxNameBytes) extension = {};
    stem = utf8_prefix(stem, kMaxNameBytes - suffix.size() - extension.size());
  }
  return fmt::format("{}{}{}", stem, suffix, extension);
}

}  // namespace

std::filesystem::path downloads_folder() {
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); folder && *folder) return folder;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

std::string safe_file_name(std::string_view suggested) {
  std::string text = util::utf8_lossy(suggested);
  if (auto slash = text.find_last_of('/'); slash != std::string::npos) text.erase(0, slash + 1);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  // Surrounding blanks and trailing dots are invisible in a file manager and confuse other systems.
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  if (text.empty()) return "download";
  return numbered(text, 0);  // within the length limit, keeping the extension
}

[[nodiscard]] util::SysResult<std::filesystem::path> reserve_unique_file(const std::filesystem::path& folder,
                                                                         const std::string& name) {
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) return std::unexpected(util::SysError{"mkdir", made.value()});
  for (int n = 0; n <= kMaxSuffix; ++n) {
    auto candidate = folder / numbered(name, n);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return std::unexpected(util::SysError::last("open"));
  }
  return std::unexpected(util::SysError{"open", EEXIST});
}

bool is_application_blob_uri(const char* uri) {
  constexpr std::string_view kBlob = "blob:";
  if (!uri || !std::string_view(uri).starts_with(kBlob)) return false;
  return is_application_uri(uri + kBlob.size());
}

Downloads::Downloads(WebKitWebContext* context, Report report, std::function<std::filesystem::path()> folder)
    : report_(std::move(report)), folder_(std::move(folder)) {
  signals_.connect(context, "download-started", &Downloads::on_started, this);
}

Downloads::~Downloads() {
  // Cancelling emits "failed" and "finished" at once; their handlers are disconnected first, so nothing here
  // changes the map while it is walked, and the names reserved for unfinished downloads are given back.
  auto unfinished = std::move(active_);
  active_.clear();
  for (auto& [download, active] : unfinished) {
    active->signals.disconnect_all();
    webkit_download_cancel(download);
    if (!active->path.empty()) {
      std::error_code ignored;
      std::filesystem::remove(active->path, ignored);
    }
  }
}

void Downloads::on_started(WebKitWebContext*, WebKitDownload* download, Downloads* self) {
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  // Only what the application's own page made is saved; the address itself is not logged (it may carry secrets).
  if (!is_application_blob_uri(uri) || !webkit_download_get_web_view(download)) {
    log::get(log::kShell)->warn("download refused: not from the application");
    webkit_download_cancel(download);
    return;
  }
  auto active = std::make_unique<Active>();
  active->download = util::retain(download);
  active->url = uri;
  active->signals.connect(download, "decide-destination", &Downloads::on_decide_destination, self);
  active->signals.connect(download, "failed", &Downloads::on_failed, self);
  active->signals.connect(download, "finished", &Downloads::on_finished, self);
  self->active_[download] = std::move(active);
}

gboolean Downloads::on_decide_destination(WebKitDownload* download, gchar* suggested, Downloads* self) {
  auto found = self->active_.find(download);
  if (found == self->active_.end()) return FALSE;
  Active& active = *found->second;
  auto reserved = reserve_unique_file(self->folder_(), safe_file_name(suggested ? suggested : ""));
  if (!reserved) {
    active.error = fmt::format("Cannot save into the Downloads folder: {}", reserved.error().description());
    webkit_download_cancel(download);
    return TRUE;
  }
  active.path = *reserved;
  util::GCharPtr uri(g_filename_to_uri(active.path.c_str(), nullptr, nullptr));
  // The empty file made above holds the name; the download replaces it.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void Downloads::on_failed(WebKitDownload* download, GError* error, Downloads* self) {
  auto found = self->active_.find(download);
  if (found == self->active_.end()) return;
  Active& active = *found->second;
  if (active.error.empty()) active.error = error && error->message ? error->message : "the download failed";
}

void Downloads::on_finished(WebKitDownload* download, Downloads* self) {
  auto found = self->active_.find(download);
  if (found == self->active_.end()) return;
  std::unique_ptr<Active> active = std::move(found->second);
  self->active_.erase(found);
  nlohmann::ordered_json outcome{{"url", active->url}};
  if (active->error.empty()) {
    outcome["status"] = "finished";
    outcome["path"] = active->path.string();
    log::get(log::kShell)->info("download saved to {}", active->path.string());
  } else {
    if (!active->path.empty()) {
      std::error_code ignored;
      std::filesystem::remove(active->path, ignored);  // the name reserved for it, nothing of the user's
    }
    outcome["status"] = "failed";
    outcome["message"] = active->error;
    log::get(log::kShell)->warn("download failed: {}", active->error);
  }
  // The download and its handlers are released after this emission is over.
  g_idle_add(
      [](gpointer data) {
        delete static_cast<Active*>(data);
        return G_SOURCE_REMOVE;
      },
      active.release());
  if (self->report_) self->report_(outcome);
}

}  // namespace kestrin::gtk
