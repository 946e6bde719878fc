// Keeps the index in step with the store: the intake hands each stored report and
// its forwarding outcome to a queue that one background thread writes to the index,
// and the same thread backfills the index from bugs/ at start and then every few
// minutes (reports on disk but not indexed are added, oldest day first; reports
// whose directory is gone are dropped, unless the store holds no day at all). The
// intake's calls only take a short lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "index/store.h"
#include "report/payload.h"

namespace bugdrop::index {

struct backfillResult {
  int64_t added = 0;
  int64_t removed = 0;
  int64_t failed = 0;  // reports whose summary could not be read or that the index refused
};

class indexer {
 public:
  // root is the report store ("bugs"); s must outlive the indexer.
  indexer(store& s, std::string root, std::chrono::milliseconds backfill_every);
  // Stops the background thread, dropping what is still queued (the next start's
  // backfill picks it up).
  ~indexer();
  indexer(const indexer&) = delete;
  indexer& operator=(const indexer&) = delete;

  // Starts the background thread, which begins with a backfill pass.
  void start();

  // Queues a report whose summary was just stored under report_dir.
  void reportStored(const std::string& report_dir, const report::payload& p);
  // Queues the forwarding outcome of a report queued before with reportStored; an
  // outcome without an issue and without a failed step leaves its row as stored.
  void reportForwarded(std::string_view id, std::optional<std::string> issue_url,
                       std::vector<std::string> failed_steps);
  // Queues the removal of a report from the index (its directory was deleted).
  void remove(std::string_view id);

  // How far the index is behind the intake: queued changes and the age of the oldest.
  struct lagFigure {
    std::size_t pending = 0;
    std::chrono::milliseconds oldest{0};
  };
  lagFigure lag() const;

  // Runs one backfill pass on the calling thread; logs its counts and rate.
  [[nodiscard]] Result<backfillResult> backfill();
  // Writes everything queued so far on the calling thread (tests and benchmarks).
  void drain();

  store& index() { return store_; }

 private:
  struct stored {
    report::payload p;
    std::string dir;
  };
  struct forwarded {
    std::string id;
    std::optional<std::string> issue_url;
    std::vector<std::string> failed_steps;
  };
  struct removed {
    std::string id;
  };
  struct item {
    // A stored report becomes its record when first written, so that writing it again
    // on its own, after its batch failed, finds the record still there.
    std::variant<stored, record, forwarded, removed> change;
    std::chrono::steady_clock::time_point queued;
    std::size_t bytes = 0;  // about the memory it holds
  };

  void push(item i);
  // Writes up to one transaction's worth of queued changes; false when none was queued.
  bool writeBatch();
  Status apply(item& i);
  void run(std::stop_token stop);
  Result<backfillResult> backfillPass(bool always_log);
  Status backfillDay(const std::string& day, bool may_remove, backfillResult& total);

  store& store_;
  const std::string root_;
  const std::chrono::milliseconds every_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<item> queue_;
  std::size_t queued_bytes_ = 0;
  bool dropping_ = false;   // the queue was full since the last drain
  std::mutex apply_mutex_;  // one writer at a time: the thread, or a caller of drain()
  std::jthread thread_;
};

}  // namespace bugdrop::index
