#pragma once
#include <cstddef>
#include <functional>
#include <memory>

namespace kestrin::core {

/// Runs tasks on worker threads. A new worker starts whenever none is idle, up to a limit, so a task that blocks
/// briefly (a file operation, a request) does not delay the start of another; past the limit tasks wait in
/// order. Work that waits for long (the user, a slow peer) belongs in an asynchronous command, not here.
/// Idle workers end after a while. Tasks still running when the pool is destroyed finish on their own; queued
/// ones are dropped.
class TaskPool {
 public:
  struct Limits {
    std::size_t max_workers = 64;
    std::size_t max_queued = 10'000;
  };

  TaskPool() : TaskPool(Limits{}) {}
  explicit TaskPool(Limits limits);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();

  /// Queues `task`; false (and the task dropped) when it cannot be started: the queue is full, or no worker
  /// exists and the system refuses a new thread.
  [[nodiscard]] bool spawn(std::function<void()> task);

 private:
  struct State;
  // Shared with the workers so that a worker outliving the pool still has its queue.
  std::shared_ptr<State> state_;
};

}  // namespace kestrin::core
