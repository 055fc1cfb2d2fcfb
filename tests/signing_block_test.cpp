#include <gtest/gtest.h>

#include <string>

#include "main.h"
#include "test_util.h"

namespace brelvantix {
namespace {

using test::from_hex;
using test::to_hex;

uint64_t u64_at(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}

uint32_t u32_at(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

TEST(SigningBlock, Encoders) {
  const Bytes abc = test::bytes_of("abc");
  const Bytes de = test::bytes_of("de");
  struct Case {
    const char* name;
    Bytes got;
    const char* hex;
  };
  const Case kCases[] = {
      {"length prefixed", encode_length_prefixed(abc), "03000000 616263"},
      {"length prefixed empty", encode_length_prefixed({}), "00000000"},
      {"id value", encode_id_value(0x0103, abc), "0b000000 03010000 03000000 616263"},
      {"three prefixed", encode_three_prefixed(abc, {}, de),
       "03000000 616263 00000000 02000000 6465"},
      {"four prefixed", encode_four_prefixed(de, abc, {}, {}),
       "02000000 6465 03000000 616263 00000000 00000000"},
      {"signer sequence", encode_signer_sequence(abc), "07000000 03000000 616263"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(c.got), to_hex(from_hex(c.hex)));
  }
}

// Walks a block the way a verifier does and returns its pairs.
std::vector<SigningBlockPair> read_block(const Bytes& block) {
  std::vector<SigningBlockPair> pairs;
  EXPECT_EQ(block.size() % 4096, 0u);
  uint64_t size = u64_at(block, 0);
  EXPECT_EQ(size, block.size() - 8);
  EXPECT_EQ(u64_at(block, block.size() - 24), size);
  EXPECT_EQ(std::string(block.end() - 16, block.end()), "APK Sig Block 42");
  size_t at = 8;
  while (at < block.size() - 24) {
    uint64_t len = u64_at(block, at);
    EXPECT_GE(len, 4u);
    EXPECT_LE(at + 8 + len, block.size() - 24);
    SigningBlockPair pair;
    pair.id = u32_at(block, at + 8);
    pair.value.assign(block.begin() + at + 12, block.begin() + at + 8 + len);
    pairs.push_back(std::move(pair));
    at += 8 + len;
  }
  EXPECT_EQ(at, block.size() - 24);
  return pairs;
}

TEST(SigningBlock, Padding) {
  struct Case {
    const char* name;
    std::vector<size_t> value_lens;
    size_t block_len;
    std::optional<uint64_t> padding_len_field;  // absent: no padding pair
  };
  const Case kCases[] = {
      // The worked example: two 1458-byte scheme pairs.
      {"worked example", {1458, 1458}, 4096, 1116},
      {"no pairs", {}, 4096, 4056},
      {"total a multiple of 4096", {4052}, 4096, std::nullopt},
      {"remainder 4084: smallest padding pair", {4040}, 4096, 4},
      {"remainder 4090 grows by a page", {4046}, 8192, 4102 - 8},
      {"remainder 4085 grows by a page", {4041}, 8192, 4107 - 8},
      {"over one page", {5000}, 8192, 8192 - 5044 - 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<SigningBlockPair> pairs;
    for (size_t i = 0; i < c.value_lens.size(); ++i) {
      pairs.push_back({static_cast<uint32_t>(0x1000 + i),
                       test::random_bytes(c.value_lens[i], static_cast<uint32_t>(i))});
    }
    std::vector<SigningBlockPair> expected = pairs;
    Bytes block = build_signing_block(std::move(pairs));
    ASSERT_EQ(block.size(), c.block_len);
    std::vector<SigningBlockPair> read = read_block(block);
    size_t scheme_pairs = expected.size();
    ASSERT_EQ(read.size(), scheme_pairs + (c.padding_len_field ? 1 : 0));
    for (size_t i = 0; i < scheme_pairs; ++i) {
      EXPECT_EQ(read[i].id, expected[i].id);
      EXPECT_EQ(read[i].value, expected[i].value);
    }
    if (c.padding_len_field) {
      size_t pad_at = 8;
      for (size_t len : c.value_lens) pad_at += 12 + len;
      EXPECT_EQ(u64_at(block, pad_at), *c.padding_len_field);
      EXPECT_EQ(read.back().id, kPaddingBlockId);
      EXPECT_EQ(read.back().value, Bytes(*c.padding_len_field - 4, 0));
    }
  }
}

TEST(SigningBlock, WorkedExampleFields) {
  std::vector<SigningBlockPair> pairs;
  pairs.push_back(scheme_pair(kV2BlockId, Bytes(1450, 0xaa)));
  pairs.push_back(scheme_pair(kV3BlockId, Bytes(1450, 0xbb)));
  EXPECT_EQ(pairs[0].value.size(), 1458u);
  Bytes block = build_signing_block(std::move(pairs));
  ASSERT_EQ(block.size(), 4096u);
  EXPECT_EQ(u64_at(block, 0), 4088u);
  EXPECT_EQ(u64_at(block, 8), 1462u);
  EXPECT_EQ(u32_at(block, 16), kV2BlockId);
  EXPECT_EQ(u32_at(block, 20), 1454u);  // the signer sequence's length
  EXPECT_EQ(u32_at(block, 24), 1450u);  // the one signer's length
  EXPECT_EQ(u32_at(block, 8 + 1470 + 8), kV3BlockId);
  size_t pad_at = 8 + 1470 + 1470;
  EXPECT_EQ(u64_at(block, pad_at), 1116u);
  EXPECT_EQ(u32_at(block, pad_at + 8), kPaddingBlockId);
  EXPECT_EQ(Bytes(block.begin() + pad_at + 12, block.begin() + pad_at + 12 + 1112), Bytes(1112, 0));
  EXPECT_EQ(u64_at(block, 4096 - 24), 4088u);
}

}  // namespace
}  // namespace brelvantix
