#include "index/indexer.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "platform/core/logger.h"

namespace bugdrop::index {
namespace {

// Reports a backfill transaction adds.
constexpr std::size_t kBatch = 500;
// Queued changes one transaction of the thread writes (a report is two: stored and
// forwarded). Each commit writes the right edge of every B-tree and a new text
// segment again, whatever it holds.
constexpr std::size_t kQueueBatch = 2000;
// How long the thread lets changes gather after the first before it writes them.
constexpr auto kGather = std::chrono::milliseconds(50);
// What the queue may hold before it drops changes: the index is behind by minutes then.
constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;

// About the memory a queued change takes.
std::size_t sizeOf(const report::payload& p) {
  std::size_t n = 256 + p.ID.size() + p.UserText.size() + p.AppName.size();
  for (const auto& [k, v] : p.Data) n += 64 + k.size() + v.size();
  for (const auto* list : {&p.Labels, &p.Logs, &p.LogErrors, &p.Files, &p.FileErrors}) {
    if (*list) {
      for (const auto& e : **list) n += 32 + e.size();
    }
  }
  return n;
}
constexpr auto kProgressEvery = std::chrono::seconds(5);

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The names in dir that keep(name) accepts, sorted; none when dir cannot be read.
template <class Keep>
std::vector<std::string> entries(const std::string& dir, Keep keep) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (keep(std::string_view(e->d_name))) out.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string rate(int64_t n, std::chrono::steady_clock::duration took) {
  double seconds = std::chrono::duration<double>(took).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f s (%.0f reports/s)", seconds,
                seconds > 0 ? static_cast<double>(n) / seconds : 0.0);
  return buf;
}

}  // namespace

indexer::indexer(store& s, std::string root, std::chrono::milliseconds backfill_every)
    : store_(s), root_(std::move(root)), every_(backfill_every) {}

indexer::~indexer() {
  if (thread_.joinable()) {
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
  }
}

void indexer::start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void indexer::push(item i) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (queued_bytes_ + i.bytes > kMaxQueuedBytes) {
      // A backlog this long means the index cannot keep up; memory must not pay for it.
      // Dropped reports are on disk and come back with the next backfill pass.
      if (!dropping_) log::line("Report index queue full; later reports wait for the backfill");
      dropping_ = true;
      return;
    }
    queued_bytes_ += i.bytes;
    queue_.push_back(std::move(i));
    // The thread waits for a first change, then for a whole batch: only those two
    // moments need it woken, not every submission.
    wake = queue_.size() == 1 || queue_.size() == kQueueBatch;
  }
  if (wake) wake_.notify_one();
}

void indexer::reportStored(const std::string& report_dir, const report::payload& p) {
  push({stored{p, report_dir}, std::chrono::steady_clock::now(), sizeOf(p)});
}

void indexer::reportForwarded(std::string_view id, std::optional<std::string> issue_url,
                              std::vector<std::string> failed_steps) {
  // The row of a report just stored holds no issue and no failed step yet: an outcome
  // with neither, which nearly every report has, changes nothing in it.
  if (!issue_url && failed_steps.empty()) return;
  push({forwarded{std::string(id), std::move(issue_url), std::move(failed_steps)},
        std::chrono::steady_clock::now(), 256});
}

void indexer::remove(std::string_view id) {
  push({removed{std::string(id)}, std::chrono::steady_clock::now(), 64});
}

indexer::lagFigure indexer::lag() const {
  std::lock_guard lock(mutex_);
  lagFigure out;
  out.pending = queue_.size();
  if (!queue_.empty()) {
    out.oldest = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - queue_.front().queued);
  }
  return out;
}

Status indexer::apply(item& i) {
  if (auto* s = std::get_if<stored>(&i.change)) {
    record r = fromPayload(std::move(s->p), s->dir);
    i.change = std::move(r);
  }
  if (auto* r = std::get_if<record>(&i.change)) return store_.put(*r);
  if (auto* f = std::get_if<forwarded>(&i.change)) {
    return store_.setForwarding(f->id, f->issue_url, f->failed_steps);
  }
  return store_.remove(std::get<removed>(i.change).id);
}

bool indexer::writeBatch() {
  std::lock_guard writing(apply_mutex_);
  std::vector<item> items;
  {
    std::lock_guard lock(mutex_);
    while (!queue_.empty() && items.size() < kQueueBatch) {
      queued_bytes_ -= queue_.front().bytes;
      items.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    dropping_ = false;
  }
  if (items.empty()) return false;
  // One commit for everything taken; when that fails, each change on its own, so
  // that one bad change costs only itself.
  Status all = store_.batch([&]() -> Status {
    for (auto& i : items) {
      if (auto st = apply(i); !st) return st;
    }
    return {};
  });
  if (all) return true;
  for (auto& i : items) {
    // The report stays in the store; the next backfill pass indexes it.
    if (auto st = apply(i); !st) log::println("Unable to index a report change:", st.error());
  }
  return true;
}

void indexer::drain() {
  while (writeBatch()) {
  }
}

Status indexer::backfillDay(const std::string& day, bool may_remove, backfillResult& total) {
  const std::string day_dir = root_ + "/" + day;
  std::vector<std::string> on_disk;
  for (const auto& name : entries(
           day_dir, [&](std::string_view n) { return isReportID(day + "/" + std::string(n)); })) {
    // Without its summary a report is still being written, or failed: not yet.
    if (exists(day_dir + "/" + name + "/details.log.gz")) on_disk.push_back(day + "/" + name);
  }
  auto indexed = store_.idsOfDay(day);
  if (!indexed) return fail(indexed.error());

  std::vector<std::string> missing;
  std::set_difference(on_disk.begin(), on_disk.end(), indexed->begin(), indexed->end(),
                      std::back_inserter(missing));
  for (const auto& id : *indexed) {
    if (!may_remove) break;
    if (!std::binary_search(on_disk.begin(), on_disk.end(), id) && !exists(root_ + "/" + id)) {
      if (auto st = store_.remove(id); !st) return st;
      ++total.removed;
    }
  }
  std::vector<record> batch;
  auto flush = [&]() -> Status {
    auto added = store_.putMissing(batch);
    if (!added) {
      // One report the database refuses (a value too long for its index) must not
      // keep the rest of its batch, and every later day, out of the index: each on
      // its own then. The pass stops only when the database itself fails.
      int64_t refused = 0;
      std::optional<Error> first;
      added = 0;
      for (const record& r : batch) {
        auto one = store_.putMissing(std::span(&r, 1));
        if (one) {
          *added += *one;
        } else if (++refused == 1) {
          first = Error{r.ID + ": " + one.error().text, one.error().code};
        }
      }
      if (refused > 0) {
        if (*added == 0 && !store_.count()) {
          batch.clear();
          return fail(*first);
        }
        log::println("Index backfill:", refused, "reports refused by the index, the first",
                     first->text);
        total.failed += refused;
      }
    }
    batch.clear();
    total.added += *added;
    // Live reports wait at most one batch behind a long backfill.
    drain();
    return {};
  };
  for (const auto& id : missing) {
    auto r = readStored(root_, id);
    if (!r) {
      ++total.failed;
      continue;
    }
    batch.push_back(std::move(*r));
    if (batch.size() == kBatch) {
      if (auto st = flush(); !st) return st;
    }
  }
  if (!batch.empty()) return flush();
  return {};
}

Result<backfillResult> indexer::backfill() { return backfillPass(true); }

Result<backfillResult> indexer::backfillPass(bool always_log) {
  auto started = std::chrono::steady_clock::now();
  auto last_progress = started;
  backfillResult total;
  auto indexed_days = store_.days();
  if (!indexed_days) return fail(indexed_days.error());
  std::set<std::string> days(indexed_days->begin(), indexed_days->end());
  std::vector<std::string> on_disk = entries(
      root_, [](std::string_view n) { return n.size() == 10 && receivedFromID(n).has_value(); });
  // A store without a single day is taken as not there (unmounted, another working
  // directory), not as every report deleted: an index shared by instances must not
  // be emptied by one whose bugs/ is missing.
  const bool may_remove = !on_disk.empty();
  days.insert(on_disk.begin(), on_disk.end());
  for (const auto& day : days) {  // std::set: oldest day first
    if (auto st = backfillDay(day, may_remove, total); !st) return fail(st.error());
    auto now = std::chrono::steady_clock::now();
    if (now - last_progress >= kProgressEvery) {
      last_progress = now;
      log::println("Index backfill:", total.added, "reports added so far, at", day + ",",
                   rate(total.added, now - started));
    }
  }
  if (always_log || total.added > 0 || total.removed > 0) {
    log::println("Index backfill:", total.added, "reports added,", total.removed, "removed in",
                 rate(total.added, std::chrono::steady_clock::now() - started));
  }
  return total;
}

void indexer::run(std::stop_token stop) {
  // Indexing is background work: when the machine is busy, submissions come first and
  // the index catches up in the gaps (Linux applies the nice value per thread).
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  auto next_backfill = std::chrono::steady_clock::now();
  bool first = true;
  while (!stop.stop_requested()) {
    if (std::chrono::steady_clock::now() >= next_backfill) {
      // The first pass always reports, so an operator sees how the index stands.
      auto done = backfillPass(first);
      if (!done) log::println("Index backfill failed:", done.error());
      first = false;
      next_backfill = std::chrono::steady_clock::now() + every_;
    }
    // One batch at a time: what is left after it gathers again, instead of going out
    // at once in a transaction of its own for the few reports that came in meanwhile.
    (void)writeBatch();
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, stop, next_backfill, [this] { return !queue_.empty(); });
    // What arrives within kGather joins the same transaction: a commit per few
    // reports would write the same index pages again for each of them.
    wake_.wait_for(lock, stop, kGather, [this] { return queue_.size() >= kQueueBatch; });
  }
}

}  // namespace bugdrop::index
