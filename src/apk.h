// One APK on its way through signing: the options every job reads and the context
// the job hands the pipeline.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "align.h"
#include "bytes.h"
#include "digest.h"
#include "io.h"
#include "keystore.h"
#include "mmap.h"
#include "phase_timer.h"
#include "zip.h"

namespace brelvantix {

enum class ZipalignMode : uint8_t { Off, Check, Always };

// What every job reads about how to sign.
struct JobOptions {
  uint32_t lib_page_size = 16384;  // bytes; 0 = no .so page alignment
  ZipalignMode zipalign = ZipalignMode::Check;
  bool v2 = true;
  bool v3 = true;
  bool timing = false;
};

// The central directory to write: the input's own bytes (borrowed from the mapping)
// until an entry is removed or the entries are rewritten, then an owned buffer.
struct CurrentCentralDirectory {
  ByteView bytes;
  Bytes owned;

  bool borrowed() const { return bytes.data() != owned.data() || bytes.size() != owned.size(); }
  void own(Bytes replacement) {
    owned = std::move(replacement);
    bytes = owned;
  }
};

// Everything sign_apk needs for one APK; lives in run_job for the call.
struct ApkContext {
  HeaderScan header_scan;  // lfh_offsets present in Check mode only
  const bool& v2;
  const bool& v3;
  const bool& timing;
  const ZipalignMode& zipalign;
  // The planned output, or the input as typed when signing in place (the target of a
  // symbolic link given as the input).
  std::string dest_path;
  const RewriteInput& rewrite_input;
  const ApkLayout& layout;
  const OldSigningBlock& old_block;
  const Bytes& eocd;  // as found in the input, comment included
  CurrentCentralDirectory& central_directory;
  uint64_t& entry_count;
  uint64_t& entries_end;
  PhaseTimer& phase_timer;
  const std::optional<std::vector<CentralDirectoryEntry>>& entries;  // Check mode only
  ByteView input_bytes;
  const uint32_t& lib_page_size;
  const std::optional<std::string>& output_path;  // absent: sign in place
  Fd& input_file;  // closed (and the close checked) after an in-place write
  const MappedInput& mapped_input;
  KeyCell& key_cell;
  const ThreadsPerApk& threads;
  const std::string& input_path;  // as typed
  const std::vector<std::string>& removed_names;
  // Whether a file is one of the run's inputs, which a temporary file never replaces.
  const std::function<bool(FileId)>& is_run_input;
  // Set once an in-place write touched the input: a failure after that is not the sign
  // of an input that changed under us.
  bool input_written = false;
};

}  // namespace brelvantix
