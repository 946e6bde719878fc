// A streaming tar writer (POSIX ustar, with a PAX extended header only for an entry
// whose values do not fit ustar's fields), writing through to any io::writer without
// buffering whole blocks or entries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/io.h"

namespace bugdrop::tar {

// The header of one regular-file entry. Only these fields are written: no access or
// change time, no link name, no device numbers.
struct entryHeader {
  std::string name;      // the entry's path inside the archive
  uint32_t mode = 0644;  // permission bits with set-user-ID, set-group-ID and sticky
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;  // empty when unknown
  std::string gname;
  int64_t size = 0;   // bytes of content that follow the header
  int64_t mtime = 0;  // whole seconds since the epoch
};

class tarWriter {
 public:
  // Starts an archive written to out, which must outlive the writer. Names are bytes;
  // one with a non-ASCII byte, or too long for the name and prefix fields, goes into
  // a PAX "path" record, as do user and group names over 32 bytes or not ASCII, and
  // numbers too large for their octal fields.
  explicit tarWriter(io::writer& out);
  ~tarWriter();
  tarWriter(const tarWriter&) = delete;
  tarWriter& operator=(const tarWriter&) = delete;

  // Begins a new entry; pads the previous one first. Fails when the previous entry
  // was given fewer bytes than its size (see finishEntry), or when out fails (with
  // out's own error, which every later call yields again).
  [[nodiscard]] Status writeHeader(const entryHeader& header);

  // Adds content to the current entry. Bytes beyond the size in its header are not
  // written; the call then fails with "tar: entry NAME is longer than its header
  // says" after writing the part that fits. Fails with out's error when out fails.
  [[nodiscard]] Status writeData(std::string_view bytes);

  // Checks that the current entry got as many bytes as its header announced. When it
  // got fewer, ends the archive cut off (no padding, no end-of-archive marker, so a
  // reader sees it damaged instead of a zero-filled file passed off as whole) and
  // fails with "tar: entry NAME is short by N bytes"; every later call fails.
  [[nodiscard]] Status finishEntry();

  // Pads the last entry and writes the end-of-archive marker (two zero blocks). After
  // a cut-off ending it writes nothing and yields the error that caused it.
  [[nodiscard]] Status close();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace bugdrop::tar
