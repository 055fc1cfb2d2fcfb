#include "sha256.h"
#include "crypto.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <string>
#include <vector>

#include "test_util.h"

namespace brelvantix {
namespace {

#define REQUIRE_SHA_NI()                                                                  \
  if (!sha_ni_available())                                                                \
  GTEST_SKIP() << "no SHA-extension code in this build, or this processor lacks the SHA " \
                  "extensions, SSE4.1 or SSSE3; the tool uses libcrypto's SHA-256 here"

Bytes library_sha256(ByteView message) { return digest(kSha256, message); }

Bytes own_sha256(ByteView message) {
  Sha256Context context;
  sha256_update(context, message);
  Sha256Digest d = sha256_finish(context);
  return Bytes(d.begin(), d.end());
}

// Set by the build for this test exactly when the library has the SHA-extension code
// (x86-64, BRELVANTIX_SHA_EXTENSIONS on).
#if BRELVANTIX_HAVE_SHA_EXTENSIONS
constexpr bool kShaExtensionsBuilt = true;
#else
constexpr bool kShaExtensionsBuilt = false;
#endif

struct ProcessorFeatures {
  bool sha = false;    // CPUID leaf 7, EBX bit 29
  bool sse41 = false;  // leaf 1, ECX bit 19
  bool ssse3 = false;  // leaf 1, ECX bit 9
};

// The test's own reading of CPUID, so that a wrong leaf or bit in the library shows.
ProcessorFeatures processor_features() {
  ProcessorFeatures f;
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    f.sse41 = (ecx >> 19) & 1;
    f.ssse3 = (ecx >> 9) & 1;
  }
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) f.sha = (ebx >> 29) & 1;
#endif
  return f;
}

TEST(Sha256, ProcessorTestMatchesCpuid) {
  const ProcessorFeatures f = processor_features();
  const bool expected = kShaExtensionsBuilt && f.sha && f.sse41 && f.ssse3;
  SCOPED_TRACE(fmt::format("built {}, SHA {}, SSE4.1 {}, SSSE3 {}", kShaExtensionsBuilt, f.sha,
                           f.sse41, f.ssse3));
  // Asked more than once, as every worker does: the same answer each time.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sha_ni_available(), expected) << i;
}

TEST(Sha256, KnownVectors) {
  REQUIRE_SHA_NI();
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message.substr(0, 20));
    EXPECT_EQ(test::to_hex(own_sha256(test::bytes_of(c.message))), c.digest);
  }
}

TEST(Sha256, LengthsAroundTheBlockMatchLibrary) {
  REQUIRE_SHA_NI();
  const Bytes data = test::random_bytes(1000, 7);
  // 55 and 56 are the two sides of the one-or-two-block padding; 63, 64 and 65 the
  // edges of a whole block.
  for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000}) {
    ByteView message = ByteView(data).first(len);
    EXPECT_EQ(own_sha256(message), library_sha256(message)) << len;
  }
}

TEST(Sha256, PiecesMatchWhole) {
  REQUIRE_SHA_NI();
  const Bytes data = test::random_bytes(5000, 8);
  const Bytes expected = library_sha256(data);
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    Bytes sizes = test::random_bytes(64, seed);
    Sha256Context context;
    size_t fed = 0;
    for (size_t i = 0; fed < data.size(); ++i) {
      size_t piece = std::min<size_t>(data.size() - fed, sizes[i % sizes.size()] % 150);
      sha256_update(context, ByteView(data).subspan(fed, piece));
      fed += piece;
    }
    Sha256Digest d = sha256_finish(context);
    EXPECT_EQ(Bytes(d.begin(), d.end()), expected) << seed;
  }
}

TEST(Sha256, FinishPadding) {
  REQUIRE_SHA_NI();
  // The padding completes one block, or two from 56 buffered bytes on; the total shows it.
  struct Case {
    size_t buffered;
    uint64_t padded_total;
  };
  const Case kCases[] = {{0, 64}, {1, 64}, {55, 64}, {56, 128}, {63, 128}};
  const Bytes data = test::random_bytes(64, 9);
  for (const Case& c : kCases) {
    Sha256Context context;
    sha256_update(context, ByteView(data).first(c.buffered));
    EXPECT_EQ(context.buffered, c.buffered);
    Sha256Digest d = sha256_finish(context);
    EXPECT_EQ(context.total, c.padded_total) << c.buffered;
    EXPECT_EQ(context.buffered, 0u) << c.buffered;
    EXPECT_EQ(Bytes(d.begin(), d.end()), library_sha256(ByteView(data).first(c.buffered)));
  }
}

TEST(Sha256, ContinuesFromAnotherChainingValue) {
  REQUIRE_SHA_NI();
  // Compress a first block by hand, then let a fresh context carry on from that state.
  const Bytes data = test::random_bytes(64 + 70, 10);
  Sha256Context context;
  sha256_compress(context.state, data.data(), 1);
  context.total = 64;
  sha256_update(context, ByteView(data).subspan(64));
  Sha256Digest d = sha256_finish(context);
  EXPECT_EQ(Bytes(d.begin(), d.end()), library_sha256(data));
}

TEST(Sha256, CompressZeroBlocksKeepsState) {
  REQUIRE_SHA_NI();
  Sha256State a = {1, 2, 3, 4, 5, 6, 7, 8};
  Sha256State b = {9, 10, 11, 12, 13, 14, 15, 16};
  const Sha256State a0 = a, b0 = b;
  sha256_compress(a, nullptr, 0);
  EXPECT_EQ(a, a0);
  sha256_compress_x2(a, b, nullptr, nullptr, 0);
  EXPECT_EQ(a, a0);
  EXPECT_EQ(b, b0);
}

TEST(Sha256, TwoStreamsEqualTwoSingles) {
  REQUIRE_SHA_NI();
  const Bytes data_a = test::random_bytes(64 * 37, 11);
  const Bytes data_b = test::random_bytes(64 * 37, 12);
  for (size_t blocks : {1, 2, 3, 36, 37}) {
    Sha256State a = kSha256InitialState;
    Sha256State b = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210,
                     0x0f1e2d3c, 0x4b5a6978, 0x8796a5b4, 0xc3d2e1f0};
    Sha256State single_a = a, single_b = b;
    sha256_compress_x2(a, b, data_a.data(), data_b.data(), blocks);
    sha256_compress(single_a, data_a.data(), blocks);
    sha256_compress(single_b, data_b.data(), blocks);
    EXPECT_EQ(a, single_a) << blocks;
    EXPECT_EQ(b, single_b) << blocks;
    EXPECT_NE(a, b);
  }
  // The same bytes on both streams from the same state give equal states.
  Sha256State a = kSha256InitialState, b = kSha256InitialState, single = kSha256InitialState;
  sha256_compress_x2(a, b, data_a.data(), data_a.data(), 5);
  sha256_compress(single, data_a.data(), 5);
  EXPECT_EQ(a, single);
  EXPECT_EQ(b, single);
}

}  // namespace
}  // namespace brelvantix
