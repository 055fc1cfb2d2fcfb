// parse_central_directory on arbitrary bytes: every entry it returns must lie inside them.
#include "align.h"
#include "fuzz_util.h"
#include "zip.h"

using namespace brelvantix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView cd = fuzz::view(data, size);
  Result<CentralDirectory> parsed = parse_central_directory(cd);
  if (!parsed.ok()) return 0;
  const CentralDirectory& directory = parsed.value();
  FUZZ_CHECK(directory.entries.size() == directory.classes.size());
  uint64_t previous_end = 0;
  for (const CentralDirectoryEntry& e : directory.entries) {
    FUZZ_CHECK(e.record_start == previous_end);
    FUZZ_CHECK(e.record_start + kCentralRecordSize <= e.record_end);
    FUZZ_CHECK(e.name_start <= e.name_end && e.name_end <= e.record_end);
    FUZZ_CHECK(e.record_end <= cd.size());
    previous_end = e.record_end;
    (void)entry_name_text(cd, e);
  }
  return 0;
}
