// A value its thread lends for the length of one scope: what a request builds keeps
// its room from one request to the next, with nothing shared between threads.
#pragma once

#include <cstddef>
#include <utility>

namespace bugdrop {

// T is a container (clear, capacity). Each Use has a kept value of its own; one lent
// while its Use's is out starts empty. The value goes back to its thread when its
// capacity is at most Keep, so one large request leaves nothing large behind.
template <class T, class Use, std::size_t Keep>
class threadLent {
 public:
  threadLent() : value(std::move(kept())) { value.clear(); }
  ~threadLent() {
    if (value.capacity() <= Keep) kept() = std::move(value);
  }
  threadLent(const threadLent&) = delete;
  threadLent& operator=(const threadLent&) = delete;

  T value;

 private:
  static T& kept() {
    thread_local T spare;
    return spare;
  }
};

}  // namespace bugdrop
