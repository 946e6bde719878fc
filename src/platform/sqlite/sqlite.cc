/*
 * Wraps a SQLite connection and its prepared statements in owning types that report failures as
 * error values with SQLite's own message. database::open configures the connection, which then
 * gives out statements through prepare, owned by the caller, or through cached, owned by the
 * connection. A statement is bound, stepped, read while its row is current, and reset before it is
 * bound again. Statements keep the raw connection pointer, so they must be gone before the
 * database is destroyed.
 */
#include "platform/sqlite/sqlite.h"

#include <sqlite3.h>

#include <string>
#include <utility>

namespace bugdrop::sqlite {
namespace {

std::unexpected<Error> dbError(sqlite3* db) { return fail(std::string(sqlite3_errmsg(db))); }

}  // namespace

statement::statement(statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// Without the self-check, a self-move would finalize the statement and then keep the dead pointer.
// The source is left null, and finalizing null does nothing.
statement& statement::operator=(statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

statement::~statement() { sqlite3_finalize(stmt_); }

void statement::bind(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void statement::bindView(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void statement::bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void statement::bindNull(int index) { sqlite3_bind_null(stmt_, index); }

Result<bool> statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return dbError(db_);
}

// Leaves the statement un-reset, so a caller that wants to bind again must call reset() first;
// cached() does so itself.
Status statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return fail(more.error());
    if (!*more) return {};
  }
}

void statement::reset() {
  // sqlite3_reset keeps the bindings, so they are cleared separately; this also drops pointers
  // left by bindView.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string_view statement::text(int column) const {
  // The text is fetched before its length because fetching may convert the value to UTF-8, and the
  // length must be that of the converted bytes. The view lasts only until the next step or reset.
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p),
          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

int64_t statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

bool statement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Result<std::unique_ptr<database>> database::open(const std::string& path, int new_page_size) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually sets db even when opening fails, so its message is copied first and the
    // handle then closed.
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail("open " + path + ": " + why);
  }
  std::unique_ptr<database> out(new database(db));
  sqlite3_busy_timeout(db, 10000);
  // The page size takes effect only before the file's first page is written, which
  // switching to WAL does; on an existing file SQLite leaves it as it is.
  std::string pragmas;
  if (new_page_size > 0) pragmas = "PRAGMA page_size=" + std::to_string(new_page_size) + "; ";
  // WAL lets searches read while the indexer writes; NORMAL sync is durable enough for
  // an index that can always be rebuilt from the store.
  pragmas += "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
  if (auto st = out->exec(pragmas); !st) {
    return fail("open " + path + ": " + st.error().text);
  }
  return out;
}

database::~database() {
  // sqlite3_close refuses to close while statements exist, and members are destroyed only after
  // this body, so the cache is emptied here.
  cache_.clear();
  sqlite3_close(db_);
}

// Map nodes do not move, so earlier pointers stay good as the cache grows. Equal text yields the
// same statement and resets it, so two uses of one text must not overlap.
Result<statement*> database::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    it = cache_.emplace(std::string(sql), std::move(*st)).first;
  } else {
    it->second.reset();
  }
  return &it->second;
}

Status database::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string why = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return fail(std::move(why));
  }
  return {};
}

Result<statement> database::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    return dbError(db_);
  }
  return statement(db_, s);
}

int64_t database::changes() const { return sqlite3_changes64(db_); }

int64_t database::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace bugdrop::sqlite
