// The threads that serve a server's connections: one epoll set holds every connection,
// each registered once, edge-triggered, and a pool of workers takes whichever gets new
// bytes. A waiting connection costs no thread; under load a worker finds the next
// ready connection at once instead of sleeping until its own connection speaks. An
// edge may reach a worker while another still serves that connection, or after it has
// ended: the owner tells from the token (slot_table.h) what the event still means.
//
// The pool starts with a worker per CPU the process may run on. A watcher thread adds
// a worker whenever none has come back for a new connection for a few milliseconds
// (handlers that block on slow clients or slow destinations hold theirs), and a worker
// beyond that base leaves after some idle seconds. The same thread calls the sweep
// every quarter of a second, for the owner's deadlines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/core/error.h"
#include "platform/core/fd.h"

namespace bugdrop::http {

class workerPool : public std::enable_shared_from_this<workerPool> {
 public:
  // What the pool calls on its threads. ready is given the token of a socket that has
  // had new bytes (or its end) since it was added or last reported; the same token may
  // go to several workers at once. sweep runs on the watcher thread.
  struct callbacks {
    std::function<void(workerPool&, std::uint64_t token)> ready;
    std::function<void()> sweep;
  };

  // Starts the base workers and the watcher; fails with "start connection workers:
  // REASON" when the system gives no epoll set or no thread at all.
  [[nodiscard]] static Result<std::shared_ptr<workerPool>> start(callbacks cb);
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;
  ~workerPool();

  // From now until fd is closed, hands token (never 0) to one worker each time fd gets
  // new bytes or ends; bytes already there count as new.
  [[nodiscard]] Status add(int fd, std::uint64_t token);
  // While a worker reads fd itself (a long body), new bytes wake no other worker;
  // listen again reports bytes that came meanwhile as new. Only the worker that holds
  // the token may call these.
  [[nodiscard]] Status quiet(int fd, std::uint64_t token);
  [[nodiscard]] Status listen(int fd, std::uint64_t token);

  // Ends every thread of the pool as soon as it is done with what it holds; the items
  // still in the set are left to their owner. Safe from any thread, more than once.
  void finish();

  // Workers running now, and the base the pool shrinks back to.
  std::size_t workers() const { return workers_.load(); }
  std::size_t base() const { return base_; }

 private:
  workerPool() = default;
  static void* workerMain(void* arg);
  static void* watcherMain(void* arg);
  // Starts one more worker thread; yields the system's reason when it cannot.
  [[nodiscard]] Status spawn(void* (*main)(void*));
  [[nodiscard]] Status modify(int fd, std::uint64_t token, std::uint32_t events);
  void work();
  void watch();
  // Takes this worker out of a pool above its base; false when the pool is at it.
  bool retire();

  callbacks cb_;
  uniqueFd epoll_;
  uniqueFd wake_;  // readable once the pool is finishing
  std::size_t base_ = 1;
  std::atomic<std::size_t> workers_{0};
  // Every entry into epoll_wait and every return from it: the workers free for a
  // new connection are the difference, and an entry count that stands still while
  // none is free means the pool is short of hands.
  std::atomic<uint64_t> entered_{0};
  std::atomic<uint64_t> returned_{0};
  // The watcher sleeps long while some worker is free; the worker that takes the last
  // free place wakes it.
  std::atomic<bool> watcher_resting_{true};
  std::atomic<bool> finishing_{false};
  std::mutex mu_;
  std::condition_variable watcher_;
};

}  // namespace bugdrop::http
