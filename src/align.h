// Alignment of stored entries: the rule, the quick and full checks, and the
// realigning rewrite of the entries section with its writer and producer threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "channel.h"
#include "digest.h"
#include "io.h"
#include "threads.h"
#include "utf8.h"
#include "zip.h"

namespace brelvantix {

// ---- The rule and the checks ----

inline constexpr size_t kAlignmentQuickCount = 16;
inline constexpr uint16_t kAlignmentExtraId = 0xD935;

// The alignment an entry's data offset must be a multiple of; none for compressed
// entries and directory entries.
std::optional<uint32_t> required_alignment(uint16_t method, ByteView name, uint32_t lib_page_size);

// The entry's name bytes from the central directory as text, invalid UTF-8 replaced by U+FFFD.
std::string entry_name_text(ByteView central_directory, const CentralDirectoryEntry& entry);

// Indices of the first `count` entries by ascending local-header offset (stable).
// Fails when a header lies outside the entries section or two entries share an offset.
Result<std::vector<size_t>> order_entries_by_offset(std::span<const CentralDirectoryEntry> entries,
                                                    size_t count, uint64_t entries_end);

// Looks at the first 16 stored, non-directory entries in central-directory order;
// true as soon as one is misaligned.
Result<bool> quick_alignment_check(std::span<const CentralDirectoryEntry> entries,
                                   ByteView central_directory, ByteView input, uint64_t entries_end,
                                   uint32_t lib_page_size);

// One local header found whole inside a digest chunk.
struct SeenHeader {
  size_t entry = 0;
  uint16_t name_len = 0;
  uint16_t extra_len = 0;
};

// What the digest pass collects for the full check. The three changing lists each have
// their own mutex. Moving is allowed only while no hook can run.
struct HeaderScan {
  std::optional<std::vector<uint64_t>> lfh_offsets;  // ascending; present in check mode only
  std::vector<size_t> lfh_entries;                   // entry index per position of lfh_offsets
  std::mutex seen_mutex;
  std::vector<SeenHeader> seen;
  std::mutex straddling_mutex;
  std::vector<size_t> straddling;  // entries whose fixed header crosses a chunk end
  std::mutex scan_error_mutex;
  std::optional<std::string> scan_error;  // the last error a hook found

  HeaderScan() = default;
  HeaderScan(HeaderScan&& other) noexcept;
  HeaderScan& operator=(HeaderScan&& other) noexcept;
};

// A scan over `order` (from order_entries_by_offset), ready for the digest pass.
HeaderScan make_header_scan(std::span<const CentralDirectoryEntry> entries,
                            std::vector<size_t> order);

// The on_chunk hook: records the local headers that begin inside the chunk at file
// offset `offset`. Safe to call from several threads at once.
void scan_chunk_headers(HeaderScan& scan, uint64_t offset, ByteView chunk);

struct MisalignedEntry {
  std::string name;
  uint64_t data_offset = 0;
  uint32_t alignment = 0;
};

// After the digest pass: every entry's header must have been seen, none may overrun the
// next entry; returns the misaligned stored entries in file order.
Result<std::vector<MisalignedEntry>> full_alignment_check(
    HeaderScan& scan, std::span<const CentralDirectoryEntry> entries, ByteView central_directory,
    ByteView input, uint64_t entries_end, uint32_t lib_page_size);

// ---- Buffered reading of local headers ----

inline constexpr uint64_t kWindowSize = 262144;

// Input bytes [start, start + len) in buffer[0, len); never past `limit`.
struct LocalHeaderWindow {
  LocalHeaderWindow(int input_fd, uint64_t entries_end)
      : buffer(kWindowSize, 0), spare(kWindowSize, 0), input(input_fd), limit(entries_end) {}
  Bytes buffer;
  Bytes spare;  // where a move reads, swapped with `buffer` once the read succeeded
  int input;
  uint64_t limit;
  uint64_t start = 0;
  uint64_t len = 0;
};

// The position in window.buffer of the byte at `offset`, with `length` valid bytes from
// there; reads the file only when the window does not hold them. A failure leaves the
// window as it was. A position it gave stays valid until the next call.
Result<size_t> fetch_local_header(LocalHeaderWindow& window, uint64_t offset, uint64_t length);

// ---- The realigning rewrite ----

inline constexpr size_t kMaxRewriteProducers = 6;
inline constexpr size_t kWriteBufferSize = 1 << 20;
inline constexpr size_t kStagingSize = 2 << 20;

enum class PlanItemKind : uint8_t { Raw = 0, Entry = 1 };

struct RewritePlanItem {
  PlanItemKind kind = PlanItemKind::Raw;
  uint64_t entry = 0;
  Bytes header;  // the new local header (Entry only)
  uint64_t input_offset = 0;
  uint64_t length = 0;
  uint64_t output_offset = 0;

  uint64_t output_end() const { return output_offset + header.size() + length; }
};

struct RewritePlan {
  std::vector<RewritePlanItem> items;  // tile [0, entries_end) in output order
  uint64_t entries_end = 0;            // the new end of the entries
  uint64_t dropped = 0;
};

// Plans the new entries section: `order` is the offset order of `entries`.
Result<RewritePlan> plan_rewrite(const CentralDirectory& directory, ByteView central_directory,
                                 std::span<const size_t> order, LocalHeaderWindow& window,
                                 int input_fd, uint64_t entries_end, uint32_t lib_page_size);

// The new extra field of a stored entry whose header goes to output offset `out`:
// the old records (alignment records, empty id-0 records and a truncated tail left out)
// and an alignment record padding the data to `alignment`, or to the first old alignment
// record's value when that is a larger multiple of `alignment`. The data offset is a
// multiple of `alignment` in every case.
Bytes build_aligned_extra(ByteView old_extra, uint32_t alignment, uint64_t out, uint16_t name_len);

struct RebuiltDirectory {
  Bytes central_directory;
  uint64_t entry_count = 0;
};

// The kept records in their old order, local-header offsets set to the planned ones.
RebuiltDirectory rebuild_central_directory(std::span<const CentralDirectoryEntry> entries,
                                           ByteView central_directory,
                                           std::span<const RewritePlanItem> items);

// Producers for a digest thread count and a chunk count.
size_t rewrite_producer_count(size_t threads, uint64_t chunk_count);

// ---- Writer and producers ----

struct WriteJob {
  Sender<Bytes> reply;  // the buffer goes back on it
  Bytes buffer;         // kWriteBufferSize bytes; the chunk at its start
  uint64_t offset = 0;
  uint64_t len = 0;
};

struct RewriteStats {
  std::atomic<uint64_t> read_ns{0};
  std::atomic<uint64_t> assemble_ns{0};
  std::atomic<uint64_t> writer_ns{0};
  std::atomic<uint64_t> buffer_wait_ns{0};
  std::atomic<uint64_t> hash_ns{0};
  std::atomic<uint64_t> direct_reads{0};
  uint64_t producers = 0;
};

std::string format_rewrite_stats(const RewriteStats& stats);

struct RewriteWork {
  WorkCounter chunks;  // 1 MiB output chunks of the entries and the pad
  std::span<const RewritePlanItem> items;
  uint64_t entries_end = 0;
  uint64_t padded_end = 0;
  RewriteStats& stats;
  int input = -1;
  DigestAlgorithm digest_algorithm = kSha256;
};

// Writes every job it receives until all senders are gone; after the first failed write
// it writes no more but still returns every buffer. Gives the first error.
Status run_rewrite_writer(Receiver<WriteJob> jobs, RewriteStats& stats, int output_fd);

// Claims chunks until none are left: assembles, digests and hands each to the writer.
Result<std::vector<ChunkDigest>> run_rewrite_producer(Sender<WriteJob> jobs, RewriteWork& work);

// Where the rewrite learns the digest algorithm of its chunk digests: a call that waits
// for the signing key and gives its algorithm, or the message ("no key") when loading
// failed. It returns in either case, so the rewrite is never left waiting for ever.
using DigestAlgorithmSource = std::function<Result<DigestAlgorithm>()>;

struct RewriteInput {
  DigestAlgorithmSource digest_algorithm;
  ByteView central_directory;  // as found in the input, stale records included
  int input_fd;                // read with positional reads only
  uint64_t entries_end;
  uint32_t lib_page_size;  // 0 = no .so page alignment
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
  DigestAlgorithm digest_algorithm = kSha256;  // what the chunk digests were made with
};

// Writes the realigned entries into `output_fd` (open read-write, empty).
Result<RewriteOutcome> rewrite_entries(const RewriteInput& input, int output_fd);

}  // namespace brelvantix
