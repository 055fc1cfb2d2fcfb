#include "digest.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "sha256.h"
#include "threads.h"
#include "zip.h"

namespace brelvantix {
namespace {

constexpr uint64_t kBytesPerThread = 512 * 1024;

uint64_t chunk_count(uint64_t len) { return (len + kChunkSize - 1) / kChunkSize; }

struct DigestSection {
  bool hooked = false;
  uint64_t base = 0;  // file offset of the first byte, for on_chunk
  ByteView head;      // the section's own bytes
  ByteView tail;      // bytes that follow head inside the section (the entries' pad)
};

struct DigestWork {
  WorkCounter chunks;  // global chunk indices, all three sections
  std::array<uint64_t, 3> section_chunks{};
  std::array<DigestSection, 3> sections;
  const ChunkHooks* hooks = nullptr;
  DigestAlgorithm algorithm = kSha256;
  bool use_own_sha256 = false;
  size_t threads = 1;
};

// One claimed chunk: where it lies and which bytes it covers.
struct ChunkPlace {
  const DigestSection* section;
  uint64_t number;  // within its section
  ByteView head_part;
  ByteView tail_part;
};

ChunkPlace locate(const DigestWork& work, uint64_t index) {
  size_t s = 0;
  while (index >= work.section_chunks[s]) {
    index -= work.section_chunks[s];
    ++s;
    CHECK(s < work.sections.size());
  }
  const DigestSection& section = work.sections[s];
  const uint64_t head_len = section.head.size();
  const uint64_t start = index * kChunkSize;
  const uint64_t end = std::min(start + kChunkSize, head_len + section.tail.size());
  ChunkPlace place{&section, index, {}, {}};
  if (start < head_len)
    place.head_part = section.head.subspan(start, std::min(end, head_len) - start);
  if (end > head_len) {
    const uint64_t tail_start = std::max(start, head_len) - head_len;
    place.tail_part = section.tail.subspan(tail_start, end - head_len - tail_start);
  }
  return place;
}

void call_on_chunk(const DigestWork& work, const ChunkPlace& place) {
  if (place.section->hooked && work.hooks->on_chunk)
    work.hooks->on_chunk(place.section->base + place.number * kChunkSize, place.head_part);
}

void call_on_hashed(const DigestWork& work, bool hooked, ByteView head_part) {
  if (hooked && work.hooks->on_hashed) work.hooks->on_hashed(head_part);
}

std::vector<ChunkDigest> hash_chunks_with_library(DigestWork& work) {
  std::vector<ChunkDigest> out;
  if (work.threads == 1) out.reserve(work.chunks.count());  // a lone thread digests them all
  while (const std::optional<uint64_t> k = work.chunks.claim()) {
    const ChunkPlace place = locate(work, *k);
    call_on_chunk(work, place);
    const ChunkPrefix prefix = chunk_prefix(place.head_part.size() + place.tail_part.size());
    DigestContext context(work.algorithm);
    context.update(prefix.data(), prefix.size());
    context.update(place.head_part);
    context.update(place.tail_part);
    ChunkDigest& result = out.emplace_back();
    result.index = *k;
    context.finish(result.digest.data());
    call_on_hashed(work, place.section->hooked, place.head_part);
  }
  return out;
}

// A chunk in flight on the own SHA-256 path.
struct PendingChunk {
  bool held = false;
  ByteView part;        // unfed rest of the part being fed: head part, then tail part
  ByteView tail;        // tail part still to come
  ByteView hook_range;  // head part when the section is hooked
  bool hooked = false;
  uint64_t index = 0;
  Sha256Context context;
};

// Moves up to `len` bytes of the slot's part into its block buffer, compressing it when full.
void buffer_bytes(PendingChunk& slot, size_t len) {
  Sha256Context& c = slot.context;
  const size_t take = std::min<size_t>(64 - c.buffered, len);
  if (take > 0) std::memcpy(c.buffer.data() + c.buffered, slot.part.data(), take);
  c.buffered += take;
  c.total += take;
  slot.part = slot.part.subspan(take);
  if (c.buffered == 64) {
    sha256_compress(c.state, c.buffer.data(), 1);
    c.buffered = 0;
  }
}

// Two chunks in flight per thread, so that their whole blocks go through the two-stream
// compression together; the bytes that do not fill a block go through the buffer.
std::vector<ChunkDigest> hash_chunks_with_own_sha256(DigestWork& work) {
  std::vector<ChunkDigest> out;
  if (work.threads == 1) out.reserve(work.chunks.count());  // a lone thread digests them all
  PendingChunk slots[2];
  size_t current = 0;
  bool pairing = true;
  for (;;) {
    PendingChunk& slot = slots[current];
    PendingChunk& other = slots[1 - current];
    // Near the end, a thread that already holds a chunk leaves the rest to idle threads.
    const bool claim = !slot.held && (!other.held || work.chunks.unclaimed() >= work.threads);
    if (claim) {
      if (const std::optional<uint64_t> k = work.chunks.claim()) {
        const ChunkPlace place = locate(work, *k);
        call_on_chunk(work, place);
        slot.held = true;
        slot.index = *k;
        slot.part = place.head_part;
        slot.tail = place.tail_part;
        slot.hooked = place.section->hooked;
        slot.hook_range = slot.hooked ? place.head_part : ByteView{};
        slot.context = Sha256Context{};
        const ChunkPrefix prefix = chunk_prefix(place.head_part.size() + place.tail_part.size());
        std::memcpy(slot.context.buffer.data(), prefix.data(), prefix.size());
        slot.context.buffered = prefix.size();
        slot.context.total = prefix.size();
      }
    }
    bool finished_one = false;
    while (slot.held) {
      if (slot.context.buffered > 0) {
        buffer_bytes(slot, slot.part.size());
      } else if (slot.part.size() > 63) {
        break;
      } else {
        buffer_bytes(slot, slot.part.size());
      }
      if (!slot.part.empty()) continue;
      if (!slot.tail.empty()) {
        slot.part = slot.tail;
        slot.tail = {};
        continue;
      }
      const Sha256Digest d = sha256_finish(slot.context);
      ChunkDigest& result = out.emplace_back();
      result.index = slot.index;
      std::copy(d.begin(), d.end(), result.digest.begin());
      slot.held = false;
      call_on_hashed(work, slot.hooked, slot.hook_range);
      finished_one = true;
    }
    if (finished_one) continue;  // the same slot takes the next chunk

    if (pairing) {
      pairing = false;
      current = 1;
      continue;
    }
    PendingChunk& a = slots[0];
    PendingChunk& b = slots[1];
    if (a.held && b.held) {
      const size_t blocks = std::min(a.part.size(), b.part.size()) / 64;
      sha256_compress_x2(a.context.state, b.context.state, a.part.data(), b.part.data(), blocks);
      a.part = a.part.subspan(blocks * 64);
      b.part = b.part.subspan(blocks * 64);
      a.context.total += blocks * 64;
      b.context.total += blocks * 64;
    } else if (a.held || b.held) {
      PendingChunk& only = a.held ? a : b;
      const size_t blocks = only.part.size() / 64;
      sha256_compress(only.context.state, only.part.data(), blocks);
      only.part = only.part.subspan(blocks * 64);
      only.context.total += blocks * 64;
    } else {
      return out;
    }
    pairing = true;
    current = 0;
  }
}

std::vector<ChunkDigest> hash_chunks(DigestWork& work) {
  return work.use_own_sha256 ? hash_chunks_with_own_sha256(work) : hash_chunks_with_library(work);
}

size_t choose_threads(uint64_t digested_bytes, uint64_t total_chunks,
                      const ThreadsPerApk& threads) {
  const uint64_t limit =
      std::min((digested_bytes + kBytesPerThread - 1) / kBytesPerThread, total_chunks);
  if (limit <= 1) return 1;
  const size_t asked = threads();
  if (asked == 0) return 1;
  return static_cast<size_t>(std::min<uint64_t>(asked, limit));
}

}  // namespace

ChunkPrefix chunk_prefix(uint64_t chunk_len) {
  ChunkPrefix prefix{0xa5};
  store_u32le(prefix.data() + 1, static_cast<uint32_t>(chunk_len));
  return prefix;
}

SectionChunkDigests section_chunk_digests(const DigestAlgorithm& algorithm, ByteView bytes) {
  SectionChunkDigests out;
  out.digests.reserve((bytes.size() / kChunkSize + 1) * algorithm.output_len);
  while (!bytes.empty()) {
    const size_t len = std::min<size_t>(bytes.size(), kChunkSize);
    const ChunkPrefix prefix = chunk_prefix(len);
    DigestContext context(algorithm);
    context.update(prefix.data(), prefix.size());
    context.update(bytes.first(len));
    const size_t at = out.digests.size();
    out.digests.resize(at + algorithm.output_len);
    context.finish(out.digests.data() + at);
    ++out.chunk_count;
    bytes = bytes.subspan(len);
  }
  return out;
}

Bytes top_level_digest(const DigestAlgorithm& algorithm, uint64_t chunk_count,
                       const std::vector<ByteView>& parts) {
  uint8_t prefix[5] = {0x5a};
  store_u32le(prefix + 1, static_cast<uint32_t>(chunk_count));
  DigestContext context(algorithm);
  context.update(prefix, sizeof prefix);
  for (ByteView part : parts) context.update(part);
  return context.finish();
}

ContentDigest compute_content_digest(ByteView input, uint64_t entries_end,
                                     ByteView central_directory, ByteView eocd,
                                     uint64_t entry_count, const DigestAlgorithm& algorithm,
                                     const ThreadsPerApk& threads, const ChunkHooks& hooks) {
  return compute_content_digest_using(Sha256Code::Auto, input, entries_end, central_directory, eocd,
                                      entry_count, algorithm, threads, hooks);
}

ContentDigest compute_content_digest_using(Sha256Code code, ByteView input, uint64_t entries_end,
                                           ByteView central_directory, ByteView eocd,
                                           uint64_t entry_count, const DigestAlgorithm& algorithm,
                                           const ThreadsPerApk& threads, const ChunkHooks& hooks) {
  CHECK(entries_end <= input.size());
  EocdCopies copies = make_eocd_copies(entries_end, central_directory.size(), eocd, entry_count);
  const Bytes pad(copies.pad, 0);

  const std::array<DigestSection, 3> sections{{
      {true, 0, input.first(entries_end), pad},
      {false, 0, central_directory, {}},
      {false, 0, copies.digest_eocd, {}},
  }};
  std::array<uint64_t, 3> section_chunks{};
  uint64_t total_chunks = 0;
  for (size_t s = 0; s < sections.size(); ++s) {
    section_chunks[s] = chunk_count(sections[s].head.size() + sections[s].tail.size());
    total_chunks += section_chunks[s];
  }
  const uint64_t digested_bytes =
      entries_end + copies.pad + central_directory.size() + copies.digest_eocd.size();
  DigestWork work{
      .chunks = WorkCounter(total_chunks),
      .section_chunks = section_chunks,
      .sections = sections,
      .hooks = &hooks,
      .algorithm = algorithm,
      .use_own_sha256 = code == Sha256Code::Auto && algorithm == kSha256 && sha_ni_available(),
      .threads = choose_threads(digested_bytes, total_chunks, threads),
  };

  std::vector<ChunkDigest> results;
  if (work.threads == 1) {
    results = hash_chunks(work);
  } else {
    // Each worker fills its own list; the calling thread is the last worker.
    std::vector<std::vector<ChunkDigest>> worker_results(work.threads - 1);
    {
      ThreadScope workers;
      for (std::vector<ChunkDigest>& own : worker_results) {
        workers.spawn([&own, &work] { own = hash_chunks(work); });
      }
      results = hash_chunks(work);
    }
    results.reserve(total_chunks);
    for (const std::vector<ChunkDigest>& list : worker_results)
      results.insert(results.end(), list.begin(), list.end());
  }

  const size_t len = algorithm.output_len;
  Bytes digests(total_chunks * len, 0);
  CHECK(results.size() == total_chunks);
  for (const ChunkDigest& chunk : results) {
    CHECK(chunk.index < total_chunks);
    std::memcpy(digests.data() + chunk.index * len, chunk.digest.data(), len);
  }
  ContentDigest out;
  out.digest = top_level_digest(algorithm, total_chunks, {digests});
  out.eocd = std::move(copies.eocd);
  out.pad = copies.pad;
  out.block_offset = copies.block_offset;
  return out;
}

ContentDigest finish_content_digest(ByteView entry_digests, uint64_t entry_chunk_count,
                                    uint64_t entries_end, ByteView central_directory,
                                    uint64_t entry_count, ByteView eocd,
                                    const DigestAlgorithm& algorithm) {
  EocdCopies copies = make_eocd_copies(entries_end, central_directory.size(), eocd, entry_count);
  const SectionChunkDigests cd = section_chunk_digests(algorithm, central_directory);
  const SectionChunkDigests record = section_chunk_digests(algorithm, copies.digest_eocd);
  ContentDigest out;
  out.digest = top_level_digest(algorithm, entry_chunk_count + cd.chunk_count + record.chunk_count,
                                {entry_digests, cd.digests, record.digests});
  out.eocd = std::move(copies.eocd);
  out.pad = copies.pad;
  out.block_offset = copies.block_offset;
  return out;
}

}  // namespace brelvantix
