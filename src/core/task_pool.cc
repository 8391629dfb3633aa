#include "core/task_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kestrin::core {

struct TaskPool::State {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t idle = 0;
  bool stopping = false;

  static void work(const std::shared_ptr<State>& self) {
    std::unique_lock guard(self->lock);
    while (true) {
      if (!self->queue.empty()) {
        auto task = std::move(self->queue.front());
        self->queue.pop_front();
        guard.unlock();
        task();
        task = nullptr;
        guard.lock();
        continue;
      }
      if (self->stopping) return;
      ++self->idle;
      bool woke = self->wake.wait_for(guard, std::chrono::seconds(30),
                                      [&] { return self->stopping || !self->queue.empty(); });
      --self->idle;
      if (!woke) return;
    }
  }
};

TaskPool::TaskPool() : state_(std::make_shared<State>()) {}

TaskPool::~TaskPool() {
  std::scoped_lock guard(state_->lock);
  state_->stopping = true;
  state_->queue.clear();
  state_->wake.notify_all();
}

void TaskPool::spawn(std::function<void()> task) {
  std::scoped_lock guard(state_->lock);
  state_->queue.push_back(std::move(task));
  if (state_->idle >= state_->queue.size()) {
    state_->wake.notify_one();
    return;
  }
  std::thread([state = state_] { State::work(state); }).detach();
}

}  // namespace kestrin::core
