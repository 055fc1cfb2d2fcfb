// The DER reader: a walk over every element, into constructed ones, with
// read_der_header, expect_der_tag and skip_der_element agreeing with each other, and
// DerCursor agreeing with them over every run of elements the walk meets.
#include "der.h"
#include "fuzz_util.h"
#include "key_material.h"
#include "keystore.h"
#include "password.h"
#include "pem.h"

using namespace brelvantix;

namespace {

// The cursor reads the elements the positional reader finds, and its framing check
// passes exactly when every element of the run can be read.
void read_in_order(ByteView run) {
  DerCursor c(run);
  const bool framed = c.check_framing().ok();
  size_t pos = 0;
  while (!c.at_end()) {
    Result<DerElement> element = c.next();
    Result<size_t> skipped = skip_der_element(run, pos);
    FUZZ_CHECK(element.ok() == skipped.ok());
    if (!element.ok()) {
      FUZZ_CHECK(!framed);
      return;
    }
    FUZZ_CHECK(element.value().encoded.data() == run.data() + pos);
    FUZZ_CHECK(element.value().encoded.size() == skipped.value() - pos);
    pos = skipped.value();
  }
  FUZZ_CHECK(framed);
}

void walk(ByteView bytes, size_t pos, size_t end, int depth) {
  while (pos < end) {
    Result<DerHeader> header = read_der_header(bytes.first(end), pos);
    Result<size_t> skipped = skip_der_element(bytes.first(end), pos);
    FUZZ_CHECK(header.ok() == skipped.ok());
    if (!header.ok()) return;
    const DerHeader& h = header.value();
    FUZZ_CHECK(h.content_start > pos && h.content_start <= end);
    FUZZ_CHECK(h.end() <= end && h.end() == skipped.value());
    Result<DerHeader> expected = expect_der_tag(bytes.first(end), pos, h.tag);
    FUZZ_CHECK(expected.ok() && expected.value().end() == h.end());
    Result<DerHeader> other = expect_der_tag(bytes.first(end), pos, h.tag ^ 0x01);
    FUZZ_CHECK(!other.ok());
    (void)h.content(bytes);
    if ((h.tag & 0x20) != 0 && depth < 64) {
      read_in_order(h.content(bytes));
      walk(bytes, h.content_start, h.end(), depth + 1);
    }
    pos = h.end();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView bytes = fuzz::view(data, size);
  read_in_order(bytes);
  walk(bytes, 0, size, 0);
  // Reads that start anywhere, also past the end.
  for (size_t pos = 0; pos <= size + 1 && pos < 64; ++pos) {
    (void)read_der_header(bytes, pos);
    (void)skip_der_element(bytes, pos);
  }
  return 0;
}
