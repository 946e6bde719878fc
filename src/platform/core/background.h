// Background work that outlives the request that started it (a webhook send), counted
// process-wide so that a shutdown can let it finish within its grace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "platform/core/error.h"

namespace bugdrop::background {

// One piece of work in flight, from its construction to its destruction. Take it
// before handing the work to its thread, so that work not yet started counts too.
class ticket {
 public:
  ticket();
  ticket(ticket&& other) noexcept : held_(other.held_) { other.held_ = false; }
  ticket& operator=(ticket&&) = delete;
  ~ticket();

 private:
  bool held_ = true;
};

// How many tickets are held now.
std::size_t inFlight();

// Waits until no ticket is held or deadline has passed; yields how many still are.
std::size_t waitIdle(std::chrono::steady_clock::time_point deadline);

// The stack of every detached task: the connection threads' size, enough for the work
// they do (an outbound HTTPS request) and small enough for thousands at once.
constexpr std::size_t kTaskStack = 512 * 1024;
// The name every detached task's thread carries (at most 15 bytes, the system's limit).
constexpr char kTaskThreadName[] = "bugdrop-task";

// Runs task on a detached thread of its own with a kTaskStack stack, counted as
// background work (a ticket) until it returns. Fails, without running it, with
// "cannot start a background task: REASON" when the system gives no thread.
[[nodiscard]] Status startDetached(std::function<void()> task);

// A ceiling on tasks of one kind running at once.
class slots {
 public:
  explicit slots(std::size_t max) : free_(max) {}
  slots(const slots&) = delete;
  slots& operator=(const slots&) = delete;

  // Takes a slot; while none is free, calls on_wait once and then waits for one.
  void acquire(const std::function<void()>& on_wait);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::size_t free_;
};

}  // namespace bugdrop::background
