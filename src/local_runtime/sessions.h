#pragma once
// Runtime sessions: the page opens a runtime under an id of its choosing, sends it messages through the
// host-message policy, and closes it. Every runtime belongs to exactly one open session; none outlives the
// sign-in or the environment it was started for.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "approved_folders/folders_registry.h"
#include "core/channel.h"
#include "core/command.h"
#include "local_runtime/runtime_sidecar.h"

namespace kestrin::local_runtime {

struct SessionsOptions {
  /// The user's access token for the runtimes' token requests.
  TokenSource tokens;
  /// The server address of the environment in force.
  std::function<std::string()> server_url;
  /// Hands the login PATH to the callback once it is known (at once, or later on another thread).
  std::function<void(std::function<void(const std::string&)>)> login_path;
  /// The host's data folder: the local-runs folders are below it.
  std::filesystem::path data_dir;
  /// The host's I/O loop, which carries every runtime's pipes.
  std::weak_ptr<io::EventLoop> loop;
  /// Where token requests are answered (a task pool); without one, on the loop.
  BlockingRunner run_blocking;
};

class RuntimeSessions : public std::enable_shared_from_this<RuntimeSessions> {
 public:
  RuntimeSessions(std::shared_ptr<approved_folders::FolderRegistry> registry, SessionsOptions options);
  /// Stops every runtime; none of them delivers to a channel afterwards.
  ~RuntimeSessions();
  RuntimeSessions(const RuntimeSessions&) = delete;
  RuntimeSessions& operator=(const RuntimeSessions&) = delete;

  /// Starts a runtime for `id` (stopping the one it had) once the login PATH is known; `done` gets null or
  /// the page's message.
  void open(const std::string& id, core::Channel channel, core::Completion done);
  /// Passes one page message through the policy to the runtime of `id`; never waits for the runtime.
  [[nodiscard]] std::expected<void, std::string> send(const std::string& id, std::string_view line);
  /// Ends the session of `id`, if there is one, and stops its runtime.
  void stop_session(const std::string& id);
  /// Ends every session (sign-out, environment switch, exit). A runtime still starting for an earlier open is
  /// stopped as soon as it is there.
  void stop_all();

  /// The local-runs library folder: usable by a run without approval.
  const std::filesystem::path& library_dir() const { return library_dir_; }

 private:
  std::shared_ptr<approved_folders::FolderRegistry> registry_;
  SessionsOptions options_;
  const std::filesystem::path library_dir_;
  const std::filesystem::path database_path_;
  std::shared_ptr<DeliveryGate> gate_ = std::make_shared<DeliveryGate>();

  std::mutex lock_;  // the session table's lock; never held together with the registry's
  std::map<std::string, std::unique_ptr<RuntimeProcess>> sessions_;  // under lock_
  std::uint64_t generation_ = 0;                                     // under lock_; counts stop_all calls

  /// The gateway address of the server address in force, worked out again only when that address changes.
  std::string gateway();
  std::mutex gateway_lock_;
  std::string gateway_server_url_, gateway_;  // under gateway_lock_
};

}  // namespace kestrin::local_runtime
