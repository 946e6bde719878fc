/*
 * Sends SQL text to libpq and hands back its answers as owned results. connection::open yields a
 * connection only once libpq reports it as established, and exec and execScript then run
 * statements on it. Each result goes straight into a rows object, which frees it on every path,
 * including the failing ones. A failure becomes a one-line error text copied out of libpq's
 * memory.
 */
#include "platform/postgres/postgres.h"

#include <libpq-fe.h>

#include <charconv>
#include <utility>

namespace bugdrop::postgres {
namespace {

// libpq's messages end in a line feed (and may span lines); errors are one line here.
std::string oneLine(const char* message) {
  std::string s = message ? message : "";
  // The severity word adds nothing to an error that is already a failure.
  if (s.starts_with("ERROR:  ")) s.erase(0, 8);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s;
}

// Notices (such as "text-search query doesn't contain lexemes") are not errors and
// must not reach standard error unasked.
void ignoreNotice(void*, const char*) {}

}  // namespace

std::string arrayOf(const std::vector<std::string>& elements) {
  std::size_t size = 2;
  // Two quotes and a comma per element; backslashes added below are not counted, so the string may
  // still grow.
  for (const auto& e : elements) size += e.size() + 3;
  std::string out;
  out.reserve(size);
  out.push_back('{');
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    for (char c : elements[i]) {
      // Inside a quoted element only these two characters are special: the elements a"b and c give
      // {"a\"b","c"}, and no elements give {}.
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

// The source is left with null, which PQclear ignores, so the result is freed once.
rows::rows(rows&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}

rows& rows::operator=(rows&& other) noexcept {
  if (this != &other) {
    PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}

rows::~rows() { PQclear(result_); }

int rows::count() const { return PQntuples(result_); }

// The view points into the result's own memory and is valid only while that result is held.
std::string_view rows::text(int row, int column) const {
  return {PQgetvalue(result_, row, column),
          static_cast<std::size_t>(PQgetlength(result_, row, column))};
}

// Text without a leading number yields 0, as does SQL NULL, whose text is empty; isNull tells that
// apart from a stored 0.
int64_t rows::integer(int row, int column) const {
  std::string_view t = text(row, column);
  int64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

bool rows::isNull(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }

Result<std::unique_ptr<connection>> connection::open(const std::string& url) {
  pg_conn* c = PQconnectdb(url.c_str());
  if (c == nullptr) return fail("out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it.
    std::string why = oneLine(PQerrorMessage(c));
    PQfinish(c);
    return fail(std::move(why));
  }
  PQsetNoticeProcessor(c, ignoreNotice, nullptr);
  return std::unique_ptr<connection>(new connection(c));
}

connection::~connection() { PQfinish(conn_); }

Status connection::execScript(std::string_view sql) {
  std::string text(sql);
  // PQexec stops at the first failing statement and returns the last result, so one status check
  // covers the whole script.
  rows out(PQexec(conn_, text.c_str()));
  ExecStatusType status = PQresultStatus(out.result_);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return fail(oneLine(out.result_ ? PQresultErrorMessage(out.result_) : PQerrorMessage(conn_)));
  }
  return {};
}

bool connection::ok() const { return PQstatus(conn_) == CONNECTION_OK; }

Result<rows> connection::exec(std::string_view sql, const std::vector<param>& params) {
  std::string text(sql);
  std::vector<const char*> values;
  std::vector<int> lengths;
  values.reserve(params.size());
  for (const auto& p : params) {
    // These pointers borrow from params, which outlives the call. A null pointer means SQL NULL,
    // while an empty string stays an empty value.
    values.push_back(p ? p->data() : nullptr);
    lengths.push_back(p ? static_cast<int>(p->size()) : 0);
  }
  pg_result* r = PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr,
                              values.data(), lengths.data(), nullptr, 0);
  rows out(r);
  ExecStatusType status = PQresultStatus(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    // Without a result object, the reason is found only on the connection.
    return fail(oneLine(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_)));
  }
  return out;
}

}  // namespace bugdrop::postgres
