// Background work that outlives the request that started it (a webhook send), counted
// process-wide so that a shutdown can let it finish within its grace.
#pragma once

#include <chrono>
#include <cstddef>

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

}  // namespace bugdrop::background
