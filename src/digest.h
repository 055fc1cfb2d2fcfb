// The APK Signature Scheme v2/v3 content digest: 1 MiB chunks of three sections,
// chunk digests and the top-level digest, computed on several threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "crypto.h"

namespace brelvantix {

inline constexpr uint64_t kChunkSize = 1 << 20;

// What a chunk digest hashes before the chunk: 0xa5, then the chunk's length (u32le).
using ChunkPrefix = std::array<uint8_t, 5>;
ChunkPrefix chunk_prefix(uint64_t chunk_len);

// The digest thread count for one APK (at least 1). May be called from any thread.
using ThreadsPerApk = std::function<size_t()>;

struct ContentDigest {
  Bytes digest;      // top-level digest, 32 or 64 bytes
  Bytes eocd;        // the EOCD to write (central-directory offset not yet set)
  uint64_t pad = 0;  // zero bytes between the entries and the signing block
  uint64_t block_offset = 0;
};

struct ChunkDigest {
  uint64_t index = 0;
  std::array<uint8_t, kMaxDigestLen> digest{};  // SHA-256 uses the first 32 bytes
};

// Borrowed for one call; both may run on several digest threads at once.
struct ChunkHooks {
  // Before a chunk of the entries section is digested: its file offset and its input bytes.
  std::function<void(uint64_t offset, ByteView bytes)> on_chunk;
  // After it has been digested: the same input bytes.
  std::function<void(ByteView bytes)> on_hashed;
};

struct SectionChunkDigests {
  uint64_t chunk_count = 0;
  Bytes digests;  // concatenated in chunk order
};

SectionChunkDigests section_chunk_digests(const DigestAlgorithm& algorithm, ByteView bytes);

Bytes top_level_digest(const DigestAlgorithm& algorithm, uint64_t chunk_count,
                       const std::vector<ByteView>& parts);

ContentDigest compute_content_digest(ByteView input, uint64_t entries_end,
                                     ByteView central_directory, ByteView eocd,
                                     uint64_t entry_count, const DigestAlgorithm& algorithm,
                                     const ThreadsPerApk& threads, const ChunkHooks& hooks);

// Which SHA-256 code computes SHA-256 chunk digests: the own code on the SHA extensions
// when the processor has them (what compute_content_digest does), or libcrypto always.
enum class Sha256Code : uint8_t { Auto, Library };

// compute_content_digest with the choice of SHA-256 code made by the caller; for tests
// and benchmarks that compare the two. Gives the same bytes either way.
ContentDigest compute_content_digest_using(Sha256Code code, ByteView input, uint64_t entries_end,
                                           ByteView central_directory, ByteView eocd,
                                           uint64_t entry_count, const DigestAlgorithm& algorithm,
                                           const ThreadsPerApk& threads, const ChunkHooks& hooks);

// The content digest of an archive whose entries section was digested elsewhere (by
// the realigning rewrite): `entry_digests` holds its `entry_chunk_count` chunk digests,
// the entries end at `entries_end`; the central directory with `entry_count` records
// and the EOCD as found are digested here.
ContentDigest finish_content_digest(ByteView entry_digests, uint64_t entry_chunk_count,
                                    uint64_t entries_end, ByteView central_directory,
                                    uint64_t entry_count, ByteView eocd,
                                    const DigestAlgorithm& algorithm);

}  // namespace brelvantix
