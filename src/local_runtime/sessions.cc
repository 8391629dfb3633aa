/*
 * Keeps a table of running runtimes by session id and carries page messages to them. Opening an id
 * first ends its old session, then starts a process once the login PATH arrives and enters it in
 * the table under the lock. Sending runs the policy under the registry's lock, releases that, and
 * only then queues the rewritten line under the table's lock. Ending a session takes its runtime
 * out of the table, and destroying the runtime object kills the process.
 */
#include "local_runtime/sessions.h"

#include "local_runtime/policy.h"

namespace kestrin::local_runtime {

RuntimeSessions::RuntimeSessions(std::shared_ptr<approved_folders::FolderRegistry> registry, SessionsOptions options)
    : registry_(std::move(registry)),
      options_(std::move(options)),
      library_dir_(options_.data_dir / "local" / "library"),
      database_path_(options_.data_dir / "local" / "agent.db") {}

RuntimeSessions::~RuntimeSessions() {
  // Closed before the runtimes are stopped: a stop does not wait for the loop, which could
  // otherwise still deliver late output or the exit message to a channel.
  gate_->close();
  stop_all();
}

void RuntimeSessions::open(const std::string& id, core::Channel channel, core::Completion done) {
  stop_session(id);
  auto command = locate_runtime();
  if (!command) return done(core::reject(command.error()));
  std::string gateway = this->gateway();
  std::uint64_t generation;
  {
    // Remembered before the wait for the PATH. If it is 3 here and stop_all makes it 4 meanwhile,
    // the callback sees the difference and drops the new runtime.
    std::scoped_lock guard(lock_);
    generation = generation_;
  }
  std::weak_ptr<RuntimeSessions> weak = weak_from_this();
  options_.login_path([weak, id, channel, done, generation, command = std::move(*command),
                       gateway = std::move(gateway)](const std::string& path) mutable {
    auto self = weak.lock();
    if (!self) return done(core::reject("the local runtime is not running"));
    // Token answers of a runtime that outlives its sessions (they are ending) are let go unrun.
    BlockingRunner run_blocking;
    if (self->options_.run_blocking)
      run_blocking = [weak, run = self->options_.run_blocking](std::function<void()> task) {
        // True without running the task counts as taken, so the runtime does not fall back to
        // answering on the loop.
        return !weak.lock() || run(std::move(task));
      };
    auto runtime = RuntimeProcess::start({std::move(command), std::move(gateway), path, channel, self->options_.tokens,
                                          self->gate_, self->options_.loop, std::move(run_blocking)});
    if (!runtime) return done(core::reject(runtime.error()));
    std::unique_ptr<RuntimeProcess> dropped;
    bool ended;
    {
      std::scoped_lock guard(self->lock_);
      // Sessions were ended (sign-out, environment switch, exit) while this one started: it belongs to what
      // ended, so it does not run. Otherwise it replaces whatever took the id meanwhile.
      ended = self->generation_ != generation;
      if (ended)
        dropped = std::move(*runtime);
      else
        dropped = std::exchange(self->sessions_[id], std::move(*runtime));
    }
    dropped.reset();  // stopped outside the table's lock
    if (ended) return done(core::reject("the local runtime stopped"));
    done(core::ok(nullptr));
  });
}

std::expected<void, std::string> RuntimeSessions::send(const std::string& id, std::string_view line) {
  const PolicyContext context{gateway(), library_dir_, database_path_};
  std::expected<PolicyPass, std::string> passed;
  {
    auto registry = registry_->lock();
    passed = apply_message_policy(line, context, registry);
  }
  if (!passed) return std::unexpected(std::move(passed.error()));
  {
    std::scoped_lock guard(lock_);
    auto session = sessions_.find(id);
    if (session == sessions_.end()) return std::unexpected(std::string("the local runtime is not running"));
    // Only queues the line, so the lock is held briefly; it also keeps the runtime from being
    // destroyed during the call.
    if (!session->second->send_line(std::move(passed->line)))
      return std::unexpected(std::string("the local runtime stopped"));
  }
  // Reached only once the line was queued, so a refused or undeliverable message marks no folder
  // as used.
  if (passed->used_folder) registry_->touch(*passed->used_folder);
  return {};
}

std::string RuntimeSessions::gateway() {
  std::string server_url = options_.server_url();
  std::scoped_lock guard(gateway_lock_);
  if (server_url != gateway_server_url_ || gateway_server_url_.empty()) {
    gateway_ = gateway_address(server_url);
    gateway_server_url_ = std::move(server_url);
  }
  return gateway_;
}

void RuntimeSessions::stop_session(const std::string& id) {
  // Declared outside the locked block, so the runtime is destroyed after the lock is released.
  std::unique_ptr<RuntimeProcess> ending;
  {
    std::scoped_lock guard(lock_);
    auto session = sessions_.find(id);
    if (session == sessions_.end()) return;
    ending = std::move(session->second);
    sessions_.erase(session);
  }
}

void RuntimeSessions::stop_all() {
  std::map<std::string, std::unique_ptr<RuntimeProcess>> ending;
  {
    std::scoped_lock guard(lock_);
    // Raised under the same lock as the swap: a runtime starting concurrently is either in the
    // table already and swapped out, or finds the new count.
    ++generation_;
    ending.swap(sessions_);
  }
}

}  // namespace kestrin::local_runtime
