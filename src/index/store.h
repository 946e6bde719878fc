// Where the index lives: the operations every backend offers (SQLite for one
// instance, PostgreSQL for several over one store), each with the same schema and
// the same answers. Every value reaches the database as a bound parameter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/query.h"
#include "index/record.h"
#include "platform/core/error.h"

namespace bugdrop::index {

// The schema this release writes; stored in the schema_version table.
inline constexpr int64_t kSchemaVersion = 5;

struct page {
  std::vector<record> Reports;  // UserText cut to its first kExcerptSource bytes
  std::optional<std::string> NextCursor;
};

inline constexpr std::size_t kExcerptSource = 1024;
inline constexpr int kFacetLimit = 20;

struct facetCount {
  std::string Value;
  int64_t Count = 0;
};

struct facets {
  std::vector<facetCount> App;
  std::vector<facetCount> Version;
  std::vector<facetCount> Label;
};

class store {
 public:
  virtual ~store() = default;

  // Runs body, whose calls of put, setForwarding and remove then share one transaction
  // (one commit for many changes); fails, undoing them all, when body fails.
  [[nodiscard]] virtual Status batch(const std::function<Status()>& body) = 0;
  // Adds r, or replaces what is indexed for its ID except the forwarding outcome.
  [[nodiscard]] virtual Status put(const record& r) = 0;
  // Adds the reports of batch that are not indexed yet, in one transaction, leaving
  // indexed ones alone; yields how many it added.
  [[nodiscard]] virtual Result<int64_t> putMissing(std::span<const record> batch) = 0;
  // Records the forwarding outcome of an indexed report; no-op for an unknown ID.
  [[nodiscard]] virtual Status setForwarding(std::string_view id,
                                             const std::optional<std::string>& issue_url,
                                             const std::vector<std::string>& failed_steps) = 0;
  // Drops a report; no-op for an unknown ID.
  [[nodiscard]] virtual Status remove(std::string_view id) = 0;

  // The days ("YYYY-MM-DD") holding at least one indexed report, oldest first.
  [[nodiscard]] virtual Result<std::vector<std::string>> days() = 0;
  // The indexed IDs of one day, in ascending order.
  [[nodiscard]] virtual Result<std::vector<std::string>> idsOfDay(std::string_view day) = 0;

  // One page of matches, newest first (ties by ID, descending).
  [[nodiscard]] virtual Result<page> search(const query& q) = 0;
  // The top kFacetLimit values by count of app, version and label over the matches.
  [[nodiscard]] virtual Result<facets> facetCounts(const query& q) = 0;
  // The whole record of one report, or none.
  [[nodiscard]] virtual Result<std::optional<record>> get(std::string_view id) = 0;
  // Number of indexed reports.
  [[nodiscard]] virtual Result<int64_t> count() = 0;
};

// Opens the index that the report_index key names (a file path for SQLite, a
// "postgresql://" or "postgres://" URL for PostgreSQL) and brings its schema to
// kSchemaVersion. Fails with a text naming the database, any password masked.
[[nodiscard]] Result<std::unique_ptr<store>> openStore(const std::string& key);

// Opens an SQLite index file (see openStore).
[[nodiscard]] Result<std::unique_ptr<store>> openSQLiteStore(const std::string& path);

// Opens a PostgreSQL index (see openStore).
[[nodiscard]] Result<std::unique_ptr<store>> openPostgresStore(const std::string& url);

// True for the "postgresql://" and "postgres://" forms of the key.
bool isPostgresURL(std::string_view key);

// The key as it may be shown: a URL's password replaced by "xxxxx".
std::string displayName(std::string_view key);

}  // namespace bugdrop::index
