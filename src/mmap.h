// The input file's bytes: a read-only shared mapping, or a heap copy when mapping fails.
#pragma once

#include <cstdint>
#include <vector>

#include "bytes.h"
#include "io.h"
#include "result.h"

namespace brelvantix {

class MappedInput {
 public:
  MappedInput() = default;
  MappedInput(MappedInput&& other) noexcept;
  MappedInput& operator=(MappedInput&& other) noexcept;
  MappedInput(const MappedInput&) = delete;
  MappedInput& operator=(const MappedInput&) = delete;
  ~MappedInput();

  // The file from offset 0 to its length when opened.
  ByteView bytes() const { return bytes_; }
  bool is_mapped() const { return mapping_ != nullptr; }
  // A read hit a page the file no longer backs (it was truncated under us) and saw zeros
  // in its place. Never true for a heap copy.
  bool damaged() const;
  // The length the file had when it was opened.
  uint64_t length() const { return bytes_.size(); }
  // Which file it was, how long and when last written, when it was opened.
  const FileStamp& stamp() const { return stamp_; }

 private:
  friend Result<MappedInput> open_mapped_input(int fd);
  friend Result<MappedInput> read_input_to_heap(int fd, const FileStamp& stamp);
  void* mapping_ = nullptr;
  size_t mapping_len_ = 0;
  int slot_ = -1;  // this mapping's entry among the live mappings the SIGBUS handler knows
  std::vector<uint8_t> heap_;
  ByteView bytes_;
  FileStamp stamp_;
};

// Unblocks SIGBUS in the calling thread, and so in every thread it starts afterwards. A
// SIGBUS raised by a read of a mapped input that was cut short must reach the handler
// that turns it into "input changed": blocked (a parent may leave it so, as `env
// --block-signal=BUS` does), the kernel ends the process by it instead, leaving the
// temporary output behind. Call at start-up, before any other thread exists.
void unblock_mapping_faults();

// Maps the open file read-only; falls back to reading it into memory.
Result<MappedInput> open_mapped_input(int fd);

// Whether the file behind `input` still is what it was when opened: not damaged, and
// the same file with the same length and modification time (one statx). A change
// within the file system's timestamp granularity of the open goes unseen. With
// `change_time`, its change time must be the same too, which a writer cannot set back,
// but which a new name, a name removed or new permissions move as well: only a file that
// is itself the output (signed in place) is held to it.
bool input_unchanged(const MappedInput& input, int fd, bool change_time);

// The heap path on its own (the fallback of open_mapped_input): stamp.size bytes.
Result<MappedInput> read_input_to_heap(int fd, const FileStamp& stamp);

// Tells the kernel the whole pages (of the system's page size) inside `range` are no
// longer needed. A range outside the input's bytes is a bug and ends the process.
void release_chunk_pages(const MappedInput& input, ByteView range);

// Addresses [begin, end); empty (both 0) when no whole page fits.
struct PageSpan {
  uintptr_t begin = 0;
  uintptr_t end = 0;
};

// The whole pages of `page_size` bytes (a power of two) inside [first, first + len): what
// release_chunk_pages gives back of a range, with the system's page size.
PageSpan whole_pages_within(uintptr_t first, size_t len, uintptr_t page_size);

}  // namespace brelvantix
