#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "keystore.h"
#include "signing_block.h"
#include "test_util.h"

namespace brelvantix {
namespace {

using test::from_hex;
using test::to_hex;

uint64_t u64_at(const Bytes& b, size_t at) { return test::get_le(b, at, 8); }

uint32_t u32_at(const Bytes& b, size_t at) { return static_cast<uint32_t>(test::get_le(b, at, 4)); }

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

// ---- Signers, with real keys ----

const KeyMaterial& load_key(const std::string& name) {
  static std::map<std::string, std::unique_ptr<KeyCell>> cells;
  std::unique_ptr<KeyCell>& cell = cells[name];
  if (!cell) {
    cell = std::make_unique<KeyCell>();
    load_key_into_cell(*cell, KeySourceFiles{test::data_path("signing/" + name + ".key.pem"),
                                             test::data_path("signing/" + name + ".cert.pem")});
  }
  const Result<KeyMaterial>& key = cell->key.wait();
  if (!key.ok()) ADD_FAILURE() << key.error().message;
  return key.value();
}

// Checks `signature` over `message` with openssl against the certificate.
void expect_openssl_verifies(const std::string& key_name, const Bytes& message,
                             const Bytes& signature, const char* digest) {
  if (!test::have_command("openssl")) return;
  test::TempDir dir;
  test::write_file(dir.file("message"), message);
  test::write_file(dir.file("signature"), signature);
  std::string cert = test::data_path("signing/" + key_name + ".cert.pem");
  test::ProcessResult r = test::run_command(
      "openssl x509 -in " + test::shell_quote(cert) + " -pubkey -noout > " +
      test::shell_quote(dir.file("pub.pem")) + " && openssl dgst -" + digest + " -verify " +
      test::shell_quote(dir.file("pub.pem")) + " -signature " +
      test::shell_quote(dir.file("signature")) + " " + test::shell_quote(dir.file("message")));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

struct SignerFields {
  Bytes signed_data;
  uint32_t sig_algorithm = 0;
  Bytes signature;
  Bytes public_key;
};

// Reads a length-prefixed field at `at` and moves past it.
Bytes take_prefixed(const Bytes& b, size_t& at) {
  uint32_t len = u32_at(b, at);
  EXPECT_LE(at + 4 + len, b.size());
  Bytes out(b.begin() + at + 4, b.begin() + at + 4 + len);
  at += 4 + len;
  return out;
}

TEST(SigningBlock, Signers) {
  struct Case {
    const char* key;
    size_t digest_len;
    uint32_t algorithm;
    const char* openssl_digest;
  };
  const Case kCases[] = {
      {"rsa2048", 32, 0x0103, "sha256"},
      {"rsa4096", 64, 0x0104, "sha512"},
      {"ec256", 32, 0x0201, "sha256"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    const KeyMaterial& key = load_key(c.key);
    ASSERT_EQ(key.signature_algorithm_id, c.algorithm);
    Bytes digest = test::random_bytes(c.digest_len, 3);
    SignerInput input{digest, key.cert_chain, key.spki, key.signature_algorithm_id};
    size_t chain_len = 0;
    for (const Bytes& cert : key.cert_chain) chain_len += 4 + cert.size();

    for (bool v3_also : {false, true}) {
      SCOPED_TRACE(v3_also);
      Result<Bytes> v2 = build_v2_signer(input, v3_also, key);
      ASSERT_TRUE(v2.ok()) << v2.error().message;
      const Bytes& b = v2.value();
      size_t at = 0;
      Bytes signed_data = take_prefixed(b, at);
      Bytes signatures = take_prefixed(b, at);
      Bytes public_key = take_prefixed(b, at);
      EXPECT_EQ(at, b.size());
      EXPECT_EQ(public_key, key.spki);
      size_t a = v3_also ? 12 : 0;
      ASSERT_EQ(signed_data.size(), 28 + c.digest_len + chain_len + a);
      EXPECT_EQ(u32_at(signed_data, 0), c.digest_len + 12);
      EXPECT_EQ(u32_at(signed_data, 4), c.digest_len + 8);
      EXPECT_EQ(u32_at(signed_data, 8), c.algorithm);
      EXPECT_EQ(u32_at(signed_data, 12), c.digest_len);
      EXPECT_EQ(Bytes(signed_data.begin() + 16, signed_data.begin() + 16 + c.digest_len), digest);
      size_t attrs_at = 16 + c.digest_len + 4 + chain_len;
      EXPECT_EQ(u32_at(signed_data, attrs_at), a);
      if (v3_also) {
        EXPECT_EQ(
            to_hex(Bytes(signed_data.begin() + attrs_at + 4, signed_data.begin() + attrs_at + 16)),
            "080000000df0efbe03000000");
      }
      EXPECT_EQ(u32_at(signed_data, signed_data.size() - 4), 0u);
      size_t s = signatures.size() - 12;
      EXPECT_EQ(u32_at(signatures, 0), s + 8);
      EXPECT_EQ(u32_at(signatures, 4), c.algorithm);
      EXPECT_EQ(u32_at(signatures, 8), s);
      Bytes signature(signatures.begin() + 12, signatures.end());
      if (key.key.kind() == KeyKind::Rsa) {
        EXPECT_EQ(signature.size() * 8, key.key.bits());
      }
      EXPECT_EQ(b.size(), 24 + signed_data.size() + s + key.spki.size());
      expect_openssl_verifies(c.key, signed_data, signature, c.openssl_digest);
    }

    Result<Bytes> v3 = build_v3_signer(input, key);
    ASSERT_TRUE(v3.ok()) << v3.error().message;
    const Bytes& b = v3.value();
    size_t at = 0;
    Bytes signed_data = take_prefixed(b, at);
    EXPECT_EQ(u32_at(b, at), 24u);
    EXPECT_EQ(u32_at(b, at + 4), 0x7fffffffu);
    at += 8;
    Bytes signatures = take_prefixed(b, at);
    Bytes public_key = take_prefixed(b, at);
    EXPECT_EQ(at, b.size());
    EXPECT_EQ(public_key, key.spki);
    ASSERT_EQ(signed_data.size(), 32 + c.digest_len + chain_len);
    EXPECT_EQ(u32_at(signed_data, 0), c.digest_len + 12);
    size_t tail = signed_data.size() - 12;
    EXPECT_EQ(to_hex(Bytes(signed_data.begin() + tail, signed_data.end())),
              "18000000ffffff7f00000000");
    Bytes signature(signatures.begin() + 12, signatures.end());
    EXPECT_EQ(b.size(), 32 + signed_data.size() + signature.size() + key.spki.size());
    expect_openssl_verifies(c.key, signed_data, signature, c.openssl_digest);
  }
}

TEST(SigningBlock, CertificateChainInOrder) {
  const KeyMaterial& key = load_key("rsa2048");
  std::vector<Bytes> chain = {test::bytes_of("leaf"), test::bytes_of("intermediate"),
                              test::bytes_of("root!")};
  Bytes digest(32, 1);
  SignerInput input{digest, chain, key.spki, key.signature_algorithm_id};
  Bytes certs;
  for (const Bytes& cert : chain) {
    Bytes p = encode_length_prefixed(cert);
    certs.insert(certs.end(), p.begin(), p.end());
  }
  for (bool v3 : {false, true}) {
    Result<Bytes> signer = v3 ? build_v3_signer(input, key) : build_v2_signer(input, false, key);
    ASSERT_TRUE(signer.ok());
    // signer: u32 signed-data length, then digests (4 + 44), then the certificates field.
    size_t certs_at = 4 + 4 + 44;
    EXPECT_EQ(u32_at(signer.value(), certs_at), certs.size());
    EXPECT_EQ(Bytes(signer.value().begin() + certs_at + 4,
                    signer.value().begin() + certs_at + 4 + certs.size()),
              certs);
  }
}

TEST(SigningBlock, SignAndVerify) {
  const Bytes message = test::bytes_of("signed data");
  const KeyMaterial& rsa = load_key("rsa2048");
  Result<Bytes> first = sign_and_verify(rsa, message);
  Result<Bytes> second = sign_and_verify(rsa, message);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value(), second.value()) << "RSA signatures are deterministic";
  EXPECT_EQ(first.value().size(), 256u);

  const KeyMaterial& ec = load_key("ec256");
  Result<Bytes> e1 = sign_and_verify(ec, message);
  Result<Bytes> e2 = sign_and_verify(ec, message);
  ASSERT_TRUE(e1.ok() && e2.ok());
  EXPECT_NE(e1.value(), e2.value()) << "ECDSA nonces are fresh";
  EXPECT_LE(e1.value().size(), 72u);
  EXPECT_EQ(e1.value()[0], 0x30);

  struct Case {
    const char* name;
    const KeyMaterial& signing;
    const KeyMaterial& certificate;
    const char* message;
  };
  const KeyMaterial& rsa4096 = load_key("rsa4096");
  const Case kCases[] = {
      {"RSA key, other RSA certificate", rsa, rsa4096,
       "generated RSA signature does not verify with the certificate's public key (key/cert "
       "mismatch?)"},
      {"RSA key, EC certificate", rsa, ec,
       "generated RSA signature does not verify with the certificate's public key (key/cert "
       "mismatch?)"},
      {"EC key, RSA certificate", ec, rsa,
       "generated ECDSA signature does not verify with the certificate's public key (key/cert "
       "mismatch?)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    KeyMaterial mixed = c.signing;
    mixed.spki = c.certificate.spki;
    Result<Bytes> r = sign_and_verify(mixed, message);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }

  // A public key BIT STRING that declares unused bits is refused before signing.
  KeyMaterial padded = rsa;
  // SEQUENCE (4-byte header) { AlgorithmIdentifier (15 bytes for rsaEncryption), BIT STRING }
  const size_t bit_string = 4 + 15;
  ASSERT_EQ(padded.spki[bit_string], 0x03);
  ASSERT_EQ(padded.spki[bit_string + 1], 0x82);  // two length bytes follow
  padded.spki[bit_string + 4] = 1;
  Result<ByteView> expected = spki_public_key(padded.spki);
  ASSERT_FALSE(expected.ok());
  Result<Bytes> r = sign_and_verify(padded, message);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, expected.error().message);
}

}  // namespace
}  // namespace brelvantix
