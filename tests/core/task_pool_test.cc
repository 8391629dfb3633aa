// The task pool: bounded workers, a bounded queue, and refusal instead of failure when it is full.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/task_pool.h"
#include "support/eventually.h"

namespace kestrin::core {
namespace {

TEST(TaskPool, QueuesPastItsWorkersAndRefusesPastItsQueue) {
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  int finished = 0;
  {
    TaskPool pool(TaskPool::Limits{.max_workers = 1, .max_queued = 1});
    auto task = [&] {
      std::unique_lock guard(lock);
      changed.wait(guard, [&] { return release; });
      ++finished;
      changed.notify_all();
    };
    ASSERT_TRUE(pool.spawn(task));
    // The only worker may not have taken the first task yet: wait until the queue is empty again.
    ASSERT_TRUE(testing::eventually([&] { return pool.spawn(task); }, std::chrono::seconds(10)));
    EXPECT_FALSE(pool.spawn(task));  // one running, one waiting: full
    {
      std::scoped_lock guard(lock);
      release = true;
    }
    changed.notify_all();
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return finished == 2; }));
  }
}

}  // namespace
}  // namespace kestrin::core
