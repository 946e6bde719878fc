#include "platform/http/worker_pool.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/core/fd.h"

namespace bugdrop::http {
namespace {

using namespace std::chrono_literals;

// What the pool's workers were given: tokens seen, and the ones told to hold their
// worker until let go.
struct served {
  std::mutex mu;
  std::condition_variable changed;
  std::set<std::uint64_t> seen;
  std::set<std::uint64_t> hold;
  bool let_go = false;
};

// A readable eventfd: added to the pool, it is an event at once, and again each time
// it is written.
uniqueFd readyFd() {
  uniqueFd fd(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
  EXPECT_TRUE(fd);
  return fd;
}

// A pool of two sets of two workers whose handler records each token and holds the
// worker while the token is in state->hold, until let_go.
std::shared_ptr<workerPool> holdingPool(const std::shared_ptr<served>& state) {
  auto pool =
      workerPool::start({
                            .ready =
                                [state](workerPool&, std::uint64_t token) {
                                  std::unique_lock lock(state->mu);
                                  state->seen.insert(token);
                                  state->changed.notify_all();
                                  if (state->hold.contains(token)) {
                                    state->changed.wait(lock, [&] { return state->let_go; });
                                  }
                                },
                            .sweep = [] {},
                        },
                        4);
  EXPECT_TRUE(pool) << pool.error().text;
  if (!pool) return nullptr;
  EXPECT_EQ((*pool)->sets(), 2u);
  return *pool;
}

TEST(workerPool, ASetWhoseWorkersAreAllHeldGetsOneMore) {
  auto state = std::make_shared<served>();
  auto pool = holdingPool(state);
  ASSERT_TRUE(pool);
  // Three tokens of one set, whose base is two workers; the other set stays free the
  // whole time, so only a watcher that looks at each set on its own adds a worker.
  const std::uint64_t first = 2, second = 4, third = 6;
  ASSERT_EQ(pool->setOf(first), pool->setOf(third));
  ASSERT_EQ(pool->setOf(second), pool->setOf(third));
  state->hold = {first, second};
  std::vector<uniqueFd> fds;
  for (std::uint64_t token : {first, second}) {
    fds.push_back(readyFd());
    ASSERT_TRUE(pool->add(fds.back().get(), token));
  }
  {
    std::unique_lock lock(state->mu);
    ASSERT_TRUE(state->changed.wait_for(lock, 10s, [&] { return state->seen.size() == 2; }));
  }
  fds.push_back(readyFd());
  ASSERT_TRUE(pool->add(fds.back().get(), third));
  {
    std::unique_lock lock(state->mu);
    EXPECT_TRUE(state->changed.wait_for(lock, 10s, [&] { return state->seen.contains(third); }))
        << "the third connection of a held set was never served";
    state->let_go = true;
  }
  state->changed.notify_all();
  pool->finish();
}

// Once the handlers that made a set grow are done, the worker it gained leaves again
// while the set keeps getting work, which keeps every worker from ever idling long.
TEST(workerPool, AWorkerAddedForHeldHandlersLeavesOnceTheyAreDoneUnderSteadyWork) {
  auto state = std::make_shared<served>();
  auto pool = holdingPool(state);
  ASSERT_TRUE(pool);
  const std::uint64_t first = 2, second = 4, busy = 6;
  state->hold = {first, second};
  std::vector<uniqueFd> fds;
  for (std::uint64_t token : {first, second, busy}) {
    fds.push_back(readyFd());
    ASSERT_TRUE(pool->add(fds.back().get(), token));
  }
  {
    std::unique_lock lock(state->mu);
    ASSERT_TRUE(state->changed.wait_for(lock, 10s, [&] { return state->seen.contains(busy); }));
    state->let_go = true;
  }
  state->changed.notify_all();
  ASSERT_GT(pool->workers(), 4u);
  const int busy_fd = fds.back().get();
  auto deadline = std::chrono::steady_clock::now() + 8s;
  while (pool->workers() > 4u && std::chrono::steady_clock::now() < deadline) {
    std::uint64_t one = 1;
    ASSERT_EQ(::write(busy_fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(pool->workers(), 4u) << "the set kept the worker it no longer needed";
  pool->finish();
}

}  // namespace
}  // namespace bugdrop::http
