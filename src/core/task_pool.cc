/*
 * Runs queued tasks on detached threads that are started on demand. spawn queues a task, then
 * wakes an idle worker or starts another; each worker takes tasks from the front until it times
 * out or the pool stops. The queue and counters sit in a State shared by pool and workers, guarded
 * by its lock.
 */
#include "core/task_pool.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace kestrin::core {

struct TaskPool::State {
  explicit State(Limits limits) : limits(limits) {}
  const Limits limits;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t idle = 0;
  std::size_t workers = 0;
  bool stopping = false;

  static void work(const std::shared_ptr<State>& self) {
    std::unique_lock guard(self->lock);
    while (true) {
      if (!self->queue.empty()) {
        auto task = std::move(self->queue.front());
        self->queue.pop_front();
        guard.unlock();
        // Runs unlocked, so a task may itself call spawn. Clearing it before locking again lets
        // its captures be destroyed outside the lock too.
        task();
        task = nullptr;
        guard.lock();
        continue;
      }
      if (self->stopping) {
        --self->workers;
        return;
      }
      ++self->idle;
      bool woke =
          self->wake.wait_for(guard, std::chrono::seconds(30), [&] { return self->stopping || !self->queue.empty(); });
      --self->idle;
      if (!woke) {
        --self->workers;
        return;
      }
    }
  }
};

TaskPool::TaskPool(Limits limits) : state_(std::make_shared<State>(limits)) {}

TaskPool::~TaskPool() {
  std::scoped_lock guard(state_->lock);
  state_->stopping = true;
  state_->queue.clear();
  state_->wake.notify_all();
}

bool TaskPool::spawn(std::function<void()> task) {
  std::scoped_lock guard(state_->lock);
  if (state_->queue.size() >= state_->limits.max_queued) return false;
  state_->queue.push_back(std::move(task));
  // One idle worker with two queued tasks is not enough, as 1 < 2, so another worker is started.
  if (state_->idle >= state_->queue.size()) {
    state_->wake.notify_one();
    return true;
  }
  if (state_->workers >= state_->limits.max_workers) return true;  // waits for a worker
  try {
    std::thread([state = state_] {
      ::pthread_setname_np(::pthread_self(), "kestrin-pool");  // named, so a census of threads can tell them
      State::work(state);
    }).detach();
    // Still under the lock, so the new worker cannot lower the count before it is raised.
    ++state_->workers;
  } catch (const std::system_error&) {
    // Out of threads: a running worker will take the task later; with none, it cannot run at all.
    if (state_->workers == 0) {
      state_->queue.pop_back();
      return false;
    }
  }
  return true;
}

}  // namespace kestrin::core
