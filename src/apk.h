// One APK on its way through signing: the options every job reads, the input as the job
// opened and located it, and what the job hands the pipeline.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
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

// What the job finds in the input's bytes before signing: the end-of-central-directory
// record located and checked, an old signing block probed, the central directory parsed
// and cleaned of stale entries. Views (a borrowed central directory) point into the bytes.
struct LocatedArchive {
  Bytes eocd;  // as found, comment included
  ApkLayout layout;
  OldSigningBlock old_block;
  std::vector<CentralDirectoryEntry> entries;  // the kept ones, offsets into central_directory
  CurrentCentralDirectory central_directory;
  std::vector<std::string> removed_names;
};

// One input as its job opened it; the job owns it for as long as the pipeline runs.
struct ApkInput {
  std::string path;  // as typed
  // The planned output as typed; absent: signed in place.
  std::optional<std::string> output_path;
  // Where the signed APK goes: the entry the plan found for the output, or in place the
  // one the job found the input at (the file a link leads to, when it is one).
  DirEntry destination;
  // With an output planned: the file the plan found at `destination` (absent: none), the
  // only one the output may replace.
  std::optional<FileId> planned_file;
  // With an output planned over a file that another job signs in place, under another of
  // its names: the turn (the plan's FileTurns::signing) taken while the output is put in
  // place, which that job holds while it signs; null otherwise, or when the job holds it
  // already.
  std::mutex* shared_file = nullptr;
  // Signed in place while other jobs read the file: the turn (FileTurns::reading) taken
  // while its tail is written into it, which those jobs hold while they read; else null.
  std::mutex* tail_turn = nullptr;
  Fd file;  // an in-place write closes it, and checks the close
  MappedInput mapped;
  // Located in every mode, `archive.entries` included; the pipeline drops the entries when
  // it starts unless in Check mode, the only one whose alignment checks read them.
  LocatedArchive archive;
  // In Check mode the header scan over `archive.entries` in offset order, which the
  // pipeline takes over (a quick check that calls for a rewrite then drops it); otherwise
  // empty.
  HeaderScan header_scan;
  // Set once the job began to change the input itself (its tail written in place, or a
  // rewrite about to be exchanged with it; either renews its change time): a failure
  // after that is not the sign of an input that changed under us.
  bool changed_in_place = false;
};

// What the pipeline of one APK is given: the run's options and shared state, and the
// input its job opened.
struct ApkContext {
  const JobOptions& options;
  ApkInput& input;
  KeyCell& key_cell;
  const ThreadsPerApk& threads;
  // Whether a file is one of the run's inputs, which a temporary file never replaces.
  const std::function<bool(FileId)>& is_run_input;
  PhaseTimer& phase_timer;
};

}  // namespace brelvantix
