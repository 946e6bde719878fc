// A thin wrapper over libpq: one connection to a PostgreSQL server, statements with
// every value sent as a separate parameter (never inside the SQL text), and the rows
// of the answer. Nothing of libpq-fe.h shows. A connection belongs to one thread at
// a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

struct pg_conn;
struct pg_result;

namespace bugdrop::postgres {

// A parameter in text form; none is SQL NULL.
using param = std::optional<std::string>;

// The text form of a one-dimensional array, for a parameter the statement casts
// ("$1::text[]", "$2::bigint[]"): every element quoted, so that no text (braces,
// commas, quotes, "NULL") is read as anything but one element. Many rows then go in
// one statement, unnest()ed server-side, still without a value in the SQL text.
std::string arrayOf(const std::vector<std::string>& elements);

class rows {
 public:
  rows(rows&& other) noexcept;
  rows& operator=(rows&& other) noexcept;
  ~rows();

  int count() const;
  std::string_view text(int row, int column) const;
  int64_t integer(int row, int column) const;
  bool isNull(int row, int column) const;

 private:
  friend class connection;
  explicit rows(pg_result* r) : result_(r) {}
  pg_result* result_ = nullptr;
};

class connection {
 public:
  // Connects with a "postgresql://" URL. Fails with the server's or libpq's reason
  // (the caller names the database).
  [[nodiscard]] static Result<std::unique_ptr<connection>> open(const std::string& url);
  ~connection();

  // Runs one statement ($1, $2, ... for the parameters) and yields its rows.
  [[nodiscard]] Result<rows> exec(std::string_view sql, const std::vector<param>& params = {});
  // Runs one or more statements without parameters (a schema migration).
  [[nodiscard]] Status execScript(std::string_view sql);
  // True while the connection is usable (a broken one is not handed out again).
  bool ok() const;

 private:
  explicit connection(pg_conn* c) : conn_(c) {}
  pg_conn* conn_;
};

}  // namespace bugdrop::postgres
