#pragma once
// The release side of update tests: a minisign key pair made by the minisign tool, signed archives built
// from folders, and a loopback HTTPS server with a test CA that serves the manifest and the downloads.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <sys/types.h>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

namespace kestrin::update::testing {

/// A key pair in a folder of its own.
struct SigningKey {
  std::filesystem::path secret_file;
  std::string public_file;    // the two-line public-key file
  std::string public_base64;  // the build setting's form
};

/// Makes a key pair with `minisign -G`.
SigningKey make_key(const std::filesystem::path& dir, const std::string& name);

/// Signs `data` with `minisign -S` (legacy "Ed" form when `legacy`), with `trusted_comment`; returns the
/// signature file's text.
std::string sign(const SigningKey& key, const std::string& data, const std::string& trusted_comment,
                 bool legacy = false);

/// A gzip-compressed tar of `folder`, whose entries are named `top` + "/" + the path inside it.
std::string pack_folder(const std::filesystem::path& folder, const std::string& top);

/// One entry of a hand-made archive.
struct Entry {
  enum class Kind { File, Folder, Symlink, Hardlink, Fifo } kind = Kind::File;
  std::string name;
  std::string content;  // file content, or the link target
  unsigned mode = 0644;
};
/// A gzip-compressed tar holding exactly `entries`, in order.
std::string pack_entries(const std::vector<Entry>& entries);

struct StallRelease;

/// The HTTPS server of releases: "/latest.json" and "/files/NAME", each answering what was set last
/// (404 when nothing is set). Made with `Scheme::Http`, it is a plain HTTP server, which the updater must not
/// trust.
class ReleaseServer {
 public:
  enum class Scheme { Https, Http };
  explicit ReleaseServer(Scheme scheme = Scheme::Https);
  ~ReleaseServer();

  std::string manifest_url() const;
  std::string file_url(const std::string& name) const;
  const std::filesystem::path& ca_file() const { return ca_file_; }

  void set_manifest(std::string body);
  void set_file(const std::string& name, std::string body);
  void remove_file(const std::string& name);
  /// `path` ("/latest.json" or "/files/NAME") answers with a redirect to `target` instead.
  void redirect(const std::string& path, std::string target);
  /// `path` answers with its head, announcing `length` bytes, and `prefix`, then sends nothing more until
  /// release_stalls() or the server's end (which then closes the connection).
  void stall(const std::string& path, std::string prefix, std::size_t length);
  void release_stalls();
  /// Forgets what was set by redirect() and stall().
  void clear_special_paths();
  /// Requests seen so far: path and Accept header.
  std::vector<std::pair<std::string, std::string>> seen();

 private:
  void make_certificates();
  // Answers a redirect or a stall for the request's path; false when the path has none.
  bool answer_special(const httplib::Request& request, httplib::Response& response);

  std::string scheme_;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::optional<std::string> manifest_;
  std::map<std::string, std::string> files_;
  std::vector<std::pair<std::string, std::string>> seen_;
  std::map<std::string, std::string> redirects_;
  struct Stall {
    std::string prefix;
    std::size_t length;
  };
  std::map<std::string, Stall> stalls_;
  // Stalled answers wait for the generation to move on.
  std::shared_ptr<StallRelease> stall_release_;
};

/// A manifest offering `version` to `platform` at `url` with the signature file `signature`.
std::string manifest(const std::string& version, const std::string& platform, const std::string& url,
                     const std::string& signature);

/// This build's platform key ("linux-x86_64").
std::string this_platform();

/// A running driver in an installation folder of its own, spoken to over pipes, with HOME at `home`.
class InstalledDriver {
 public:
  InstalledDriver(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::filesystem::path& home);
  ~InstalledDriver();
  InstalledDriver(const InstalledDriver&) = delete;
  InstalledDriver& operator=(const InstalledDriver&) = delete;
  pid_t pid() const { return child_; }
  void send(const std::string& line);
  /// The next line satisfying `match` (every line read is kept in `seen`), within `timeout`.
  std::optional<nlohmann::ordered_json> next(const std::function<bool(const nlohmann::ordered_json&)>& match,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::vector<nlohmann::ordered_json> seen;

 private:
  pid_t child_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

}  // namespace kestrin::update::testing
