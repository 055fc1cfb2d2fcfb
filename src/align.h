// Alignment of stored entries: the rule, the quick and full checks, and the
// realigning rewrite of the entries section with its writer and producer threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "digest.h"
#include "keys.h"
#include "zip.h"

namespace brelvantix {

struct RewriteInput {
  KeyCell& key_cell;
  ByteView central_directory;  // as found in the input, stale records included
  int input_fd;                // read with positional reads only
  uint64_t entries_end;
  uint32_t lib_page_size;      // 0 = no .so page alignment
  const ThreadsPerApk& threads;
};

struct RewriteOutcome {
  Bytes central_directory;  // kept records, local-header offsets updated
  Bytes entry_digests;      // chunk_count chunk digests of the new entries plus pad
  std::string stats_line;
  uint64_t entries_end = 0;
  uint64_t entry_count = 0;
  uint64_t dropped = 0;
  uint64_t pad = 0;
  uint64_t chunk_count = 0;
  const KeyMaterial* key = nullptr;
};

// Writes the realigned entries into `output_fd` (open read-write, empty).
Result<RewriteOutcome> rewrite_entries(const RewriteInput& input, int output_fd);

}  // namespace brelvantix
