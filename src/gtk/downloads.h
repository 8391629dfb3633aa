#pragma once
// Files the page saves for the user: a link with a download attribute to a blob the application's page made
// becomes a WebKit download into the user's Downloads folder, under a name no existing file has. Downloads of
// anything else are cancelled. The page hears the outcome through the "kestrin://download" event.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "gtk/signal_connections.h"
#include "util/glib_handle.h"
#include "util/sys_error.h"

namespace kestrin::gtk {

/// The user's Downloads folder: the XDG user directory, else "Downloads" in the home folder.
std::filesystem::path downloads_folder();

/// A file name made from what the page suggested: its last path component, control characters replaced,
/// at most 255 bytes (the extension kept); "download" when nothing usable is left.
std::string safe_file_name(std::string_view suggested);

/// Creates an empty file for `name` in `folder` (created when missing) that did not exist before: `name`, else
/// "stem (1).ext", "stem (2).ext", ... Creating it exclusively reserves the name against other writers.
[[nodiscard]] util::SysResult<std::filesystem::path> reserve_unique_file(const std::filesystem::path& folder,
                                                                         const std::string& name);

/// Whether `uri` is a blob made by a page of the application origin ("blob:kestrin://localhost/...").
bool is_application_blob_uri(const char* uri);

class Downloads {
 public:
  /// `report` gets each outcome as the event payload: {"url", "status": "finished", "path"} or
  /// {"url", "status": "failed", "message"}. `folder` replaces the Downloads folder (tests). Main thread.
  using Report = std::function<void(const nlohmann::ordered_json&)>;
  Downloads(WebKitWebContext* context, Report report, std::function<std::filesystem::path()> folder = downloads_folder);
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

 private:
  struct Active {
    util::GObjectPtr<WebKitDownload> download;
    std::string url;
    std::filesystem::path path;  // the reserved file, once chosen
    std::string error;           // set by "failed", which comes before "finished"
    SignalConnections signals;
  };

  static void on_started(WebKitWebContext*, WebKitDownload* download, Downloads* self);
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, Downloads* self);
  static void on_failed(WebKitDownload* download, GError* error, Downloads* self);
  static void on_finished(WebKitDownload* download, Downloads* self);

  Report report_;
  std::function<std::filesystem::path()> folder_;
  std::map<WebKitDownload*, std::unique_ptr<Active>> active_;
  SignalConnections signals_;  // last: disconnected first
};

}  // namespace kestrin::gtk
