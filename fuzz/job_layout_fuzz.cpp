// The per-input job's look at an in-memory file: the end-of-central-directory search and
// its checks, the old signing block probe, parsing and stale removal; then, as in check
// mode, the offset order of the kept entries and the EOCD copies.
#include "align.h"
#include "byte_reader.h"
#include "fuzz_util.h"
#include "job.h"
#include "zip.h"

using namespace brelvantix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView input = fuzz::view(data, size);
  Result<LocatedArchive> located = locate_archive(input);
  if (!located.ok()) return 0;
  LocatedArchive& a = located.value();
  const ApkLayout& layout = a.layout;
  FUZZ_CHECK(layout.file_len == size);
  FUZZ_CHECK(layout.cd_offset + layout.cd_size == layout.eocd_offset);
  FUZZ_CHECK(layout.eocd_offset + kEocdSize <= size);
  FUZZ_CHECK(a.eocd.size() == size - layout.eocd_offset);
  FUZZ_CHECK(layout.entries_end <= layout.cd_offset);
  if (a.old_block.present) {
    FUZZ_CHECK(a.old_block.offset + a.old_block.size == layout.cd_offset);
    FUZZ_CHECK(a.old_block.offset == layout.entries_end);
  }
  ByteView cd = a.central_directory.bytes;
  FUZZ_CHECK(cd.size() <= layout.cd_size);
  uint64_t previous_end = 0;
  for (const CentralDirectoryEntry& e : a.entries) {
    FUZZ_CHECK(e.record_start == previous_end);
    FUZZ_CHECK(e.name_start <= e.name_end && e.name_end <= e.record_end);
    FUZZ_CHECK(e.record_end <= cd.size());
    FUZZ_CHECK(ByteReader(cd.subspan(e.record_start)).u32le() == kCentralDirectorySignature);
    previous_end = e.record_end;
  }
  FUZZ_CHECK(previous_end == cd.size() || a.removed_names.empty());

  Result<std::vector<size_t>> order =
      order_entries_by_offset(a.entries, a.entries.size(), layout.entries_end);
  if (order.ok()) FUZZ_CHECK(order.value().size() == a.entries.size());
  EocdCopies copies = make_eocd_copies(layout.entries_end, cd.size(), a.eocd, a.entries.size());
  FUZZ_CHECK(copies.eocd.size() == a.eocd.size());
  FUZZ_CHECK(copies.digest_eocd.size() == a.eocd.size());
  FUZZ_CHECK((layout.entries_end + copies.pad) % 4096 == 0);
  return 0;
}
