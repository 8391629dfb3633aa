#pragma once
// Helpers shared by the sign-in tests: captured log records and the Node.js OpenID provider run on loopback.
// Temporary folders and the in-memory key store are in tests/support.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "auth/key_store.h"
#include "support/files.h"
#include "support/memory_key_store.h"

namespace kestrin::testing {

/// Collects the records of one log target while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target);
  ~LogCapture();
  std::vector<std::string> messages() const;

 private:
  class Sink;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

/// The OpenID provider of tests/auth/peer, started on a port chosen by the system and stopped on destruction.
class OidcProvider {
 public:
  OidcProvider();
  ~OidcProvider();
  /// "http://127.0.0.1:<port>".
  const std::string& issuer() const { return issuer_; }
  /// Lines the provider printed after its port (e.g. "REVOKED").
  std::vector<std::string> lines() const;
  /// Waits until `line` has been printed more than `seen_before` times.
  bool wait_for_line(const std::string& line, std::size_t seen_before, std::chrono::milliseconds timeout);
  std::size_t count(const std::string& line) const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string issuer_;
  std::thread reader_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

/// Runs tests/auth/peer/browser.js on `url`: follows the redirects as a browser would. Returns its report line.
std::string run_browser(const std::string& url);

/// An environment catalogue whose three identity URLs are `identity_url`.
std::string catalogue_with_identity(const std::string& identity_url);

}  // namespace kestrin::testing
