#include "platform/core/background.h"

#include <condition_variable>
#include <mutex>

namespace bugdrop::background {
namespace {

struct counter {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t held = 0;
};

// Never destroyed: detached work may end after main has returned.
counter& work() {
  static counter* c = new counter;
  return *c;
}

}  // namespace

ticket::ticket() {
  std::lock_guard lock(work().mu);
  ++work().held;
}

ticket::~ticket() {
  if (!held_) return;
  std::lock_guard lock(work().mu);
  if (--work().held == 0) work().idle.notify_all();
}

std::size_t inFlight() {
  std::lock_guard lock(work().mu);
  return work().held;
}

std::size_t waitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(work().mu);
  work().idle.wait_until(lock, deadline, [] { return work().held == 0; });
  return work().held;
}

}  // namespace bugdrop::background
