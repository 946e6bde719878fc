// A thin wrapper over the embedded SQLite library: one connection, prepared
// statements with bound values, and rows read by column. Nothing of sqlite3.h shows.
// A connection and its statements belong to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bugdrop::sqlite {

class statement {
 public:
  statement(statement&& other) noexcept;
  statement& operator=(statement&& other) noexcept;
  ~statement();

  // Binds a value to the 1-based parameter index; the text is copied.
  void bind(int index, std::string_view text);
  // Binds text without copying it: it must stay as it is until the statement has run
  // and been reset.
  void bindView(int index, std::string_view text);
  void bind(int index, int64_t value);
  void bindNull(int index);

  // Runs one step: yields true while a row is there to read, false when done, or
  // the database's error text.
  [[nodiscard]] Result<bool> step();
  // Runs the statement to its end, discarding rows.
  [[nodiscard]] Status run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  // The current row's column values (0-based); text of a NULL is "".
  std::string_view text(int column) const;
  int64_t integer(int column) const;
  bool isNull(int column) const;

 private:
  friend class database;
  statement(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class database {
 public:
  // Opens (creating it when missing) the database file at path, in WAL mode with a
  // busy timeout so that other connections and processes can share it. A file created
  // now gets pages of new_page_size bytes (a power of two from 512 to 65536; 0 is
  // SQLite's 4096); an existing one keeps the page size it was made with. Fails with
  // "open PATH: REASON".
  [[nodiscard]] static Result<std::unique_ptr<database>> open(const std::string& path,
                                                              int new_page_size = 0);
  ~database();

  // Runs one or more statements without parameters.
  [[nodiscard]] Status exec(std::string_view sql);
  // Compiles one statement.
  [[nodiscard]] Result<statement> prepare(std::string_view sql);
  // Yields the statement for sql, compiled at its first use on this connection and
  // kept; it comes reset, without bindings. Valid as long as the connection.
  [[nodiscard]] Result<statement*> cached(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // The rowid of the last row inserted on this connection.
  int64_t lastInsertRowid() const;

 private:
  explicit database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::map<std::string, statement, std::less<>> cache_;  // destroyed before db_ closes
};

}  // namespace bugdrop::sqlite
