/*
 * Runs three loopback servers that share one request handler and points the environment catalogue
 * at them, so that a host under test talks to this process only. Construction goes in a fixed
 * order: certificates, servers and routes, ports, listening threads, then the catalogue, which
 * needs the ports. The handler runs on server threads; it records each request first and then
 * answers by path. Tests steer it from their own thread through tokens and a release counter,
 * which are guarded by the same mutex as the record, while plain event counts are atomics.
 */
#include "cloud/test_world.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/environments.h"

namespace kestrin::cloud::testing {
namespace {

// The openssl commands send their error output to /dev/null, so the exception carries the command
// text to show which step failed.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("test set-up command failed: " + command);
}

// A CA and a server certificate it signs, for localhost, 127.0.0.1 and the reporting service's hosts.
void make_certificates(const std::filesystem::path& dir) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl reads it.
  std::ofstream(dir / "server.ext") << "basicConstraints=CA:FALSE\n"
                                       "keyUsage=digitalSignature,keyEncipherment\n"
                                       "extendedKeyUsage=serverAuth\n"
                                       "subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:sentry.example,"
                                       "DNS:*.sentry.example,DNS:o1.ingest.sentry.example,DNS:a-b.c_d.sentry.example\n";
  // The path goes between single quotes in a shell command, so it must not contain a single quote
  // itself.
  const std::string d = dir.string();
  // -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase. Two days
  // of validity are enough because each process makes its own certificates.
  run(
      fmt::format("cd '{}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                  "-subj '/CN=Kestrin Test CA' -keyout ca.key -out ca.pem 2>/dev/null",
                  d));
  // The request names only localhost; the other host names come from server.ext, which has to be
  // passed at the signing step for them to end up in the certificate.
  run(
      fmt::format("cd '{}' && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                  "-subj '/CN=localhost' -keyout server.key -out server.csr 2>/dev/null && "
                  "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                  "-extfile server.ext -out server.pem 2>/dev/null",
                  d));
}

// mkdtemp replaces the six X characters in place and creates the folder, so it needs the string's
// own writable buffer, and the same string is then the result.
std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrin-cloud-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A function given to atexit cannot capture anything, so the folder's path is reached through this
// pointer. It points into the world object, which is never deleted and so is still there at exit.
std::filesystem::path* g_dir_to_remove = nullptr;

}  // namespace

// Collects every value of a repeated header in recorded order and returns an empty list when the
// header is absent. The sizes are compared first because std::equal reads as many characters of
// name as key has.
std::vector<std::string> SeenRequest::header(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(),
                                                [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      values.push_back(value);
  return values;
}

// The local static makes a concurrent first use construct one world only. If the constructor
// throws, the next call tries again.
TestWorld& TestWorld::get() {
  static TestWorld* world = new TestWorld();  // lives until the process ends; its servers run to the end
  return *world;
}

TestWorld::TestWorld() : dir_(make_temp_dir()) {
  g_dir_to_remove = &dir_;
  // The error_code overload keeps a failed removal from throwing while the process exits.
  std::atexit([] {
    std::error_code ec;
    if (g_dir_to_remove) std::filesystem::remove_all(*g_dir_to_remove, ec);
  });
  make_certificates(dir_);
  ca_file_ = dir_ / "ca.pem";

  api_ = std::make_unique<httplib::Server>();
  // The constructor loads the certificate and key, so both files must exist by now.
  server_ = std::make_unique<httplib::SSLServer>((dir_ / "server.pem").c_str(), (dir_ / "server.key").c_str());
  other_ = std::make_unique<httplib::Server>();
  add_routes(*api_, "api");
  add_routes(*server_, "server");
  add_routes(*other_, "other");
  // The system picks free ports, so parallel test processes do not collide. Binding apart from
  // listening makes the ports known before a thread starts.
  api_port_ = api_->bind_to_any_port("127.0.0.1");
  server_port_ = server_->bind_to_any_port("127.0.0.1");
  other_port_ = other_->bind_to_any_port("127.0.0.1");
  if (api_port_ <= 0 || server_port_ <= 0 || other_port_ <= 0) throw std::runtime_error("cannot bind test servers");
  // The cast gives the list a single element type. listen_after_bind blocks while its server runs,
  // so each server has a thread of its own.
  for (httplib::Server* server : {api_.get(), static_cast<httplib::Server*>(server_.get()), other_.get()})
    threads_.emplace_back([server] { server->listen_after_bind(); }).detach();

  // The web addresses use the reserved .invalid domain, which never resolves, so a page opened by
  // mistake reaches no real site.
  nlohmann::ordered_json environment = {{"apiBaseUrl", api_base()},
                                        {"serverUrl", server_base()},
                                        {"identityUrl", fmt::format("http://127.0.0.1:{}/id/", api_port_)},
                                        {"webOrigin", "https://app.kestrin.invalid"},
                                        {"settingsUrl", "https://app.kestrin.invalid/settings"},
                                        {"dashboardUrl", "https://app.kestrin.invalid/dashboard"}};
  // All three names get the same addresses, so whichever environment a test selects leads to these
  // servers.
  nlohmann::ordered_json catalogue = {
      {"production", environment}, {"preproduction", environment}, {"staging", environment}};
  // A refused override stops the set-up, since tests would otherwise go on with a catalogue that
  // does not name these servers.
  if (auto replaced = config::override_catalogue(catalogue.dump()); !replaced)
    throw std::runtime_error("catalogue override refused: " + replaced.error());
}

std::string TestWorld::api_base() const { return fmt::format("http://127.0.0.1:{}/kestrin-api/", api_port_); }
std::string TestWorld::server_base() const { return fmt::format("https://localhost:{}/", server_port_); }
std::string TestWorld::other_base() const { return fmt::format("http://127.0.0.1:{}/", other_port_); }

BridgeOptions TestWorld::options(SessionSource sessions) const {
  BridgeOptions options;
  options.proxy.ca_file = ca_file_.string();
  options.identity.ca_file = ca_file_.string();
  // Envelopes go to port 443 of the reporting host; only that port is routed to the HTTPS server.
  options.identity.connect_to = {fmt::format(":443:127.0.0.1:{}", server_port_)};
  options.sessions = std::move(sessions);
  return options;
}

// Returns a copy made under the lock, so a caller can walk through it while server threads go on
// recording.
std::vector<SeenRequest> TestWorld::seen() {
  std::scoped_lock guard(lock_);
  return seen_;
}

void TestWorld::clear_seen() {
  std::scoped_lock guard(lock_);
  seen_.clear();
}

void TestWorld::set_accepted_token(std::string token) {
  std::scoped_lock guard(lock_);
  accepted_token_ = std::move(token);
}

void TestWorld::set_issued_token(std::string token) {
  std::scoped_lock guard(lock_);
  issued_token_ = std::move(token);
}

// A counter rather than a flag: raising it from 0 to 1 frees the requests that noted 0, while one
// arriving later notes 1 and waits for the next release.
void TestWorld::release_slow_heads() {
  std::scoped_lock guard(lock_);
  ++release_generation_;
  released_.notify_all();
}

// The entry is built before the lock is taken, so concurrent requests wait only for the append.
void TestWorld::record(const std::string& server, const httplib::Request& request) {
  SeenRequest seen{server, request.method, request.path, request.get_param_value("sentry_key"), {}, request.body};
  for (const auto& [name, value] : request.headers) seen.headers.emplace_back(name, value);
  std::scoped_lock guard(lock_);
  seen_.push_back(std::move(seen));
}

void TestWorld::add_routes(httplib::Server& server, const std::string& name) {
  // Enough workers for idle keep-alive connections, concurrent bursts and held requests at once.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // name is copied because the handler outlives this call, and the world is captured by pointer,
  // so it must outlive the servers. The ports are read through it at request time, as they are
  // still 0 when the routes are added.
  auto handler = [this, name](const httplib::Request& request, httplib::Response& response) {
    // Recording comes before routing, so a test can see a request that is still held or delayed.
    record(name, request);
    const std::string& path = request.path;
    if (path == "/kestrin-api/cookies") {
      // set_header adds a line instead of replacing one, so the client receives both Set-Cookie
      // values.
      response.set_header("Set-Cookie", "a=1");
      response.set_header("Set-Cookie", "b=2");
      response.set_header("X-Other", "yes");
      response.set_header("X-Not-Ascii", "caf\xc3\xa9");
      // Names that are not HTTP tokens: a page cannot build a Headers object holding them.
      response.set_header("Bad Name", "space");
      response.set_header("x(y)", "parenthesis");
      response.set_header("na\xc3\xafve", "not ascii");
      response.set_content("cookies", "text/plain");
    } else if (path == "/kestrin-api/redirect") {
      response.status = 302;
      response.set_header("Location", "/kestrin-api/echo");
    } else if (path == "/kestrin-api/auth") {
      std::string accepted;
      {
        std::scoped_lock guard(lock_);
        accepted = accepted_token_;
      }
      // With no accepted token set the route refuses everyone, even a request whose header is
      // "Bearer " with nothing after it.
      bool ok = !accepted.empty() && request.get_header_value("Authorization") == "Bearer " + accepted;
      response.status = ok ? 200 : 401;
      response.set_content(ok ? "welcome" : "who are you", "text/plain");
    } else if (path == "/kestrin-api/slow-head") {
      ++slow_heads_arrived_;
      std::unique_lock guard(lock_);
      // The number is read under the lock that wait_for gives up only once it waits, so a release
      // in between cannot be missed. After 10 seconds the request answers anyway, which keeps a
      // forgotten release from holding a worker forever.
      int generation = release_generation_;
      released_.wait_for(guard, std::chrono::seconds(10), [&] { return release_generation_ != generation; });
      response.set_content("late", "text/plain");
    } else if (path == "/kestrin-api/stream") {
      // Sends a chunk every 10 ms for up to 10 s, noting when the client goes away.
      auto started = std::chrono::steady_clock::now();
      // The library calls the provider again and again until it finishes the sink or returns
      // false. started is fixed when the request arrives, so the 10 seconds cover the whole
      // stream, at most about 1,000 chunks or 4 MB.
      response.set_chunked_content_provider(
          "application/octet-stream", [this, started](size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (std::chrono::steady_clock::now() - started > std::chrono::seconds(10)) {
              sink.done();
              return true;
            }
            std::string chunk(4096, 'x');
            // A failed write is how the server learns that the client has gone. It is counted
            // here, and not when the stream runs out by itself.
            if (!sink.write(chunk.data(), chunk.size())) {
              ++streams_cut_;
              return false;
            }
            return true;
          });
    } else if (path == "/kestrin-api/bytes") {
      // 3 MiB + 5 of a pattern in which every byte value occurs.
      constexpr size_t kSize = 3 * 1024 * 1024 + 5;
      // The provider is called with the next offset until all 3,145,733 bytes are out. At 100,000
      // bytes a block that takes up to 31 full blocks and a last one of 45,733.
      response.set_content_provider(kSize, "application/octet-stream",
                                    [](size_t offset, size_t length, httplib::DataSink& sink) {
                                      std::string block(std::min<size_t>(length, 100'000), '\0');
                                      // The value depends on the absolute offset, so a lost,
                                      // repeated or shifted block shows. Offsets 0, 1 and 2 give
                                      // 0, 7 and 14, and offset 37 gives 259 % 256 = 3. As 7 and
                                      // 256 share no factor, each run of 256 bytes holds every
                                      // value once.
                                      for (size_t i = 0; i < block.size(); ++i)
                                        block[i] = static_cast<char>((offset + i) * 7 % 256);
                                      return sink.write(block.data(), block.size());
                                    });
    } else if (path == "/id/.well-known/openid-configuration") {
      std::string issuer = fmt::format("http://127.0.0.1:{}/id", api_port_);
      response.set_content(nlohmann::ordered_json{{"issuer", issuer},
                                                  {"authorization_endpoint", issuer + "/authorize"},
                                                  {"token_endpoint", issuer + "/token"}}
                               .dump(),
                           "application/json");
    } else if (path == "/id/token") {
      // Counted on arrival, before the delay below, so a second refresh would show even while the
      // first is still waiting.
      ++token_requests_;
      std::string issued;
      {
        // The lock is held for the copy only. Sleeping with it would block the recording of every
        // other request.
        std::scoped_lock guard(lock_);
        issued = issued_token_;
      }
      // A provider round trip long enough for a burst of rejected requests to queue behind one refresh.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (issued.empty()) {
        response.status = 400;
        response.set_content(R"({"error":"temporarily_unavailable"})", "application/json");
      } else {
        response.set_content(
            nlohmann::ordered_json{{"access_token", issued}, {"expires_in", 3600}, {"token_type", "Bearer"}}.dump(),
            "application/json");
      }
    } else if (path.starts_with("/api/") && path.ends_with("/envelope/")) {
      // The key "limited" lets a test choose the rate-limited answer through the request alone.
      response.status = request.get_param_value("sentry_key") == "limited" ? 429 : 200;
      response.set_content("{}", "application/json");
    } else {
      // Any other path lands here with the default status 200, including /kestrin-api/echo, the
      // target of the redirect.
      response.set_content("echo", "text/plain");
    }
  };
  // The pattern matches every path, so the handler alone decides by path, and the same answers
  // exist on all three servers.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
}

}  // namespace kestrin::cloud::testing
