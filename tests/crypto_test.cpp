#include "crypto.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>
#include <thread>
#include <vector>

#include "keys_util.h"
#include "test_util.h"

namespace brelvantix {
namespace {

using test::bytes_of;
using test::cert_public_key;
using test::from_hex;
using test::pem_data;
using test::to_hex;

Result<SigningKey> rsa_pkcs8(const std::string& name) { return rsa_key_from_pkcs8(pem_data(name)); }

TEST(Crypto, RsaKeyPairsBySize) {
  struct Case {
    const char* pk8;
    const char* pkcs1;
    unsigned bits;  // 0: refused
  };
  const Case kCases[] = {
      {"rsa1024.pk8.pem", "rsa1024.pkcs1.pem", 0},
      {"rsa2048.pk8.pem", "rsa2048.pkcs1.pem", 2048},
      {"rsa3072.pk8.pem", "rsa3072.pkcs1.pem", 3072},
      {"rsa4096.pk8.pem", "rsa4096.pkcs1.pem", 4096},
      {"rsa8192.pk8.pem", "rsa8192.pkcs1.pem", 8192},
      {"rsa2048e3.pk8.pem", nullptr, 0},  // exponent 3
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pk8);
    auto pk8 = rsa_key_from_pkcs8(pem_data(c.pk8));
    if (c.bits == 0) {
      EXPECT_FALSE(pk8.ok());
      EXPECT_EQ(ERR_peek_error(), 0u);  // a refusal leaves nothing queued
    } else {
      ASSERT_TRUE(pk8.ok()) << pk8.error().message;
      EXPECT_EQ(pk8.value().bits(), c.bits);
      EXPECT_EQ(pk8.value().kind(), KeyKind::Rsa);
      EXPECT_FALSE(pk8.value().sha512());
    }
    if (c.pkcs1 != nullptr) {
      auto pkcs1 = rsa_key_from_pkcs1(pem_data(c.pkcs1));
      EXPECT_EQ(pkcs1.ok(), c.bits != 0);
      // Each constructor takes only its own form.
      EXPECT_FALSE(rsa_key_from_pkcs1(pem_data(c.pk8)).ok());
      EXPECT_FALSE(rsa_key_from_pkcs8(pem_data(c.pkcs1)).ok());
    }
  }
}

TEST(Crypto, RsaRefusesMalformedOrInconsistentKeys) {
  const Bytes pk8 = pem_data("rsa2048.pk8.pem");
  const Bytes pkcs1 = pem_data("rsa2048.pkcs1.pem");
  ASSERT_TRUE(rsa_key_from_pkcs8(pk8).ok());
  ASSERT_TRUE(rsa_key_from_pkcs1(pkcs1).ok());
  // PrivateKeyInfo: 30 82 xx xx | 02 01 00 | 30 0d 06 09 <rsaEncryption> 05 00 | 04 82 ...
  Bytes version1 = pk8;
  version1[6] = 1;
  Bytes no_null = pk8;  // parameters 05 00 turned into an empty OCTET STRING
  no_null[20] = 0x04;
  Bytes trailing = pk8;
  trailing.push_back(0);
  Bytes truncated(pk8.begin(), pk8.end() - 1);
  for (const Bytes& bad : {version1, no_null, trailing, truncated}) {
    EXPECT_FALSE(rsa_key_from_pkcs8(bad).ok());
  }
  // RSAPrivateKey: flip a bit in the last byte (the CRT coefficient), in the middle of
  // the private exponent, and in the modulus.
  Bytes bad_coefficient = pkcs1;
  bad_coefficient.back() ^= 1;
  Bytes bad_exponent = pkcs1;
  bad_exponent[pkcs1.size() / 2] ^= 0x10;
  Bytes bad_modulus = pkcs1;
  bad_modulus[20] ^= 0x01;
  for (const Bytes& bad : {bad_coefficient, bad_exponent, bad_modulus}) {
    EXPECT_FALSE(rsa_key_from_pkcs1(bad).ok());
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(Crypto, EcdsaP256FromPkcs8) {
  auto key = ecdsa_p256_key_from_pkcs8(pem_data("p256.pk8.pem"));
  ASSERT_TRUE(key.ok()) << key.error().message;
  EXPECT_EQ(key.value().kind(), KeyKind::Ecdsa);
  // Without the public key, on another curve, SEC1 or RSA: refused.
  for (const char* name :
       {"p256.pk8-nopub.pem", "p384.pk8.pem", "p256.sec1.pem", "rsa2048.pk8.pem"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ecdsa_p256_key_from_pkcs8(pem_data(name)).ok());
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  EXPECT_FALSE(rsa_key_from_pkcs8(pem_data("p256.pk8.pem")).ok());
}

// The generator of P-256: the public key of the scalar 1.
const char* kP256G =
    "04"
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

TEST(Crypto, EcdsaP256FromScalar) {
  const Bytes one = from_hex(std::string(62, '0') + "01");
  const Bytes two = from_hex(std::string(62, '0') + "02");
  const Bytes zero(32, 0);
  const Bytes order = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  EXPECT_TRUE(ecdsa_p256_key_from_scalar(one, from_hex(kP256G)).ok());
  Bytes compressed = from_hex(kP256G);
  compressed.resize(33);
  compressed[0] = 0x03;  // 02/03 by the parity of Y; either way not uncompressed
  Bytes off_curve = from_hex(kP256G);
  off_curve.back() ^= 1;
  struct Case {
    const char* name;
    Bytes scalar;
    Bytes point;
  };
  const Case kRefused[] = {
      {"other scalar", two, from_hex(kP256G)},
      {"zero", zero, from_hex(kP256G)},
      {"order", order, from_hex(kP256G)},
      {"31 bytes", Bytes(one.begin() + 1, one.end()), from_hex(kP256G)},
      {"compressed point", one, compressed},
      {"off the curve", one, off_curve},
      {"no point", one, {}},
  };
  for (const Case& c : kRefused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ecdsa_p256_key_from_scalar(c.scalar, c.point).ok());
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(Crypto, SignThenVerify) {
  struct Case {
    const char* key;
    const char* cert;
    bool pkcs8_ec;
    SignatureAlgorithm algorithm;
    size_t signature_len;  // 0: DER, variable
  };
  const Case kCases[] = {
      {"rsa2048.pk8.pem", "rsa2048.crt.pem", false, SignatureAlgorithm::RsaPkcs1Sha256, 256},
      {"rsa3072.pk8.pem", "rsa3072.crt.pem", false, SignatureAlgorithm::RsaPkcs1Sha256, 384},
      {"rsa4096.pk8.pem", "rsa4096.crt.pem", false, SignatureAlgorithm::RsaPkcs1Sha512, 512},
      {"rsa8192.pk8.pem", "rsa8192.crt.pem", false, SignatureAlgorithm::RsaPkcs1Sha512, 1024},
      {"p256.pk8.pem", "p256.crt.pem", true, SignatureAlgorithm::EcdsaP256Sha256, 0},
  };
  const Bytes message = bytes_of("signed data of a v2 signer");
  const Bytes other_rsa = cert_public_key("rsa2048e3.crt.pem");
  const Bytes other_ec = cert_public_key("p256b.crt.pem");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    auto loaded = c.pkcs8_ec ? ecdsa_p256_key_from_pkcs8(pem_data(c.key)) : rsa_pkcs8(c.key);
    ASSERT_TRUE(loaded.ok());
    SigningKey key = loaded.value();
    if (c.algorithm == SignatureAlgorithm::RsaPkcs1Sha512) key = key.with_sha512(true);
    EXPECT_EQ(signature_algorithm(key), c.algorithm);
    const Bytes public_key = cert_public_key(c.cert);
    auto signature = sign(key, message);
    ASSERT_TRUE(signature.ok());
    if (c.signature_len != 0) {
      EXPECT_EQ(signature.value().size(), c.signature_len);
      auto again = sign(key, message);  // PKCS#1 v1.5 is deterministic
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again.value(), signature.value());
    } else {
      EXPECT_LE(signature.value().size(), 72u);
      EXPECT_EQ(signature.value()[0], 0x30);
    }
    EXPECT_TRUE(verify_signature(c.algorithm, public_key, message, signature.value()));
    Bytes tampered = message;
    tampered[0] ^= 1;
    EXPECT_FALSE(verify_signature(c.algorithm, public_key, tampered, signature.value()));
    // The wrong public key, and the wrong digest or algorithm, are rejected.
    const Bytes& wrong = c.pkcs8_ec ? other_ec : other_rsa;
    EXPECT_FALSE(verify_signature(c.algorithm, wrong, message, signature.value()));
    if (!c.pkcs8_ec) {
      const auto other_digest = c.algorithm == SignatureAlgorithm::RsaPkcs1Sha256
                                    ? SignatureAlgorithm::RsaPkcs1Sha512
                                    : SignatureAlgorithm::RsaPkcs1Sha256;
      EXPECT_FALSE(verify_signature(other_digest, public_key, message, signature.value()));
    }
    EXPECT_FALSE(verify_signature(
        c.pkcs8_ec ? SignatureAlgorithm::RsaPkcs1Sha256 : SignatureAlgorithm::EcdsaP256Sha256,
        public_key, message, signature.value()));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(Crypto, EcdsaSignaturesDifferAndVerify) {
  auto key = ecdsa_p256_key_from_pkcs8(pem_data("p256.pk8.pem"));
  ASSERT_TRUE(key.ok());
  const Bytes message = bytes_of("message");
  auto a = sign(key.value(), message);
  auto b = sign(key.value(), message);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value(), b.value());
  const Bytes public_key = cert_public_key("p256.crt.pem");
  EXPECT_TRUE(
      verify_signature(SignatureAlgorithm::EcdsaP256Sha256, public_key, message, b.value()));
  // A key from the scalar signs for the same public key.
  const Bytes sec1 = pem_data("p256.sec1.pem");  // 30 77 02 01 01 04 20 <scalar> ...
  auto from_scalar = ecdsa_p256_key_from_scalar(ByteView(sec1).subspan(7, 32), public_key);
  ASSERT_TRUE(from_scalar.ok());
  auto c = sign(from_scalar.value(), message);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(
      verify_signature(SignatureAlgorithm::EcdsaP256Sha256, public_key, message, c.value()));
}

// Jobs sign with one shared key from several threads at once.
TEST(Crypto, ConcurrentSigning) {
  auto rsa = rsa_pkcs8("rsa2048.pk8.pem");
  auto ec = ecdsa_p256_key_from_pkcs8(pem_data("p256.pk8.pem"));
  ASSERT_TRUE(rsa.ok() && ec.ok());
  const Bytes rsa_public = cert_public_key("rsa2048.crt.pem");
  const Bytes ec_public = cert_public_key("p256.crt.pem");
  const Bytes message = bytes_of("shared");
  const Bytes expected_rsa = sign(rsa.value(), message).value();
  std::vector<int> good(8, 0);
  {
    std::vector<std::thread> threads;
    for (size_t t = 0; t < good.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          auto a = sign(rsa.value(), message);
          auto b = sign(ec.value(), message);
          if (a.ok() && b.ok() && a.value() == expected_rsa &&
              verify_signature(SignatureAlgorithm::EcdsaP256Sha256, ec_public, message,
                               b.value()) &&
              verify_signature(SignatureAlgorithm::RsaPkcs1Sha256, rsa_public, message,
                               a.value())) {
            ++good[t];
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  for (int g : good) EXPECT_EQ(g, 10);
}

// openssl, as an independent peer, verifies our signatures and makes ones we verify.
TEST(Crypto, SignaturesAgreeWithOpenssl) {
  if (!test::have_command("openssl")) GTEST_SKIP() << "openssl not installed";
  test::TempDir dir;
  const Bytes message = bytes_of("interoperable");
  test::write_file(dir.file("msg"), message);
  struct Case {
    const char* key;
    const char* cert;
    const char* digest;
    SignatureAlgorithm algorithm;
  };
  const Case kCases[] = {
      {"rsa2048.pk8.pem", "rsa2048.crt.pem", "-sha256", SignatureAlgorithm::RsaPkcs1Sha256},
      {"rsa4096.pk8.pem", "rsa4096.crt.pem", "-sha512", SignatureAlgorithm::RsaPkcs1Sha512},
      {"p256.pk8.pem", "p256.crt.pem", "-sha256", SignatureAlgorithm::EcdsaP256Sha256},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    const bool ec = c.algorithm == SignatureAlgorithm::EcdsaP256Sha256;
    auto key = ec ? ecdsa_p256_key_from_pkcs8(pem_data(c.key)) : rsa_pkcs8(c.key);
    ASSERT_TRUE(key.ok());
    SigningKey signing = key.value().with_sha512(c.algorithm == SignatureAlgorithm::RsaPkcs1Sha512);
    auto ours = sign(signing, message);
    ASSERT_TRUE(ours.ok());
    test::write_file(dir.file("ours.sig"), ours.value());
    const std::string cert = test::shell_quote(test::key_fixture(c.cert));
    auto verified =
        test::run_command("openssl x509 -in " + cert + " -pubkey -noout > " + dir.file("pub.pem") +
                          " && openssl dgst " + c.digest + " -verify " + dir.file("pub.pem") +
                          " -signature " + dir.file("ours.sig") + " " + dir.file("msg"));
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    auto theirs = test::run_command("openssl dgst " + std::string(c.digest) + " -sign " +
                                    test::shell_quote(test::key_fixture(c.key)) + " -out " +
                                    dir.file("theirs.sig") + " " + dir.file("msg"));
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    EXPECT_TRUE(verify_signature(c.algorithm, cert_public_key(c.cert), message,
                                 test::read_file(dir.file("theirs.sig"))));
  }
}

TEST(Crypto, VerificationRefusesUnusablePublicKeys) {
  if (!test::have_command("openssl")) GTEST_SKIP() << "openssl not installed";
  test::TempDir dir;
  const Bytes message = bytes_of("m");
  test::write_file(dir.file("msg"), message);
  // A valid signature made by a 1024-bit key: the key is too short to be asked for.
  auto made = test::run_command("openssl dgst -sha256 -sign " +
                                test::shell_quote(test::key_fixture("rsa1024.pk8.pem")) + " -out " +
                                dir.file("sig") + " " + dir.file("msg"));
  ASSERT_EQ(made.status, 0);
  EXPECT_FALSE(verify_signature(SignatureAlgorithm::RsaPkcs1Sha256,
                                cert_public_key("rsa1024.crt.pem"), message,
                                test::read_file(dir.file("sig"))));
  // An RSAPublicKey with trailing data, and an EC point given to RSA and back.
  Bytes rsa = cert_public_key("rsa2048.crt.pem");
  rsa.push_back(0);
  auto key = rsa_pkcs8("rsa2048.pk8.pem");
  ASSERT_TRUE(key.ok());
  auto signature = sign(key.value(), message);
  ASSERT_TRUE(signature.ok());
  EXPECT_FALSE(
      verify_signature(SignatureAlgorithm::RsaPkcs1Sha256, rsa, message, signature.value()));
  rsa.pop_back();
  EXPECT_TRUE(
      verify_signature(SignatureAlgorithm::RsaPkcs1Sha256, rsa, message, signature.value()));
  EXPECT_FALSE(verify_signature(SignatureAlgorithm::EcdsaP256Sha256,
                                cert_public_key("p384.crt.pem"), message, signature.value()));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Crypto, Hmac) {
  struct Case {
    DigestAlgorithm algorithm;
    std::string key_hex;
    std::string data;
    const char* mac;
  };
  // RFC 2202 and RFC 4231 test cases 1 and 2.
  std::string key20;
  for (int i = 0; i < 20; ++i) key20 += "0b";
  const Case kCases[] = {
      {kSha1, key20, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {kSha256, key20, "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {kSha384, key20, "Hi There",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b"
       "2fa9cb6"},
      {kSha512, key20, "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274ea"
       "ea3f4e4be9d914eeb61f1702e696c203a126854"},
      {kSha256, "4a656665", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mac);
    const Bytes key = from_hex(c.key_hex);
    EXPECT_EQ(to_hex(hmac(c.algorithm, key, bytes_of(c.data))), c.mac);
    EXPECT_TRUE(hmac_verify(c.algorithm, key, bytes_of(c.data), from_hex(c.mac)));
    Bytes wrong = from_hex(c.mac);
    wrong.back() ^= 1;
    EXPECT_FALSE(hmac_verify(c.algorithm, key, bytes_of(c.data), wrong));
    wrong.pop_back();
    EXPECT_FALSE(hmac_verify(c.algorithm, key, bytes_of(c.data), wrong));
    EXPECT_FALSE(hmac_verify(c.algorithm, key, bytes_of(c.data), {}));
  }
}

TEST(Crypto, Pbkdf2) {
  // RFC 6070 and the SHA-256 vectors widely published beside it.
  EXPECT_EQ(to_hex([] {
              Bytes out(20);
              pbkdf2_hmac(kSha1, bytes_of("password"), bytes_of("salt"), 2, out);
              return out;
            }()),
            "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
  EXPECT_EQ(to_hex([] {
              Bytes out(32);
              pbkdf2_hmac(kSha256, bytes_of("password"), bytes_of("salt"), 1, out);
              return out;
            }()),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  // Everything else against Python's hashlib: short and empty salts and passwords,
  // lengths beyond one block.
  if (!test::have_command("python3")) GTEST_SKIP() << "python3 not installed";
  struct Case {
    DigestAlgorithm algorithm;
    const char* python_name;
    std::string password;
    std::string salt;
    uint32_t iterations;
    size_t len;
  };
  const Case kCases[] = {
      {kSha1, "sha1", "", "", 1, 16},
      {kSha256, "sha256", "pässword", "12345678", 2048, 32},
      {kSha384, "sha384", "a", "s", 3, 100},
      {kSha512, "sha512", "keystore", "saltsaltsaltsalt", 10000, 64},
      {kSha256, "sha256", "x", "y", 1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.python_name);
    Bytes out(c.len);
    pbkdf2_hmac(c.algorithm, bytes_of(c.password), bytes_of(c.salt), c.iterations, out);
    auto python = test::run_command(
        "python3 -c 'import hashlib,sys; print(hashlib.pbkdf2_hmac(sys.argv[1], "
        "bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), int(sys.argv[4]), "
        "int(sys.argv[5])).hex())' " +
        std::string(c.python_name) + " '" + to_hex(bytes_of(c.password)) + "' '" +
        to_hex(bytes_of(c.salt)) + "' " + std::to_string(c.iterations) + " " +
        std::to_string(c.len));
    ASSERT_EQ(python.status, 0) << python.err;
    EXPECT_EQ(to_hex(out) + "\n", python.out);
  }
  Bytes none;
  pbkdf2_hmac(kSha256, bytes_of("p"), bytes_of("s"), 1, none);  // a zero-length key is no error
}

TEST(Crypto, AesBlockDecryption) {
  // FIPS-197 appendix C.
  struct Case {
    std::string key;
    std::string ciphertext;
  };
  const Case kCases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  const std::string plaintext = "00112233445566778899aabbccddeeff";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    AesDecryptKey key(from_hex(c.key));
    Bytes block = from_hex(c.ciphertext);
    Bytes out(16);
    key.decrypt_block(block.data(), out.data());
    EXPECT_EQ(to_hex(out), plaintext);
    key.decrypt_block(block.data(), block.data());  // in place, and the key is reusable
    EXPECT_EQ(to_hex(block), plaintext);
    Bytes three = from_hex(c.ciphertext + c.ciphertext + c.ciphertext);
    key.decrypt_blocks(three, three.data());
    EXPECT_EQ(to_hex(three), plaintext + plaintext + plaintext);
  }
}

}  // namespace
}  // namespace brelvantix
