// The whole realigning rewrite (plan, producers, writer) of an in-memory archive into an
// in-memory file: the written length must be the planned one, and every stored entry the
// new central directory keeps must have its data, after the header as written, on the
// alignment it needs, whatever alignment records the input carried. The first byte picks
// the page size of .so entries; the rest is the archive.
#include <sys/stat.h>

#include <array>
#include <optional>

#include "align.h"
#include "fuzz_util.h"
#include "job.h"

using namespace brelvantix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr std::array<uint32_t, 4> kPageSizes = {0, 4096, 16384, 65536};
  static const ThreadsPerApk threads = [] { return size_t{2}; };
  const uint32_t page_size = kPageSizes[data[0] % kPageSizes.size()];
  ByteView input = fuzz::view(data + 1, size - 1);
  Result<LocatedArchive> located = locate_archive(input);
  if (!located.ok()) return 0;
  const ApkLayout& layout = located.value().layout;
  Fd in = fuzz::memory_file(input);
  Fd out(::memfd_create("fuzz-out", MFD_CLOEXEC));
  FUZZ_CHECK(out.valid());
  // The rewrite needs only a digest algorithm, not a key.
  RewriteInput rewrite_input{[] { return Result<DigestAlgorithm>(kSha256); },
                             input.subspan(layout.cd_offset, layout.cd_size),
                             in.get(),
                             layout.entries_end,
                             page_size,
                             threads};
  Result<RewriteOutcome> outcome = rewrite_entries(rewrite_input, out.get());
  if (!outcome.ok()) return 0;
  struct stat st {};
  FUZZ_CHECK(::fstat(out.get(), &st) == 0);
  FUZZ_CHECK(static_cast<uint64_t>(st.st_size) == outcome.value().entries_end);
  FUZZ_CHECK((outcome.value().entries_end + outcome.value().pad) % 4096 == 0);
  const Bytes& central_directory = outcome.value().central_directory;
  Result<CentralDirectory> reparsed = parse_central_directory(central_directory);
  FUZZ_CHECK(reparsed.ok());
  Bytes written(outcome.value().entries_end);
  FUZZ_CHECK(pread_exact(out.get(), written, 0).ok());
  for (const CentralDirectoryEntry& entry : reparsed.value().entries) {
    const ByteView name =
        ByteView(central_directory).subspan(entry.name_start, entry.name_end - entry.name_start);
    const std::optional<uint32_t> alignment = required_alignment(entry.method, name, page_size);
    if (!alignment) continue;
    Result<uint32_t> lengths = read_local_header(written, entry.local_header_offset);
    FUZZ_CHECK(lengths.ok());
    const uint64_t data_offset = entry.local_header_offset + kLocalHeaderSize +
                                 (lengths.value() & 0xffff) + (lengths.value() >> 16);
    FUZZ_CHECK(data_offset % *alignment == 0);
  }
  return 0;
}
