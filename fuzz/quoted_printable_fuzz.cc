// The quoted-printable decoder on arbitrary bodies: reading in one large block and in
// blocks of one to seven bytes gives the same bytes or the same error, and decoding
// never makes the text longer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/core/io.h"
#include "platform/quotedprintable/quoted_printable.h"

using namespace bugdrop;

namespace {

std::string decode(std::string_view body, std::size_t step) {
  io::stringReader in(body, step);
  quotedprintable::qpReader qp(in);
  auto all = io::readAll(qp);
  return all ? "ok:" + *all : "error:" + all.error().text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the small step; the rest is the body.
  std::size_t step = data[0] % 7 + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string whole = decode(body, SIZE_MAX);
  if (decode(body, step) != whole) std::abort();
  if (whole.starts_with("ok:") && whole.size() - 3 > body.size()) std::abort();
  return 0;
}
