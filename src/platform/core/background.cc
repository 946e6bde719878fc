/*
 * Keeps one process-wide count of running work and starts detached threads that hold a share of
 * it. A ticket raises the count when built and lowers it when destroyed, and the drop to zero
 * wakes whoever waits for idleness. The slots are separate: they limit how many tasks run at once
 * and do not touch that count.
 */
#include "platform/core/background.h"

#include <pthread.h>

#include <condition_variable>
#include <memory>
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
  // A moved-from ticket has passed its share on, so counting it down here would release the same
  // work twice.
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

namespace {

struct taskStart {
  std::function<void()> task;
  ticket held;
};

void* runTask(void* arg) {
  std::unique_ptr<taskStart> start(static_cast<taskStart*>(arg));
  // Named, so that an operator's thread list (and a test) tells the detached tasks
  // from the connection workers.
  pthread_setname_np(pthread_self(), kTaskThreadName);
  start->task();
  return nullptr;
}

}  // namespace

Status startDetached(std::function<void()> task) {
  auto start = std::make_unique<taskStart>(taskStart{std::move(task), ticket{}});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kTaskStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, runTask, start.get());
  pthread_attr_destroy(&attr);
  // On failure start still owns the record, so returning drops the task and its ticket. On success
  // runTask owns it, hence the release below.
  if (rc != 0) return fail("cannot start a background task: " + errnoText(rc));
  (void)start.release();
  return {};
}

void slots::acquire(const std::function<void()>& on_wait) {
  std::unique_lock lock(mu_);
  if (free_ == 0) {
    // on_wait runs unlocked, so a slow callback does not hold up release(). A slot may come free
    // meanwhile; the predicate then lets the wait return at once.
    lock.unlock();
    on_wait();
    lock.lock();
    freed_.wait(lock, [this] { return free_ > 0; });
  }
  --free_;
}

void slots::release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

}  // namespace bugdrop::background
