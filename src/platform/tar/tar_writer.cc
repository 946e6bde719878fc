#include "platform/tar/tar_writer.h"

#include <array>
#include <map>
#include <optional>

namespace bugdrop::tar {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameSize = 100;
constexpr std::size_t kPrefixSize = 155;
constexpr std::size_t kUserSize = 32;
const std::string kZeros(2 * kBlock, '\0');

bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// What goes into a ustar text field when the full value travels in a PAX record:
// readers that ignore PAX still see something close to it.
std::string toASCII(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  return out;
}

// A number fits an octal field of width bytes when its digits leave room for the
// terminating NUL.
bool fitsOctal(int64_t x, std::size_t width) {
  return x >= 0 && x < (int64_t(1) << (3 * (width - 1)));
}

// Splits a name of more than 100 bytes at a "/" into a prefix of at most 155 bytes and
// a rest of at most 100; a name that has to keep its non-ASCII bytes cannot be split.
bool splitName(std::string_view name, std::string_view& prefix, std::string_view& rest) {
  if (name.size() <= kNameSize || !isASCII(name)) return false;
  std::size_t length = name.size();
  if (length > kPrefixSize + 1)
    length = kPrefixSize + 1;
  else if (name[length - 1] == '/')
    --length;
  std::size_t i = name.substr(0, length).rfind('/');
  if (i == std::string_view::npos || i == 0) return false;
  std::size_t rest_size = name.size() - i - 1;
  if (rest_size == 0 || rest_size > kNameSize || i > kPrefixSize) return false;
  prefix = name.substr(0, i);
  rest = name.substr(i + 1);
  return true;
}

class block {
 public:
  block() { bytes_.fill('\0'); }

  void text(std::size_t offset, std::size_t width, std::string_view s) {
    s = s.substr(0, width);
    std::copy(s.begin(), s.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
  }

  // Zero-padded octal digits and a NUL; a value that does not fit (its PAX record
  // carries it) is written as 0.
  void octal(std::size_t offset, std::size_t width, int64_t x) {
    if (!fitsOctal(x, width)) x = 0;
    std::string digits(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0 && x > 0; x >>= 3)
      digits[i] = static_cast<char>('0' + (x & 7));
    text(offset, width, digits);
  }

  // Fills in the ustar magic and the checksum; the checksum is taken over the block
  // with its own field read as eight blanks.
  std::string_view seal() {
    text(257, 6, std::string_view("ustar\0", 6));
    text(263, 2, "00");
    text(148, 8, "        ");
    int64_t sum = 0;
    for (char c : bytes_) sum += static_cast<unsigned char>(c);
    octal(148, 7, sum);
    return {bytes_.data(), bytes_.size()};
  }

 private:
  std::array<char, kBlock> bytes_;
};

// One "LENGTH KEY=VALUE\n" record, LENGTH counting its own digits.
std::string paxRecord(std::string_view key, std::string_view value) {
  std::size_t size = key.size() + value.size() + 3;  // blank, "=", line feed
  std::size_t total = size + std::to_string(size).size();
  if (std::to_string(total).size() != std::to_string(size).size()) {
    total = size + std::to_string(total).size();
  }
  return std::to_string(total) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace

struct tarWriter::state {
  io::writer& out;
  std::optional<Error> out_error;  // the first error of out, as out worded it
  std::optional<Error> cut_off;    // set once the archive was ended short
  std::string entry_name;
  int64_t remaining = 0;
  std::size_t padding = 0;
  bool in_entry = false;
  bool closed = false;

  explicit state(io::writer& o) : out(o) {}

  Status put(std::string_view bytes) {
    if (out_error) return fail(*out_error);
    if (bytes.empty()) return {};
    Status st = out.write(bytes);
    if (!st) out_error = st.error();
    return st;
  }

  Status putBlocks(std::string_view bytes) {
    Status st = put(bytes);
    if (!st) return st;
    std::size_t tail = bytes.size() % kBlock;
    return tail == 0 ? Status{} : put(std::string_view(kZeros).substr(0, kBlock - tail));
  }
};

tarWriter::tarWriter(io::writer& out) : state_(std::make_unique<state>(out)) {}

tarWriter::~tarWriter() = default;

Status tarWriter::writeHeader(const entryHeader& header) {
  state& s = *state_;
  if (s.cut_off) return fail(*s.cut_off);
  if (s.closed) return fail(Error{"tar: write after close", {}});
  if (s.in_entry) {
    Status st = finishEntry();
    if (!st) return st;
  }

  // Every value that ustar cannot hold goes into a PAX record, keyed in byte order;
  // an entry whose values all fit gets a plain ustar header and nothing else.
  std::map<std::string, std::string> records;
  block b;
  std::string_view prefix, rest;
  if (header.name.size() <= kNameSize && isASCII(header.name)) {
    b.text(0, kNameSize, header.name);
  } else if (splitName(header.name, prefix, rest)) {
    b.text(0, kNameSize, rest);
    b.text(345, kPrefixSize, prefix);
  } else {
    records["path"] = header.name;
    b.text(0, kNameSize, toASCII(header.name));
  }
  auto number = [&](const char* key, std::size_t offset, std::size_t width, int64_t x) {
    if (!fitsOctal(x, width)) records[key] = std::to_string(x);
    b.octal(offset, width, x);
  };
  auto name = [&](const char* key, std::size_t offset, const std::string& v) {
    if (v.size() > kUserSize || !isASCII(v)) records[key] = v;
    b.text(offset, kUserSize, toASCII(v));
  };
  b.octal(100, 8, header.mode & 07777);
  number("uid", 108, 8, header.uid);
  number("gid", 116, 8, header.gid);
  number("size", 124, 12, header.size);
  number("mtime", 136, 12, header.mtime);
  b.text(156, 1, "0");
  name("uname", 265, header.uname);
  name("gname", 297, header.gname);
  b.octal(329, 8, 0);
  b.octal(337, 8, 0);

  if (!records.empty()) {
    std::string data;
    for (const auto& [key, value] : records) data += paxRecord(key, value);
    // The extended header's own entry is named after the file, below "PaxHeaders.0".
    std::string_view full(header.name);
    std::size_t slash = full.rfind('/');
    std::string pax_name = slash == std::string_view::npos
                               ? "PaxHeaders.0/" + std::string(full)
                               : std::string(full.substr(0, slash)) + "/PaxHeaders.0/" +
                                     std::string(full.substr(slash + 1));
    block x;
    x.text(0, kNameSize, toASCII(pax_name));
    x.octal(100, 8, 0);
    x.octal(108, 8, 0);
    x.octal(116, 8, 0);
    x.octal(124, 12, static_cast<int64_t>(data.size()));
    x.octal(136, 12, 0);
    x.text(156, 1, "x");
    x.octal(329, 8, 0);
    x.octal(337, 8, 0);
    Status st = s.put(x.seal());
    if (st) st = s.putBlocks(data);
    if (!st) return st;
  }
  Status st = s.put(b.seal());
  if (!st) return st;
  s.entry_name = header.name;
  s.remaining = header.size;
  s.padding =
      static_cast<std::size_t>((kBlock - static_cast<uint64_t>(header.size) % kBlock) % kBlock);
  s.in_entry = true;
  return {};
}

Status tarWriter::writeData(std::string_view bytes) {
  state& s = *state_;
  if (s.cut_off) return fail(*s.cut_off);
  if (!s.in_entry) return fail(Error{"tar: write outside an entry", {}});
  bool too_long = static_cast<uint64_t>(bytes.size()) > static_cast<uint64_t>(s.remaining);
  if (too_long) bytes = bytes.substr(0, static_cast<std::size_t>(s.remaining));
  if (!bytes.empty()) {
    Status st = s.put(bytes);
    if (!st) return st;
    s.remaining -= static_cast<int64_t>(bytes.size());
  }
  if (too_long) {
    return fail(Error{"tar: entry " + s.entry_name + " is longer than its header says", {}});
  }
  return {};
}

Status tarWriter::finishEntry() {
  state& s = *state_;
  if (s.cut_off) return fail(*s.cut_off);
  if (!s.in_entry) return {};
  s.in_entry = false;
  if (s.remaining > 0) {
    // No padding and, from here on, no end-of-archive marker: a reader sees the
    // archive damaged instead of a zero-filled file passed off as whole.
    s.cut_off = Error{
        "tar: entry " + s.entry_name + " is short by " + std::to_string(s.remaining) + " bytes",
        {}};
    return fail(*s.cut_off);
  }
  return s.put(std::string_view(kZeros).substr(0, s.padding));
}

Status tarWriter::close() {
  state& s = *state_;
  if (s.cut_off) return fail(*s.cut_off);
  if (s.closed) return {};
  Status st = finishEntry();
  if (!st) return st;
  s.closed = true;
  return s.put(kZeros);
}

}  // namespace bugdrop::tar
