#include "platform/core/io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bugdrop::io {
namespace {

// Yields its bytes in steps of at most step, then fails with error when one is set.
class failingReader final : public reader {
 public:
  failingReader(std::string_view bytes, std::size_t step, std::string error)
      : inner_(bytes, step), error_(std::move(error)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    auto n = inner_.read(buffer);
    if (n && *n == 0 && !error_.empty()) return fail(error_);
    return n;
  }

 private:
  stringReader inner_;
  std::string error_;
};

// Keeps what it is given and the size of each write; refuses writes past a total.
class cappedWriter final : public writer {
 public:
  explicit cappedWriter(std::size_t cap) : cap_(cap) {}
  Status write(std::string_view bytes) override {
    if (out.size() + bytes.size() > cap_) return fail("write x: no space left on device");
    out.append(bytes);
    sizes.push_back(bytes.size());
    return {};
  }
  std::string out;
  std::vector<std::size_t> sizes;

 private:
  std::size_t cap_;
};

TEST(copy, CountsWhatReachedTheWriterAndNamesTheSideThatFailed) {
  std::string data;
  for (int i = 0; data.size() < 100000; ++i) data += std::to_string(i) + ',';
  struct Case {
    std::string name;
    std::size_t input, step, block, cap;
    std::string read_error;
    std::size_t want_copied;
    std::string want_error;
  } cases[] = {
      {"whole", data.size(), SIZE_MAX, 4096, SIZE_MAX, "", data.size(), ""},
      {"trickling", data.size(), 7, 4096, SIZE_MAX, "", data.size(), ""},
      {"empty", 0, SIZE_MAX, 4096, SIZE_MAX, "", 0, ""},
      {"read fails", 10000, 1000, 4096, SIZE_MAX, "unexpected EOF", 10000, "unexpected EOF"},
      // The block that does not fit is not counted: copied says what the writer took.
      {"write fails", data.size(), SIZE_MAX, 4096, 10000, "", 8192,
       "write x: no space left on device"},
  };
  for (const auto& c : cases) {
    failingReader in(std::string_view(data).substr(0, c.input), c.step, c.read_error);
    cappedWriter out(c.cap);
    copyResult r = copy(out, in, c.block);
    EXPECT_EQ(r.copied, c.want_copied) << c.name;
    EXPECT_EQ(out.out, data.substr(0, c.want_copied)) << c.name;
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.status) << c.name << ": " << r.status.error().text;
    } else {
      ASSERT_FALSE(r.status) << c.name;
      EXPECT_EQ(r.status.error().text, c.want_error) << c.name;
    }
    for (std::size_t size : out.sizes) EXPECT_LE(size, c.block) << c.name;
  }
}

}  // namespace
}  // namespace bugdrop::io
