/*
 * Builds the releases that the update tests feed to the updater, and runs installed programs to
 * watch what they do. A release normally goes from make_key() through pack_folder() or
 * pack_entries() to sign(), and then into a ReleaseServer with set_file() and set_manifest(). The
 * server must exist before the manifest is written, because its port, and so the download address,
 * is chosen when it is constructed. Request handlers run on the server's threads while a test
 * changes the answers, so both sides take `lock_`. The commands minisign and openssl must be
 * installed.
 */
#include "update/release_world.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "core/desktop_config.h"
#include "support/files.h"
#include "url/base64.h"

namespace kestrin::update::testing {
namespace {

namespace fs = std::filesystem;

// The command goes through the shell, and any status but zero throws, so a missing tool stops the
// test at set-up instead of showing up later as an odd signature or certificate error.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("test set-up command failed: " + command);
}

// Collects what libarchive writes.
la_ssize_t append(archive*, void* out, const void* buffer, size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
  // Returning the full length tells libarchive that everything was taken.
  return static_cast<la_ssize_t>(length);
}

// Writes a gzip-compressed tar archive into memory. libarchive keeps the address of `out` from the
// constructor on, so a Writer has to stay where it was made. Call add() for each entry and then
// finish() once, which also frees the archive.
struct Writer {
  std::string out;
  archive* writer = archive_write_new();
  Writer() {
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    // A last block of one byte means no padding, so the size of the result reflects its content,
    // which the tests of the size ratio rely on.
    archive_write_set_bytes_in_last_block(writer, 1);
    archive_write_open(writer, &out, nullptr, append, nullptr);
  }
  void add(const Entry& item) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    archive_entry_set_perm(entry, item.mode);
    switch (item.kind) {
      case Entry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The tar header carries the size and is written before the data, so it must be set here.
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        break;
      case Entry::Kind::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        // For both kinds of link `content` is not data but the target; for a hard link it names
        // another entry of the archive.
        archive_entry_set_symlink(entry, item.content.c_str());
        break;
      case Entry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, item.content.c_str());
        break;
      case Entry::Kind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(writer, entry);
    // Only files have a body, and it has to follow its own header directly.
    if (item.kind == Entry::Kind::File) archive_write_data(writer, item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  std::string finish() {
    // Closing writes the end of the tar and gzip streams into `out`, so it must come before the
    // string is moved away.
    archive_write_close(writer);
    archive_write_free(writer);
    return std::move(out);
  }
};

}  // namespace

SigningKey make_key(const fs::path& dir, const std::string& name) {
  SigningKey key;
  key.secret_file = dir / (name + ".key");
  fs::path public_path = dir / (name + ".pub");
  // -W makes a key without a password, so that sign() can later run unattended, and -f replaces
  // files of the same name.
  run(fmt::format("minisign -G -W -f -p '{}' -s '{}' >/dev/null 2>&1", public_path.string(), key.secret_file.string()));
  key.public_file = kestrin::testing::read_file(public_path);
  // The whole key file is encoded, its comment line included, which is the form
  // decode_public_key() reads.
  key.public_base64 = util::encode_standard(key.public_file);
  return key;
}

// The data and its signature pass through a scratch folder that is deleted on return; the
// signature text is read before that happens. With `legacy` the data itself is signed instead of
// its hash.
std::string sign(const SigningKey& key, const std::string& data, const std::string& trusted_comment, bool legacy) {
  const kestrin::testing::TempDir scratch("kestrin-sign");
  const fs::path& dir = scratch.path();
  std::ofstream(dir / "data", std::ios::binary) << data;
  run(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t '{}' >/dev/null 2>&1", legacy ? "-l" : "",
                  key.secret_file.string(), (dir / "data").string(), (dir / "data.minisig").string(), trusted_comment));
  return kestrin::testing::read_file(dir / "data.minisig");
}

std::string pack_folder(const fs::path& folder, const std::string& top) {
  Writer writer;
  writer.add({Entry::Kind::Folder, top, "", 0755});
  std::vector<fs::path> paths;
  for (const auto& item : fs::recursive_directory_iterator(folder)) paths.push_back(item.path());
  // Directory order is unspecified. Sorting makes the sequence repeatable and puts each folder
  // ahead of what it contains.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    // With the top "kestrin-2.0.0", the file "share/version" is stored as
    // "kestrin-2.0.0/share/version".
    std::string name = top + "/" + path.lexically_relative(folder).string();
    // symlink_status() looks at the link itself, so links are packed as links and not as copies of
    // their targets.
    auto status = fs::symlink_status(path);
    unsigned mode = static_cast<unsigned>(status.permissions()) & 0777;
    if (fs::is_symlink(status))
      writer.add({Entry::Kind::Symlink, name, fs::read_symlink(path).string(), 0777});
    else if (fs::is_directory(status))
      writer.add({Entry::Kind::Folder, name, "", mode});
    else
      writer.add({Entry::Kind::File, name, kestrin::testing::read_file(path), mode});
  }
  return writer.finish();
}

// Names, kinds and order go in exactly as given, so tests can build archives that no real folder
// would produce, such as one with the entry "top/../../escaped".
std::string pack_entries(const std::vector<Entry>& entries) {
  Writer writer;
  for (const auto& entry : entries) writer.add(entry);
  return writer.finish();
}

// Shared between the server and its stalled answers, each of which holds its own reference while
// it waits. The counter, unlike a flag, ends the stalls begun before a release and lets later ones
// wait for the next.
struct StallRelease {
  std::mutex lock;
  std::condition_variable wake;
  std::uint64_t generation = 0;
};

ReleaseServer::ReleaseServer(Scheme scheme)
    : scheme_(scheme == Scheme::Https ? "https" : "http"),
      dir_(kestrin::testing::make_temp_dir("kestrin-release")),
      stall_release_(std::make_shared<StallRelease>()) {
  if (scheme == Scheme::Http) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    // The certificate files must exist before the SSL server is constructed, since it loads them
    // there.
    make_certificates();
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "server.pem").c_str(), (dir_ / "server.key").c_str());
  }
  server_->Get("/latest.json", [this](const httplib::Request& request, httplib::Response& response) {
    // Redirects and stalls go first, so they also work for paths that have no content. That call
    // takes `lock_` itself and has released it again before the guard below locks it.
    if (answer_special(request, response)) return;
    std::scoped_lock guard(lock_);
    if (!manifest_) {
      response.status = 404;
      return;
    }
    response.set_content(*manifest_, "application/json");
  });
  server_->Get("/files/(.*)", [this](const httplib::Request& request, httplib::Response& response) {
    if (answer_special(request, response)) return;
    std::scoped_lock guard(lock_);
    auto found = files_.find(request.matches[1].str());
    if (found == files_.end()) {
      response.status = 404;
      return;
    }
    response.set_content(found->second, "application/octet-stream");
  });
  // Binding happens here and not on the thread, so the port is known, and the URLs are usable, as
  // soon as the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the release server");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

// Returns true when the answer is settled and the handler must add nothing. Each request is
// recorded first, including those that end in a 404, and a redirect wins over a stall on the same
// path.
bool ReleaseServer::answer_special(const httplib::Request& request, httplib::Response& response) {
  std::scoped_lock guard(lock_);
  seen_.emplace_back(request.path, request.get_header_value("Accept"));
  if (auto target = redirects_.find(request.path); target != redirects_.end()) {
    response.set_redirect(target->second, 302);
    return true;
  }
  auto stall = stalls_.find(request.path);
  if (stall == stalls_.end()) return false;
  std::uint64_t generation;
  {
    std::scoped_lock release_guard(stall_release_->lock);
    // The count is taken when the request arrives. If it is 0 here, the answer waits until
    // release_stalls() makes it 1; a release that comes before the wait begins is noticed too,
    // because the numbers already differ.
    generation = stall_release_->generation;
  }
  // The full length is announced but only the prefix is sent, so the client keeps waiting for the
  // rest. The provider runs after this function has returned, so it holds copies of the prefix and
  // the shared pointer, and clear_special_paths() cannot pull them away.
  response.set_content_provider(stall->second.length, "application/octet-stream",
                                [release = stall_release_, prefix = stall->second.prefix, generation](
                                    std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                  if (offset == 0 && !prefix.empty()) sink.write(prefix.data(), prefix.size());
                                  std::unique_lock release_guard(release->lock);
                                  release->wake.wait(release_guard, [&] { return release->generation != generation; });
                                  return false;  // closes the connection without the rest
                                });
  return true;
}

void ReleaseServer::make_certificates() {
  // Clients connect to "localhost", so the certificate has to name it as a subject alternative
  // name.
  std::ofstream(dir_ / "server.ext") << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                                        "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n";
  const std::string d = dir_.string();
  // Makes a throwaway authority, then a server key with a request, then the certificate signed by
  // that authority. The && chain stops at the first step that fails, and run() then throws.
  run(
      fmt::format("cd '{}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                  "-subj '/CN=Kestrin Release Test CA' -keyout ca.key -out ca.pem 2>/dev/null && "
                  "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=localhost' "
                  "-keyout server.key -out server.csr 2>/dev/null && "
                  "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                  "-extfile server.ext -out server.pem 2>/dev/null",
                  d));
  ca_file_ = dir_ / "ca.pem";
}

ReleaseServer::~ReleaseServer() {
  // Stalled answers hold server threads inside their wait, so they are let go before the server is
  // stopped; otherwise join() could wait forever. The folder goes last, when nothing is served any
  // more.
  release_stalls();
  server_->stop();
  thread_.join();
  kestrin::testing::remove_tree(dir_);
}

std::string ReleaseServer::manifest_url() const { return fmt::format("{}://localhost:{}/latest.json", scheme_, port_); }
std::string ReleaseServer::file_url(const std::string& name) const {
  return fmt::format("{}://localhost:{}/files/{}", scheme_, port_, name);
}

// Redirects and stalls are keyed by the full request path, such as "/files/kestrin.tar.gz", while
// set_file() takes the bare name "kestrin.tar.gz".
void ReleaseServer::redirect(const std::string& path, std::string target) {
  std::scoped_lock guard(lock_);
  redirects_[path] = std::move(target);
}
void ReleaseServer::stall(const std::string& path, std::string prefix, std::size_t length) {
  std::scoped_lock guard(lock_);
  stalls_[path] = Stall{std::move(prefix), length};
}
void ReleaseServer::release_stalls() {
  std::scoped_lock guard(stall_release_->lock);
  ++stall_release_->generation;
  stall_release_->wake.notify_all();
}
// This affects new requests only; an answer that is already stalled goes on waiting until
// release_stalls().
void ReleaseServer::clear_special_paths() {
  std::scoped_lock guard(lock_);
  redirects_.clear();
  stalls_.clear();
}

void ReleaseServer::set_manifest(std::string body) {
  std::scoped_lock guard(lock_);
  manifest_ = std::move(body);
}
void ReleaseServer::set_file(const std::string& name, std::string body) {
  std::scoped_lock guard(lock_);
  files_[name] = std::move(body);
}
void ReleaseServer::remove_file(const std::string& name) {
  std::scoped_lock guard(lock_);
  files_.erase(name);
}
// Returns a copy made under the lock, so the caller can read it while further requests arrive.
std::vector<std::pair<std::string, std::string>> ReleaseServer::seen() {
  std::scoped_lock guard(lock_);
  return seen_;
}

std::string manifest(const std::string& version, const std::string& platform, const std::string& url,
                     const std::string& signature) {
  // The signature file has several lines, so it is stored in base64 as a single JSON string.
  nlohmann::ordered_json body = {
      {"version", version},
      {"notes", "Test release"},
      {"pub_date", "2026-12-01T00:00:00Z"},
      {"platforms", {{platform, {{"url", url}, {"signature", util::encode_standard(signature)}}}}}};
  return body.dump();
}

std::string this_platform() { return "linux-" + core::build_arch(); }

InstalledDriver::InstalledDriver(const fs::path& program, const std::vector<std::string>& arguments,
                                 const fs::path& home) {
  int input[2], output[2];
  // With O_CLOEXEC the child's spare pipe ends close when the program starts, while the copies
  // dup2() puts at 0 and 1 stay open. The program can then see its input end once the parent
  // closes its side.
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  child_ = ::fork();
  if (child_ == 0) {
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    ::setenv("HOME", home.c_str(), 1);
    // Without these variables the base folders fall back to places below HOME, so the program
    // stays inside the test's home.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) ::unsetenv(name);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    // execv() finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  in_ = input[1];
  out_ = output[0];
}

InstalledDriver::~InstalledDriver() {
  if (in_ >= 0) ::close(in_);
  // The test matters because kill() with -1, the result of a failed fork, would signal every
  // process it may reach.
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

void InstalledDriver::send(const std::string& line) { (void)!::write(in_, (line + "\n").data(), line.size() + 1); }

std::optional<nlohmann::ordered_json> InstalledDriver::next(
    const std::function<bool(const nlohmann::ordered_json&)>& match, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Lines already buffered are used up before anything is read. Lines that do not match are
    // consumed as well and stay available only in `seen`; what follows a match is kept for the
    // next call.
    for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
      auto line = nlohmann::ordered_json::parse(buffer_.substr(0, end), nullptr, false);
      buffer_.erase(0, end + 1);
      // Parsing reports bad input as a discarded value instead of throwing, so plain text printed
      // among the JSON lines is skipped and not recorded.
      if (line.is_discarded()) continue;
      seen.push_back(line);
      if (match(line)) return line;
    }
    // The deadline is checked after the buffer, so even a timeout of zero still looks at lines
    // that have already arrived.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pollfd ready{out_, POLLIN, 0};
    // Waiting at most 20 milliseconds at a time brings the loop back to the deadline check when
    // the program stays silent.
    if (::poll(&ready, 1, 20) <= 0) continue;
    char chunk[8192];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    // Zero means the program closed its output, so no further line can come and the wait ends
    // before the timeout.
    if (n <= 0) return std::nullopt;
    // A chunk may stop in the middle of a line; the piece stays in the buffer until its newline
    // arrives.
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace kestrin::update::testing
