#include "digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "align.h"
#include "mmap.h"
#include "sha256.h"
#include "test_util.h"

namespace brelvantix {
namespace {

using test::ZipBuilder;

constexpr uint64_t kMiB = 1048576;

// The content digest the slow way: each section digested on its own, one chunk after
// another with libcrypto, and the EOCD rebuilt field by field.
struct Expected {
  Bytes digest;
  Bytes eocd;
  uint64_t pad;
  uint64_t block_offset;
};

Expected sequential_digest(const DigestAlgorithm& algorithm, ByteView input, uint64_t entries_end,
                           ByteView cd, uint64_t entry_count, const std::string& comment) {
  Expected e;
  e.pad = entries_end % 4096 == 0 ? 0 : 4096 - entries_end % 4096;
  e.block_offset = entries_end + e.pad;
  Bytes entries(input.begin(), input.begin() + static_cast<ptrdiff_t>(entries_end));
  entries.resize(entries_end + e.pad, 0);
  e.eocd = ZipBuilder::eocd(entry_count, cd.size(), 0x7777, comment);
  const Bytes digest_eocd = ZipBuilder::eocd(entry_count, cd.size(), e.block_offset, comment);
  auto a = section_chunk_digests(algorithm, entries);
  auto b = section_chunk_digests(algorithm, cd);
  auto c = section_chunk_digests(algorithm, digest_eocd);
  e.digest = top_level_digest(algorithm, a.chunk_count + b.chunk_count + c.chunk_count,
                              {a.digests, b.digests, c.digests});
  return e;
}

// What the hooks saw, checked against the chunks of the entries section.
class HookRecorder {
 public:
  ChunkHooks hooks() {
    ChunkHooks h;
    h.on_chunk = [this](uint64_t offset, ByteView bytes) {
      std::lock_guard lock(mutex_);
      chunks_.push_back(
          {offset, bytes.data(), bytes.size(), sequence_++, std::this_thread::get_id()});
    };
    h.on_hashed = [this](ByteView bytes) {
      std::lock_guard lock(mutex_);
      hashed_.push_back({0, bytes.data(), bytes.size(), sequence_++, std::this_thread::get_id()});
    };
    return h;
  }

  void check(ByteView input, uint64_t entries_end) const {
    std::lock_guard lock(mutex_);
    const uint64_t expected_chunks = (entries_end + kMiB - 1) / kMiB;
    ASSERT_EQ(chunks_.size(), expected_chunks);
    ASSERT_EQ(hashed_.size(), expected_chunks);
    std::map<uint64_t, const Call*> by_offset;
    for (const Call& call : chunks_) {
      EXPECT_EQ(call.offset % kMiB, 0u);
      EXPECT_TRUE(by_offset.emplace(call.offset, &call).second) << "twice: " << call.offset;
    }
    for (const auto& [offset, call] : by_offset) {
      SCOPED_TRACE(offset);
      ASSERT_LT(offset, entries_end);
      // Only input bytes, never the pad zeros after them.
      EXPECT_EQ(call->data, input.data() + offset);
      EXPECT_EQ(call->size, std::min(kMiB, entries_end - offset));
      auto hashed = std::find_if(hashed_.begin(), hashed_.end(),
                                 [&](const Call& h) { return h.data == call->data; });
      ASSERT_NE(hashed, hashed_.end());
      EXPECT_EQ(hashed->size, call->size);
      EXPECT_LT(call->sequence, hashed->sequence);
      EXPECT_EQ(call->thread, hashed->thread);
    }
  }

  size_t threads_seen() const {
    std::set<std::thread::id> ids;
    for (const Call& call : chunks_) ids.insert(call.thread);
    return ids.size();
  }

 private:
  struct Call {
    uint64_t offset;
    const uint8_t* data;
    size_t size;
    uint64_t sequence;
    std::thread::id thread;
  };
  mutable std::mutex mutex_;
  std::vector<Call> chunks_;
  std::vector<Call> hashed_;
  uint64_t sequence_ = 0;
};

struct CountingThreads {
  size_t answer;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  ThreadsPerApk callable() const {
    return [answer = answer, calls = calls] {
      ++*calls;
      return answer;
    };
  }
};

struct Path {
  const char* name;
  DigestAlgorithm algorithm;
  Sha256Code code;
};

TEST(Digest, ParallelEqualsSequential) {
  struct Layout {
    const char* name;
    uint64_t entries_end;
    uint64_t cd_len;
    std::string comment;
  };
  const Layout kLayouts[] = {
      {"nothing but the record", 0, 0, ""},
      {"empty central directory", 10000, 0, ""},
      {"entries a multiple of 4096", 3 * 4096, 300, "c"},
      {"entries of exactly 1 MiB", kMiB, 46, ""},
      {"entries of 1 MiB + 1, padded to 1 MiB + 4096", kMiB + 1, 500, ""},
      {"entries of 1 MiB + 4096", kMiB + 4096, 500, ""},
      {"central directory of exactly 1 MiB", 5000, kMiB, ""},
      {"central directory of 1 MiB + 1", 5000, kMiB + 1, ""},
      {"three chunks of entries, 1000-byte directory", 3 * kMiB, 1000, ""},
      {"many chunks, long comment", 9 * kMiB + 12345, 2 * kMiB + 7, std::string(65535, 'z')},
  };
  const Path kPaths[] = {
      {"SHA-256, own code where available", kSha256, Sha256Code::Auto},
      {"SHA-256, libcrypto", kSha256, Sha256Code::Library},
      {"SHA-512", kSha512, Sha256Code::Auto},
  };
  uint32_t seed = 1;
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    // The input goes on past entries_end (an old signing block, the old directory):
    // none of that may be digested.
    const Bytes input = test::random_bytes(layout.entries_end + 3000, seed++);
    const Bytes cd = test::random_bytes(layout.cd_len, seed++);
    const Bytes found_eocd = ZipBuilder::eocd(999, 1, 0x7777, layout.comment);
    for (const Path& path : kPaths) {
      SCOPED_TRACE(path.name);
      const Expected expected =
          sequential_digest(path.algorithm, input, layout.entries_end, cd, 17, layout.comment);
      for (size_t threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(threads);
        HookRecorder recorder;
        CountingThreads counting{threads};
        ContentDigest got =
            compute_content_digest_using(path.code, input, layout.entries_end, cd, found_eocd, 17,
                                         path.algorithm, counting.callable(), recorder.hooks());
        EXPECT_EQ(test::to_hex(got.digest), test::to_hex(expected.digest));
        EXPECT_EQ(got.digest.size(), path.algorithm.output_len);
        EXPECT_EQ(got.eocd, expected.eocd);
        EXPECT_EQ(got.pad, expected.pad);
        EXPECT_EQ(got.block_offset, expected.block_offset);
        EXPECT_LE(*counting.calls, 1);
        EXPECT_LE(recorder.threads_seen(), threads);
        recorder.check(input, layout.entries_end);
      }
    }
  }
}

TEST(Digest, NoHooksGivesTheSameDigest) {
  const Bytes input = test::random_bytes(4 * kMiB + 100, 50);
  const Bytes cd = test::random_bytes(700, 51);
  const Bytes eocd = ZipBuilder::eocd(3, 700, 0, "");
  CountingThreads four{4};
  HookRecorder recorder;
  ContentDigest first = compute_content_digest(input, 4 * kMiB + 100, cd, eocd, 3, kSha256,
                                               four.callable(), recorder.hooks());
  ContentDigest repeated =
      compute_content_digest(input, 4 * kMiB + 100, cd, eocd, 3, kSha256, four.callable(), {});
  EXPECT_EQ(first.digest, repeated.digest);
  EXPECT_EQ(first.eocd, repeated.eocd);
}

TEST(Digest, ThreadCountRule) {
  struct Case {
    const char* name;
    uint64_t entries_end;
    uint64_t cd_len;
    size_t answer;
    int expected_calls;
    size_t max_threads;  // distinct threads that may digest entries chunks
  };
  // Digested bytes B = entries + pad + directory + 22; the limit is ceil(B / 512 KiB).
  const Case kCases[] = {
      {"small APK: one thread, not asked", 100000, 2000, 8, 0, 1},
      {"B exactly 524288: not asked", 516096, 8170, 8, 0, 1},
      {"B one byte over: asked", 516096, 8171, 8, 1, 2},
      {"answer 0 means one thread", 8 * kMiB, 1000, 0, 1, 1},
      {"answer 1", 8 * kMiB, 1000, 1, 1, 1},
      {"answer above the limit", 3 * kMiB, 1000, 100, 1, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes input = test::random_bytes(c.entries_end, 60);
    const Bytes cd(c.cd_len, 0x11);
    const Bytes eocd = ZipBuilder::eocd(1, c.cd_len, 0, "");
    for (Sha256Code code : {Sha256Code::Auto, Sha256Code::Library}) {
      CountingThreads counting{c.answer};
      HookRecorder recorder;
      compute_content_digest_using(code, input, c.entries_end, cd, eocd, 1, kSha256,
                                   counting.callable(), recorder.hooks());
      EXPECT_EQ(*counting.calls, c.expected_calls);
      EXPECT_LE(recorder.threads_seen(), c.max_threads);
      if (c.max_threads == 1) {
        EXPECT_EQ(recorder.threads_seen(), 1u);
      }
    }
  }
}

TEST(Digest, ChunkPrefix) {
  struct Case {
    uint64_t chunk_len;
    ChunkPrefix prefix;
  };
  const Case kCases[] = {
      {0, {0xa5, 0x00, 0x00, 0x00, 0x00}},
      {1, {0xa5, 0x01, 0x00, 0x00, 0x00}},
      {22, {0xa5, 0x16, 0x00, 0x00, 0x00}},
      {kMiB, {0xa5, 0x00, 0x00, 0x10, 0x00}},
      {0x12345678, {0xa5, 0x78, 0x56, 0x34, 0x12}},
      {0x1000000ffull, {0xa5, 0xff, 0x00, 0x00, 0x00}},  // only the low 32 bits
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.chunk_len);
    EXPECT_EQ(chunk_prefix(c.chunk_len), c.prefix);
  }
}

TEST(Digest, SectionChunkDigests) {
  // Each chunk is 0xa5, its length as u32 little-endian, then its bytes.
  const Bytes data = test::random_bytes(kMiB + 1, 70);
  auto chunk = [&](const DigestAlgorithm& algorithm, uint64_t start, uint64_t len) {
    Bytes message = {0xa5};
    test::put_le(message, len, 4);
    message.insert(message.end(), data.begin() + static_cast<ptrdiff_t>(start),
                   data.begin() + static_cast<ptrdiff_t>(start + len));
    return digest(algorithm, message);
  };
  for (const DigestAlgorithm& algorithm : {kSha256, kSha512}) {
    auto empty = section_chunk_digests(algorithm, {});
    EXPECT_EQ(empty.chunk_count, 0u);
    EXPECT_TRUE(empty.digests.empty());

    auto one = section_chunk_digests(algorithm, ByteView(data).first(kMiB));
    EXPECT_EQ(one.chunk_count, 1u);
    EXPECT_EQ(one.digests, chunk(algorithm, 0, kMiB));

    auto two = section_chunk_digests(algorithm, data);
    EXPECT_EQ(two.chunk_count, 2u);
    Bytes expected = chunk(algorithm, 0, kMiB);
    Bytes second = chunk(algorithm, kMiB, 1);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(two.digests, expected);

    // The top level: 0x5a, the count as u32 little-endian (only its low 32 bits), the digests.
    Bytes top = {0x5a, 0x02, 0x00, 0x00, 0x00};
    top.insert(top.end(), expected.begin(), expected.end());
    EXPECT_EQ(top_level_digest(algorithm, 2, {two.digests}), digest(algorithm, top));
    EXPECT_EQ(top_level_digest(algorithm, 0x100000002ull,
                               {ByteView(two.digests).first(5), ByteView(two.digests).subspan(5)}),
              digest(algorithm, top));
  }
}

TEST(Digest, FinishAfterRewriteMatchesFullPass) {
  const uint64_t entries_end = 2 * kMiB + 5000;
  const Bytes input = test::random_bytes(entries_end, 80);
  const Bytes eocd = ZipBuilder::eocd(4, 123, 9999, "comment");
  for (const DigestAlgorithm& algorithm : {kSha256, kSha512}) {
    RewriteOutcome outcome;
    outcome.central_directory = test::random_bytes(kMiB + 10, 81);
    outcome.entries_end = entries_end;
    outcome.entry_count = 5;
    Bytes entries = input;
    entries.resize(entries_end + (4096 - entries_end % 4096), 0);
    auto entry_digests = section_chunk_digests(algorithm, entries);
    outcome.entry_digests = entry_digests.digests;
    outcome.chunk_count = entry_digests.chunk_count;
    ContentDigest finished =
        finish_content_digest(outcome.entry_digests, outcome.chunk_count, outcome.entries_end,
                              outcome.central_directory, outcome.entry_count, eocd, algorithm);
    CountingThreads three{3};
    ContentDigest full = compute_content_digest(input, entries_end, outcome.central_directory, eocd,
                                                5, algorithm, three.callable(), {});
    EXPECT_EQ(finished.digest, full.digest);
    EXPECT_EQ(finished.eocd, full.eocd);
    EXPECT_EQ(finished.pad, full.pad);
    EXPECT_EQ(finished.block_offset, full.block_offset);
  }
}

// Reads the EOCD at the end of a file, as the signing pipeline finds it.
struct Archive {
  Bytes file;
  uint64_t cd_offset;
  ByteView cd;
  ByteView eocd;
  uint64_t entry_count;
};

Archive small_archive(size_t entry_bytes, const std::string& comment) {
  ZipBuilder zip;
  zip.add("AndroidManifest.xml", test::random_bytes(3000, 90), 8);
  zip.add("assets/big.bin", test::random_bytes(entry_bytes, 91));
  zip.add("res/raw/a.txt", test::bytes_of("hello"));
  Archive a;
  a.file = zip.finish(comment);
  a.cd_offset = zip.size();
  a.entry_count = 3;
  const size_t eocd_len = 22 + comment.size();
  a.cd = ByteView(a.file).subspan(a.cd_offset, a.file.size() - eocd_len - a.cd_offset);
  a.eocd = ByteView(a.file).last(eocd_len);
  return a;
}

TEST(Digest, IndependentPythonCheck) {
  if (!test::have_command("python3")) GTEST_SKIP() << "python3 is not installed";
  test::TempDir dir;
  const Archive archive = small_archive(2 * kMiB + 777, "made by a test");
  test::write_file(dir.file("a.apk"), archive.file);
  const std::string script = R"PY(
import hashlib, struct, sys
data = open(sys.argv[1], 'rb').read()
name = sys.argv[2]
eocd_at = data.rfind(b'PK\x05\x06')
count, cd_size, cd_offset = struct.unpack('<xxxxxxxxHHII', data[eocd_at:eocd_at + 20])[1:]
pad = (-cd_offset) % 4096
entries = data[:cd_offset] + bytes(pad)
cd = data[cd_offset:cd_offset + cd_size]
eocd = bytearray(data[eocd_at:])
eocd[16:20] = struct.pack('<I', cd_offset + pad)
chunks = []
for section in (entries, cd, bytes(eocd)):
    for i in range(0, len(section), 1 << 20):
        piece = section[i:i + (1 << 20)]
        chunks.append(hashlib.new(name, b'\xa5' + struct.pack('<I', len(piece)) + piece).digest())
print(hashlib.new(name, b'\x5a' + struct.pack('<I', len(chunks)) + b''.join(chunks)).hexdigest())
)PY";
  test::write_file(dir.file("digest.py"), script);
  for (const Path& path :
       {Path{"sha256", kSha256, Sha256Code::Auto}, Path{"sha512", kSha512, Sha256Code::Auto}}) {
    SCOPED_TRACE(path.name);
    auto python = test::run_command("python3 " + test::shell_quote(dir.file("digest.py")) + " " +
                                    test::shell_quote(dir.file("a.apk")) + " " + path.name);
    ASSERT_EQ(python.status, 0) << python.err;
    CountingThreads four{4};
    ContentDigest got =
        compute_content_digest(archive.file, archive.cd_offset, archive.cd, archive.eocd,
                               archive.entry_count, path.algorithm, four.callable(), {});
    EXPECT_EQ(test::to_hex(got.digest) + "\n", python.out);
  }
}

TEST(Digest, MappedAndHeapInputsDigestTheSame) {
  test::TempDir dir;
  const Archive archive = small_archive(5 * kMiB + 4321, "");
  test::write_file(dir.file("a.apk"), archive.file);
  const int fd = ::open(dir.file("a.apk").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto mapped = open_mapped_input(fd);
  ASSERT_TRUE(mapped.ok()) << mapped.error().message;
  ASSERT_TRUE(mapped.value().is_mapped());
  auto heap = read_input_to_heap(fd, mapped.value().stamp());
  ASSERT_TRUE(heap.ok()) << heap.error().message;
  ::close(fd);

  CountingThreads four{4};
  std::vector<ContentDigest> results;
  for (const MappedInput* input : {&mapped.value(), &heap.value()}) {
    ChunkHooks hooks;
    hooks.on_hashed = [input](ByteView bytes) { release_chunk_pages(*input, bytes); };
    ByteView bytes = input->bytes();
    results.push_back(compute_content_digest(
        bytes, archive.cd_offset, bytes.subspan(archive.cd_offset, archive.cd.size()),
        bytes.last(archive.eocd.size()), archive.entry_count, kSha256, four.callable(), hooks));
    // Released pages come back from the file when read again.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), archive.file.begin(), archive.file.end()));
  }
  EXPECT_EQ(results[0].digest, results[1].digest);
  EXPECT_EQ(results[0].eocd, results[1].eocd);
}

}  // namespace
}  // namespace brelvantix
