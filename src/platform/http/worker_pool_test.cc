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

// A readable eventfd: added to the pool, it is an event at once.
uniqueFd readyFd() {
  uniqueFd fd(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
  EXPECT_TRUE(fd);
  return fd;
}

TEST(workerPool, ASetWhoseWorkersAreAllHeldGetsOneMore) {
  auto state = std::make_shared<served>();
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
  ASSERT_TRUE(pool) << pool.error().text;
  ASSERT_EQ((*pool)->sets(), 2u);
  // Three tokens of one set, whose base is two workers; the other set stays free the
  // whole time, so only a watcher that looks at each set on its own adds a worker.
  const std::uint64_t first = 2, second = 4, third = 6;
  ASSERT_EQ((*pool)->setOf(first), (*pool)->setOf(third));
  ASSERT_EQ((*pool)->setOf(second), (*pool)->setOf(third));
  state->hold = {first, second};
  std::vector<uniqueFd> fds;
  for (std::uint64_t token : {first, second}) {
    fds.push_back(readyFd());
    ASSERT_TRUE((*pool)->add(fds.back().get(), token));
  }
  {
    std::unique_lock lock(state->mu);
    ASSERT_TRUE(state->changed.wait_for(lock, 10s, [&] { return state->seen.size() == 2; }));
  }
  fds.push_back(readyFd());
  ASSERT_TRUE((*pool)->add(fds.back().get(), third));
  {
    std::unique_lock lock(state->mu);
    EXPECT_TRUE(state->changed.wait_for(lock, 10s, [&] { return state->seen.contains(third); }))
        << "the third connection of a held set was never served";
    state->let_go = true;
  }
  state->changed.notify_all();
  (*pool)->finish();
}

}  // namespace
}  // namespace bugdrop::http
