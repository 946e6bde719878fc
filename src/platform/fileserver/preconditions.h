// Conditional requests (RFC 9110 section 13) for files: If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since and If-Range, in the order section 13.2.2
// evaluates them. No entity tag is ever sent, so only "*" matches a tag list.
#pragma once

#include <ctime>
#include <string_view>

#include "platform/http/http.h"

namespace bugdrop::fileserver {

// A file's modification time as the preconditions compare it.
struct modTime {
  struct timespec ts {};
  // The Unix epoch counts as "unknown": a file with it gets no Last-Modified and no
  // date comparison.
  bool unset() const { return ts.tv_sec == 0 && ts.tv_nsec == 0; }
  // Dates on the wire have whole seconds, so comparisons drop the fraction.
  std::time_t seconds() const { return ts.tv_sec; }
};

// What is left to do after the preconditions.
struct preconditionOutcome {
  bool answered = false;   // a 304 or 412 has been written: nothing is left
  std::string_view range;  // the Range value still to honour, "" for none
};

// Evaluates r's preconditions against mtime, answering 304 or 412 on w where they
// decide the answer.
[[nodiscard]] preconditionOutcome checkPreconditions(http::responseWriter& w,
                                                     const http::request& r, const modTime& mtime);

// True when r is a GET or HEAD whose If-Modified-Since is not older than mtime, so the
// answer is 304.
bool notModifiedSince(const http::request& r, const modTime& mtime);

// Answers 304, without the headers that describe a body.
void writeNotModified(http::responseWriter& w);

// Sets Last-Modified from mtime, unless it is unknown.
void setLastModified(http::responseWriter& w, const modTime& mtime);

}  // namespace bugdrop::fileserver
