// The threads that serve a server's connections. The workers come in small groups,
// each group with an epoll set of its own; a connection joins one set, registered once,
// edge-triggered, and whichever worker of its group is free takes it when it gets new
// bytes. A waiting connection costs no thread; under load a worker finds the next ready
// connection at once instead of sleeping until its own connection speaks. An edge may
// reach a worker while another still serves that connection, or after it has ended: the
// owner tells from the token (slot_table.h) what the event still means.
//
// Why groups: every epoll_wait takes its set's lock, and with a worker per CPU on one
// set they queued on it (a tenth of the server's CPU for small files). A set per worker
// frees the lock but leaves a connection waiting for its one worker while others idle,
// which on a shared machine, where that worker is often off its CPU, cost a quarter to
// nearly half of the requests/s. Two workers per set keep almost all of the gain and
// give every connection a second worker to go to.
//
// The pool starts with a worker per CPU the process may run on, spread over the sets. A
// watcher thread adds a worker to a set whenever none of its workers has come back for
// a new connection for a few milliseconds (handlers that block on slow clients or slow
// destinations hold theirs). A worker beyond its set's base leaves once the set has had
// workers to spare for a second, one a second, or after some idle seconds: threads the
// load does not need make every request dearer, since a socket that becomes ready then
// wakes a sleeping worker instead of waiting for one about to look. The same thread
// calls the sweep every quarter of a second, for the owner's deadlines.
#pragma once

#include <atomic>
#include <chrono>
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

class workerPool : public std::enable_shared_from_this<workerPool> {
 public:
  // What the pool calls on its threads. ready is given the token of a socket that has
  // had new bytes (or its end) since it was added or last reported; the same token may
  // go to several workers at once. sweep runs on the watcher thread.
  struct callbacks {
    std::function<void(workerPool&, std::uint64_t token)> ready;
    std::function<void()> sweep;
  };

  // Starts the base workers (base, or a worker per CPU the process may run on when 0)
  // and the watcher; fails with "start connection workers: REASON" when the system
  // gives no epoll set or no thread at all.
  [[nodiscard]] static Result<std::shared_ptr<workerPool>> start(callbacks cb,
                                                                 std::size_t base = 0);
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;
  ~workerPool();

  // From now until fd is closed, hands token (never 0) to one worker each time fd gets
  // new bytes or ends; bytes already there count as new. The token picks the set: tokens
  // of connections open at the same time differ in their low bits (a slot's index), so
  // their remainders spread them evenly.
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
  std::size_t workers() const;
  std::size_t base() const { return base_; }
  // The groups, and the one a token's events go to.
  std::size_t sets() const { return sets_.size(); }
  std::size_t setOf(std::uint64_t token) const {
    return static_cast<std::uint32_t>(token) % sets_.size();
  }

 private:
  // One group's epoll set and its workers.
  struct workerSet {
    uniqueFd epoll;
    std::size_t base = 1;
    std::atomic<std::size_t> workers{0};
    // Every entry into epoll_wait and every return from it: the workers free for a
    // new connection are the difference, and an entry count that stands still while
    // none is free means the set is short of hands.
    std::atomic<uint64_t> entered{0};
    std::atomic<uint64_t> returned{0};
    // Raised by the watcher when a worker above the base may go; the next worker
    // between connections takes it.
    std::atomic<bool> shed{false};
    // The watcher's own: the entries it saw last tick, whether none was free then, and
    // since when at least two workers were free at every look.
    uint64_t last_entered = 0;
    bool short_before = false;
    std::chrono::steady_clock::time_point spare_since{};
  };

  // What a new thread is handed: its pool, and for a worker its set (null for the
  // watcher).
  struct threadStart {
    std::shared_ptr<workerPool> pool;
    workerSet* set;
  };

  workerPool() = default;
  static void* workerMain(void* arg);
  static void* watcherMain(void* arg);
  // Starts one more thread (a worker of set, or the watcher); yields the system's
  // reason when it cannot.
  [[nodiscard]] Status spawn(void* (*main)(void*), workerSet* set);
  [[nodiscard]] Status modify(int fd, std::uint64_t token, std::uint32_t events);
  void work(workerSet& set);
  void watch();
  // Takes this worker out of a set above its base; false when the set is at it.
  static bool retire(workerSet& set);

  callbacks cb_;
  std::vector<std::unique_ptr<workerSet>> sets_;  // fixed once started
  uniqueFd wake_;  // readable once the pool is finishing; in every set
  std::size_t base_ = 1;
  // The watcher sleeps long while some worker is free; the worker that takes the last
  // free place wakes it.
  std::atomic<bool> watcher_resting_{true};
  std::atomic<bool> finishing_{false};
  std::mutex mu_;
  std::condition_variable watcher_;
};

}  // namespace bugdrop::http
