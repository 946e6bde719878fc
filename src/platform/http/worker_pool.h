// The threads that serve a server's connections. The connections waiting for bytes
// are spread over a few epoll sets, one per CPU the process may run on, each with a
// worker of its own that takes whichever of its connections becomes readable. A
// waiting connection costs no thread; under load a worker finds its next ready
// connection at once instead of sleeping until one connection speaks. A set of its
// own per worker, as against one for all, spares every request the wait for the
// set's lock that the others hold while they take and rearm theirs.
//
// A watcher thread adds a worker to a set whenever none of its workers has come back
// for a new connection for some milliseconds while one of its connections is ready
// (handlers that block on slow clients or slow destinations hold theirs); a worker
// beyond a set's first leaves as soon as it comes back and finds another of the set
// waiting, or after some idle seconds. The workers never wake it: it
// looks every 25 ms, and every 3 ms at a set it found busy. The same thread calls the sweep every
// quarter of a second, for the owner's deadlines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/fd.h"

namespace bugdrop::http {

class logThrottle;

class workerPool : public std::enable_shared_from_this<workerPool> {
 public:
  // What the pool calls on its threads. ready serves an item whose socket has become
  // readable; the item is the pool's no more until it is handed back with rearm (or
  // freed). sweep runs on the watcher thread.
  struct callbacks {
    std::function<void(workerPool&, void* item)> ready;
    std::function<void()> sweep;
  };

  // Starts the base workers and the watcher; fails with "start connection workers:
  // REASON" when the system gives no epoll set or no thread at all.
  [[nodiscard]] static Result<std::shared_ptr<workerPool>> start(callbacks cb);
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;
  ~workerPool();

  // Waits for fd to become readable (or to end), then hands item to one worker, once.
  // add is for a new socket, which joins the sets in turn; rearm is for one that
  // ready was given before, called on the worker it was given to, and puts it back
  // into that worker's set.
  [[nodiscard]] Status add(int fd, void* item);
  [[nodiscard]] Status rearm(int fd, void* item);

  // Ends every thread of the pool as soon as it is done with what it holds; the items
  // still in the set are left to their owner. Safe from any thread, more than once.
  void finish();

  // Workers running now, and the base the pool shrinks back to (one per set).
  std::size_t workers() const { return workers_.load(); }
  std::size_t base() const { return base_; }

 private:
  // One epoll set and the workers that wait on it.
  struct shard {
    uniqueFd epoll;
    std::atomic<std::size_t> workers{0};
    // Every entry into epoll_wait and every return from it: the workers free for a
    // new connection are the difference, and an entry count that stands still while
    // none is free means the set is short of hands.
    std::atomic<uint64_t> entered{0};
    std::atomic<uint64_t> returned{0};
    // The watcher's view at its last tick.
    uint64_t last_entered = 0;
    int short_ticks = 0;  // looks in a row that found its workers on the same events
  };

  workerPool() = default;
  static void* workerMain(void* arg);
  static void* watcherMain(void* arg);
  // Starts one more thread (a worker of s, or the watcher without one); yields the
  // system's reason when it cannot.
  [[nodiscard]] Status spawn(void* (*main)(void*), shard* s);
  // Starts one more worker of s, counted before it runs.
  [[nodiscard]] Status addWorker(shard& s);
  [[nodiscard]] Status arm(int epoll_fd, int op, int fd, void* item);
  void work(shard& s);
  void watch();
  // True while a connection of s is ready and no worker has taken it.
  static bool readyWaiting(const shard& s);
  // Looks at every set once (slow: the first look after a kLook pause); true while
  // some set is to be looked at again soon.
  bool tick(bool slow, logThrottle& spawn_errors);
  // Takes this worker out of a set above its first; false when the set is at it.
  bool retire(shard& s);

  callbacks cb_;
  std::vector<std::unique_ptr<shard>> shards_;  // fixed once started
  std::atomic<std::size_t> next_shard_{0};      // the set the next new socket joins
  uniqueFd wake_;                               // readable once the pool is finishing
  std::size_t base_ = 1;
  std::atomic<std::size_t> workers_{0};
  std::atomic<bool> finishing_{false};
  std::mutex mu_;
  std::condition_variable watcher_;
};

}  // namespace bugdrop::http
