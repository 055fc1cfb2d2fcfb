// The alignment checks and the rewrite plan on an in-memory archive, reached the way a
// check-mode job reaches them: the records located, the quick check, the header scan
// over 1 MiB chunks of the entries section, the full check, then the plan of the
// realigning rewrite and the rebuilt central directory. The first byte picks the page
// size of .so entries; the rest is the archive.
#include <algorithm>
#include <array>

#include "align.h"
#include "digest.h"
#include "fuzz_util.h"
#include "job.h"
#include "zip.h"

using namespace brelvantix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr std::array<uint32_t, 4> kPageSizes = {0, 4096, 16384, 65536};
  const uint32_t page_size = kPageSizes[data[0] % kPageSizes.size()];
  ByteView input = fuzz::view(data + 1, size - 1);
  Result<LocatedArchive> located = locate_archive(input);
  if (!located.ok()) return 0;
  LocatedArchive& a = located.value();
  const uint64_t entries_end = a.layout.entries_end;
  ByteView cd = a.central_directory.bytes;

  (void)quick_alignment_check(a.entries, cd, input, entries_end, page_size);
  for (const CentralDirectoryEntry& e : a.entries) {
    (void)required_alignment(e.method, cd.subspan(e.name_start, e.name_end - e.name_start),
                             page_size);
  }

  Result<std::vector<size_t>> order =
      order_entries_by_offset(a.entries, a.entries.size(), entries_end);
  if (order.ok()) {
    HeaderScan scan = make_header_scan(a.entries, order.value());
    for (uint64_t offset = 0; offset < entries_end; offset += kChunkSize) {
      uint64_t len = std::min<uint64_t>(kChunkSize, entries_end - offset);
      scan_chunk_headers(scan, offset, input.subspan(offset, len));
    }
    Result<std::vector<MisalignedEntry>> misaligned =
        full_alignment_check(scan, a.entries, cd, input, entries_end, page_size);
    if (misaligned.ok()) {
      for (const MisalignedEntry& m : misaligned.value()) {
        FUZZ_CHECK(m.alignment != 0 && m.data_offset % m.alignment != 0);
      }
    }
  }

  // The rewrite plans from the central directory as found, stale records included.
  ByteView input_cd = input.subspan(a.layout.cd_offset, a.layout.cd_size);
  Result<CentralDirectory> directory = parse_central_directory(input_cd);
  FUZZ_CHECK(directory.ok());
  Result<std::vector<size_t>> all_order = order_entries_by_offset(
      directory.value().entries, directory.value().entries.size(), entries_end);
  if (!all_order.ok()) return 0;
  Fd file = fuzz::memory_file(input);
  LocalHeaderWindow window(file.get(), entries_end);
  Result<RewritePlan> plan = plan_rewrite(directory.value(), input_cd, all_order.value(), window,
                                          file.get(), entries_end, page_size);
  if (!plan.ok()) return 0;
  const RewritePlan& p = plan.value();
  // The items tile the new entries section, and every item reads inside the old one.
  uint64_t out = 0;
  for (const RewritePlanItem& item : p.items) {
    FUZZ_CHECK(item.output_offset == out);
    FUZZ_CHECK(item.input_offset <= entries_end && item.length <= entries_end - item.input_offset);
    out = item.output_end();
  }
  FUZZ_CHECK(out == p.entries_end);
  RebuiltDirectory rebuilt =
      rebuild_central_directory(directory.value().entries, input_cd, p.items);
  Result<CentralDirectory> reparsed = parse_central_directory(rebuilt.central_directory);
  FUZZ_CHECK(reparsed.ok());
  FUZZ_CHECK(reparsed.value().entries.size() == rebuilt.entry_count);
  return 0;
}
