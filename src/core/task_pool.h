#pragma once
#include <functional>
#include <memory>

namespace kestrin::core {

/// Runs tasks on worker threads and starts a new worker whenever none is idle, so a task that blocks (on the
/// network, a child process or the user) never delays the start of another. Idle workers end after a while.
/// Tasks still running when the pool is destroyed finish on their own; queued ones are dropped.
class TaskPool {
 public:
  TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();

  void spawn(std::function<void()> task);

 private:
  struct State;
  // Shared with the workers so that a worker outliving the pool still has its queue.
  std::shared_ptr<State> state_;
};

}  // namespace kestrin::core
