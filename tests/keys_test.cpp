#include "key_material.h"

#include "der.h"
#include "keystore.h"
#include "pem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "der_builder.h"
#include "keys_util.h"
#include "test_util.h"

namespace brelvantix {
namespace {

using test::bytes_of;
using test::cat;
using test::der;
using test::from_hex;
using test::key_fixture;
using test::pem_data;

// ---- Certificates ----

TEST(Keys, SpkiPublicKey) {
  struct Case {
    const char* name;
    std::string hex;
    const char* result;  // hex of the key, or the error
    bool ok;
  };
  const Case kCases[] = {
      {"plain", "3009 3003 060100 0302 00 aa", "aa", true},
      {"empty key", "3007 3003 060100 0301 00", "", true},
      {"unused bits", "3009 3003 060100 0302 01 aa",
       "unexpected BIT STRING padding in SubjectPublicKeyInfo", false},
      {"empty BIT STRING", "3007 3003 060100 0300",
       "unexpected BIT STRING padding in SubjectPublicKeyInfo", false},
      {"not a BIT STRING", "3009 3003 060100 0402 00 aa",
       "expected DER tag 0x03, found 0x04 at offset 7", false},
      {"not a SEQUENCE", "3109 3003 060100 0302 00 aa",
       "expected DER tag 0x30, found 0x31 at offset 0", false},
      {"truncated", "3009 3003 060100 0302 00", "truncated or malformed DER", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes spki = from_hex(c.hex);
    auto key = spki_public_key(spki);
    if (c.ok) {
      ASSERT_TRUE(key.ok()) << key.error().message;
      EXPECT_EQ(test::to_hex(key.value()), c.result);
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().message, c.result);
    }
  }
}

// The DER certificates of a PEM fixture, in order.
std::vector<Bytes> pem_certs(const std::string& name) {
  std::vector<Bytes> out;
  auto blocks = parse_pem(test::read_file(key_fixture(name)));
  if (!blocks.ok()) std::abort();
  for (PemBlock& b : blocks.value()) out.push_back(std::move(b.data));
  return out;
}

TEST(Keys, CertIssuerAndSubject) {
  // leaf (no version element), intermediate, root (v3).
  const std::vector<Bytes> chain = pem_certs("chain3.pem");
  ASSERT_EQ(chain.size(), 3u);
  std::vector<IssuerAndSubject> names;
  for (const Bytes& cert : chain) {
    auto n = cert_issuer_and_subject(cert);
    ASSERT_TRUE(n.ok()) << n.error().message;
    names.push_back(n.value());
  }
  auto eq = [](ByteView a, ByteView b) { return std::ranges::equal(a, b); };
  EXPECT_TRUE(eq(names[0].issuer, names[1].subject));
  EXPECT_TRUE(eq(names[1].issuer, names[2].subject));
  EXPECT_TRUE(eq(names[2].issuer, names[2].subject));
  EXPECT_FALSE(eq(names[0].issuer, names[0].subject));
  // Each is a whole Name element: a SEQUENCE, header included.
  EXPECT_EQ(names[0].subject[0], 0x30);
  EXPECT_EQ(skip_der_element(names[0].subject, 0).value(), names[0].subject.size());
  // Truncated certificates fail with the reader's message.
  Bytes truncated(chain[0].begin(), chain[0].begin() + 40);
  auto bad = cert_issuer_and_subject(truncated);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "truncated or malformed DER");
}

// ---- Key material from files ----

struct Outcome {
  const char* key;
  const char* cert;
  const char* description;  // nullptr: an error
  uint32_t id;
  const char* error = nullptr;  // after "<key path>: "
};

const char* kUnsupported =
    "unsupported private key: expected unencrypted PKCS#8 (or PKCS#1) RSA 2048..8192-bit, or "
    "PKCS#8 / SEC1 EC P-256";
const char* kEncrypted =
    "encrypted PKCS#8 keys are not supported; decrypt with `openssl pkcs8 -in key.pem -out "
    "key.pk8 -nocrypt`";
const char* kMismatch =
    "EC private key does not match the certificate's public key, or is not P-256";

TEST(Keys, KeyMaterialFromFixtures) {
  const Outcome kCases[] = {
      {"rsa2048.pk8.pem", "rsa2048.crt.pem", "RSA-2048 / PKCS#1 v1.5 / SHA-256", 0x0103},
      {"rsa2048.pkcs1.pem", "rsa2048.crt.pem", "RSA-2048 / PKCS#1 v1.5 / SHA-256", 0x0103},
      {"rsa2048.pk8.der", "rsa2048.crt.der", "RSA-2048 / PKCS#1 v1.5 / SHA-256", 0x0103},
      {"rsa2048.pkcs1.der", "rsa2048.crt.pem", "RSA-2048 / PKCS#1 v1.5 / SHA-256", 0x0103},
      {"rsa3072.pk8.pem", "rsa3072.crt.pem", "RSA-3072 / PKCS#1 v1.5 / SHA-256", 0x0103},
      {"rsa3072.pkcs1.pem", "rsa3072.crt.pem", "RSA-3072 / PKCS#1 v1.5 / SHA-256", 0x0103},
      {"rsa4096.pk8.pem", "rsa4096.crt.pem", "RSA-4096 / PKCS#1 v1.5 / SHA-512", 0x0104},
      {"rsa4096.pkcs1.pem", "rsa4096.crt.pem", "RSA-4096 / PKCS#1 v1.5 / SHA-512", 0x0104},
      {"rsa8192.pk8.pem", "rsa8192.crt.pem", "RSA-8192 / PKCS#1 v1.5 / SHA-512", 0x0104},
      {"rsa8192.pkcs1.pem", "rsa8192.crt.pem", "RSA-8192 / PKCS#1 v1.5 / SHA-512", 0x0104},
      {"rsa1024.pk8.pem", "rsa1024.crt.pem", nullptr, 0, kUnsupported},
      {"rsa1024.pkcs1.pem", "rsa1024.crt.pem", nullptr, 0, kUnsupported},
      {"rsa2048e3.pk8.pem", "rsa2048e3.crt.pem", nullptr, 0, kUnsupported},
      {"rsa2048.enc.pem", "rsa2048.crt.pem", nullptr, 0, kEncrypted},
      {"rsa2048.enc.der", "rsa2048.crt.pem", nullptr, 0, kUnsupported},
      {"p256.enc.pem", "p256.crt.pem", nullptr, 0, kEncrypted},
      {"p256.pk8.pem", "p256.crt.pem", "ECDSA P-256 / SHA-256", 0x0201},
      {"p256.pk8.der", "p256.crt.der", "ECDSA P-256 / SHA-256", 0x0201},
      {"p256.sec1.pem", "p256.crt.pem", "ECDSA P-256 / SHA-256", 0x0201},
      {"p256.sec1.der", "p256.crt.pem", "ECDSA P-256 / SHA-256", 0x0201},
      {"p256.sec1-nopub.pem", "p256.crt.pem", "ECDSA P-256 / SHA-256", 0x0201},
      {"p256.pk8-nopub.pem", "p256.crt.pem", "ECDSA P-256 / SHA-256", 0x0201},
      {"p256.sec1-explicit.pem", "p256.crt.pem", "ECDSA P-256 / SHA-256", 0x0201},
      // PKCS#8 with the public key goes through libcrypto and is not compared here.
      {"p256.pk8.pem", "p256b.crt.pem", "ECDSA P-256 / SHA-256", 0x0201},
      {"p256.sec1.pem", "p256b.crt.pem", nullptr, 0, kMismatch},
      {"p256.sec1.pem", "rsa2048.crt.pem", nullptr, 0, kMismatch},
      {"p256.pk8-nopub.pem", "p256b.crt.pem", nullptr, 0, kMismatch},
      {"p384.pk8.pem", "p384.crt.pem", nullptr, 0, kUnsupported},
      {"p384.sec1.pem", "p384.crt.pem", nullptr, 0, kUnsupported},
      {"p256.combined.pem", "p256.combined.pem", "ECDSA P-256 / SHA-256", 0x0201},
      {"p256.pk8.pem", "chain3.pem", "ECDSA P-256 / SHA-256", 0x0201},
      {"p256.sec1.pem", "chain3.der", "ECDSA P-256 / SHA-256", 0x0201},
  };
  for (const Outcome& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + " + " + c.cert);
    const std::string key_path = key_fixture(c.key);
    auto material = load_key_material(KeySourceFiles{key_path, key_fixture(c.cert)});
    if (c.description == nullptr) {
      ASSERT_FALSE(material.ok());
      EXPECT_EQ(material.error().message, key_path + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(material.ok()) << material.error().message;
    const KeyMaterial& m = material.value();
    EXPECT_EQ(m.description, c.description);
    EXPECT_EQ(m.signature_algorithm_id, c.id);
    const bool sha512 = c.id == 0x0104;
    EXPECT_EQ(m.digest_algorithm, sha512 ? kSha512 : kSha256);
    EXPECT_EQ(m.key.sha512(), sha512);
    EXPECT_EQ(m.key.kind(), c.id == 0x0201 ? KeyKind::Ecdsa : KeyKind::Rsa);
    // The spki is a whole element of the leaf certificate.
    ASSERT_FALSE(m.cert_chain.empty());
    EXPECT_EQ(skip_der_element(m.spki, 0).value(), m.spki.size());
    const Bytes& leaf = m.cert_chain[0];
    EXPECT_NE(std::search(leaf.begin(), leaf.end(), m.spki.begin(), m.spki.end()), leaf.end());
    EXPECT_EQ(m.cert_chain.size(), std::string(c.cert).starts_with("chain3") ? 3u : 1u);
    // Whatever was loaded signs, and (the certificate matching) verifies.
    auto signature = sign(m.key, bytes_of("data"));
    ASSERT_TRUE(signature.ok());
    if (std::string(c.cert) != "p256b.crt.pem") {
      EXPECT_TRUE(verify_signature(signature_algorithm(m.key), spki_public_key(m.spki).value(),
                                   bytes_of("data"), signature.value()));
    }
  }
}

const char* kP256G =
    "04"
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
const char* kEcAlgorithm = "3013 0607 2a8648ce3d0201 0608 2a8648ce3d030107";

// A minimal certificate around a SubjectPublicKeyInfo: only the fields' positions matter.
Bytes cert_with_spki(const Bytes& spki, bool with_version) {
  Bytes fields =
      cat({with_version ? from_hex("a003 020102") : Bytes{}, from_hex("020101"), from_hex("3000"),
           from_hex("3000"), from_hex("3000"), from_hex("3000"), spki});
  return der(0x30, cat({der(0x30, fields), from_hex("3000"), from_hex("030100")}));
}

Bytes p256_g_cert(bool with_version = true) {
  return cert_with_spki(
      der(0x30, cat({from_hex(kEcAlgorithm), der(0x03, from_hex(std::string("00") + kP256G))})),
      with_version);
}

// A SEC1 ECPrivateKey with the given private-key octets and nothing else.
Bytes sec1(const std::string& private_key_hex) {
  return der(0x30, cat({from_hex("020101"), der(0x04, from_hex(private_key_hex))}));
}

Result<KeyMaterial> build(std::vector<KeyBlock> blocks, Bytes cert) {
  std::vector<Bytes> chain;
  chain.push_back(std::move(cert));
  return build_key_material(std::move(blocks), std::move(chain));
}

TEST(Keys, BuildKeyMaterialFromOwnEcReading) {
  const std::string one31 = std::string(60, '0') + "01";
  struct Case {
    const char* name;
    Bytes block;
    const char* error;  // nullptr: ECDSA
  };
  const Bytes pk8_without_public = der(0x30, cat({from_hex("020100"), from_hex(kEcAlgorithm),
                                                  der(0x04, sec1(std::string(62, '0') + "01"))}));
  const Bytes pk8_without_curve =
      der(0x30, cat({from_hex("020100"), from_hex("3009 0607 2a8648ce3d0201"),
                     der(0x04, sec1(std::string(62, '0') + "01"))}));
  const Bytes pk8_other_curve =
      der(0x30, cat({from_hex("020100"), from_hex("3010 0607 2a8648ce3d0201 0605 2b81040022"),
                     der(0x04, sec1(std::string(62, '0') + "01"))}));
  const Case kCases[] = {
      {"32 bytes", sec1(std::string(62, '0') + "01"), nullptr},
      {"31 bytes", sec1(one31), nullptr},
      {"1 byte", sec1("01"), nullptr},
      {"33 bytes with a leading zero", sec1(std::string(64, '0') + "01"), nullptr},
      {"33 bytes without a leading zero", sec1("01" + std::string(62, '0') + "01"), kUnsupported},
      {"scalar 2", sec1(std::string(62, '0') + "02"), kMismatch},
      {"zero scalar", sec1(std::string(64, '0')), kMismatch},
      {"PKCS#8 without the public key", pk8_without_public, nullptr},
      {"PKCS#8 without the curve", pk8_without_curve, nullptr},
      {"PKCS#8 on another curve", pk8_other_curve, kUnsupported},
      {"not a SEQUENCE", from_hex("0400"), kUnsupported},
      {"empty", {}, kUnsupported},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<KeyBlock> blocks;
    blocks.push_back(KeyBlock{std::string("EC PRIVATE KEY"), c.block});
    auto material = build(std::move(blocks), p256_g_cert());
    if (c.error == nullptr) {
      ASSERT_TRUE(material.ok()) << material.error().message;
      EXPECT_EQ(material.value().description, "ECDSA P-256 / SHA-256");
    } else {
      ASSERT_FALSE(material.ok());
      EXPECT_EQ(material.error().message, c.error);
    }
  }
}

TEST(Keys, BuildKeyMaterialBlockOrderAndMessages) {
  const Bytes good = sec1(std::string(62, '0') + "01");
  const Bytes mismatched = sec1(std::string(62, '0') + "02");
  const Bytes encrypted = pem_data("p256.enc.pem");
  struct Case {
    const char* name;
    std::vector<KeyBlock> blocks;
    const char* error;  // nullptr: success
  };
  std::vector<Case> cases;
  cases.push_back(
      {"bad then good", {{"PRIVATE KEY", from_hex("3000")}, {"EC PRIVATE KEY", good}}, nullptr});
  cases.push_back(
      {"good then bad", {{"EC PRIVATE KEY", good}, {"PRIVATE KEY", from_hex("3000")}}, nullptr});
  cases.push_back({"two failures: the last one's message",
                   {{"EC PRIVATE KEY", mismatched}, {"ENCRYPTED PRIVATE KEY", encrypted}},
                   kEncrypted});
  cases.push_back({"two failures, other order",
                   {{"ENCRYPTED PRIVATE KEY", encrypted}, {"EC PRIVATE KEY", mismatched}},
                   kMismatch});
  cases.push_back({"encrypted bytes as PRIVATE KEY", {{"PRIVATE KEY", encrypted}}, kUnsupported});
  cases.push_back({"encrypted bytes without label", {{std::nullopt, encrypted}}, kUnsupported});
  cases.push_back({"label case matters", {{"encrypted private key", encrypted}}, kUnsupported});
  cases.push_back({"no blocks", {}, "no key found"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto material = build(std::move(c.blocks), p256_g_cert());
    if (c.error == nullptr) {
      EXPECT_TRUE(material.ok()) << material.error().message;
    } else {
      ASSERT_FALSE(material.ok());
      EXPECT_EQ(material.error().message, c.error);
    }
  }
}

TEST(Keys, BuildKeyMaterialCertificateFirst) {
  const Bytes good = sec1(std::string(62, '0') + "01");
  auto blocks = [&] { return std::vector<KeyBlock>{{"EC PRIVATE KEY", good}}; };
  // Without the version element the SubjectPublicKeyInfo is found all the same.
  auto no_version = build(blocks(), p256_g_cert(false));
  ASSERT_TRUE(no_version.ok()) << no_version.error().message;
  Bytes cert = p256_g_cert();
  auto material = build(blocks(), cert);
  ASSERT_TRUE(material.ok());
  EXPECT_EQ(test::to_hex(spki_public_key(material.value().spki).value()), kP256G);
  struct Case {
    const char* name;
    Bytes cert;
    const char* error;
  };
  const Case kCases[] = {
      {"truncated", Bytes(cert.begin(), cert.end() - 10),
       "cannot locate SubjectPublicKeyInfo in certificate: truncated or malformed DER"},
      {"no SEQUENCE where the key belongs", cert_with_spki(from_hex("0400"), true),
       "cannot locate SubjectPublicKeyInfo in certificate: expected DER tag 0x30, found 0x04 at "
       "offset 20"},
      {"unused bits",
       cert_with_spki(der(0x30, cat({from_hex(kEcAlgorithm), from_hex("030101")})), true),
       "unexpected BIT STRING padding in SubjectPublicKeyInfo"},
      {"key blocks are not looked at", Bytes(cert.begin(), cert.begin() + 1),
       "cannot locate SubjectPublicKeyInfo in certificate: truncated or malformed DER"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto bad = build(blocks(), c.cert);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, c.error);
  }
}

// ---- Loading from files ----

TEST(Keys, LoadKeyMaterialFromFiles) {
  test::TempDir dir;
  const std::string key = key_fixture("p256.sec1.pem");
  const std::string cert = key_fixture("p256.crt.pem");
  const Bytes cert_der = test::read_file(key_fixture("p256.crt.der"));
  const Bytes chain_der = test::read_file(key_fixture("chain3.der"));
  const std::string key_pem = test::read_text(key);
  test::write_file(dir.file("ws-key.pem"), " \t\r\n\f" + key_pem);
  test::write_file(dir.file("vt-key.pem"), "\v" + key_pem);
  test::write_file(dir.file("certs-only.pem"), test::read_text(cert));
  test::write_file(dir.file("empty"), "");
  test::write_file(dir.file("blank"), " \n\t ");
  test::write_file(dir.file("two.der"), cat({cert_der, cert_der}));
  test::write_file(dir.file("two+1.der"), cat({cert_der, cert_der, from_hex("30")}));
  test::write_file(dir.file("two+int.der"), cat({cert_der, from_hex("020100")}));
  test::write_file(dir.file("key-as-cert.pem"), key_pem);
  test::write_file(dir.file("bad.pem"),
                   "-----BEGIN CERTIFICATE-----\n*\n-----END CERTIFICATE-----\n");
  test::write_file(dir.file("ws-cert.der"), cat({from_hex("20"), cert_der}));
  test::write_file(dir.file("pkcs1+cert.pem"), test::read_text(key_fixture("rsa2048.pkcs1.pem")) +
                                                   test::read_text(key_fixture("rsa2048.crt.pem")));
  struct Case {
    std::string key;
    std::string cert;
    std::string result;  // description or the whole message
    size_t chain_len = 0;
  };
  const std::string missing = dir.file("missing");
  const Case kCases[] = {
      {dir.file("ws-key.pem"), cert, "ECDSA P-256 / SHA-256", 1},
      {dir.file("pkcs1+cert.pem"), dir.file("pkcs1+cert.pem"), "RSA-2048 / PKCS#1 v1.5 / SHA-256",
       1},
      {key, dir.file("two.der"), "ECDSA P-256 / SHA-256", 2},
      {key, key_fixture("chain3.der"), "ECDSA P-256 / SHA-256", 3},
      {dir.file("vt-key.pem"), cert, dir.file("vt-key.pem") + ": " + kUnsupported},
      {dir.file("empty"), cert, dir.file("empty") + ": " + kUnsupported},
      {dir.file("blank"), cert, dir.file("blank") + ": " + kUnsupported},
      {dir.file("certs-only.pem"), cert,
       dir.file("certs-only.pem") + ": no PRIVATE KEY block in PEM file"},
      {dir.file("bad.pem"), cert, dir.file("bad.pem") + ": invalid base64 character '*'"},
      {missing, cert, missing + ": No such file or directory (os error 2)"},
      {key, missing, missing + ": No such file or directory (os error 2)"},
      {dir.path(), cert, dir.path() + ": Is a directory (os error 21)"},
      {"/dev/zero", cert, "/dev/zero: larger than 64 MiB"},
      {key, "/dev/zero", "/dev/zero: larger than 64 MiB"},
      // The key file is judged first, then the certificate file.
      {dir.file("certs-only.pem"), dir.file("empty"),
       dir.file("certs-only.pem") + ": no PRIVATE KEY block in PEM file"},
      {key, dir.file("empty"), dir.file("empty") + ": no certificate found"},
      {key, dir.file("key-as-cert.pem"), dir.file("key-as-cert.pem") + ": no certificate found"},
      {key, dir.file("bad.pem"), dir.file("bad.pem") + ": invalid base64 character '*'"},
      {key, dir.file("two+1.der"), dir.file("two+1.der") + ": truncated or malformed DER"},
      {key, dir.file("two+int.der"),
       dir.file("two+int.der") + ": certificate file is neither PEM nor DER"},
      {key, dir.file("ws-cert.der"),
       dir.file("ws-cert.der") + ": certificate file is neither PEM nor DER"},
      {key, key_fixture("rsa2048.crt.pem"), key + ": " + kMismatch},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key + " + " + c.cert);
    auto material = load_key_material(KeySourceFiles{c.key, c.cert});
    if (c.chain_len != 0) {
      ASSERT_TRUE(material.ok()) << material.error().message;
      EXPECT_EQ(material.value().description, c.result);
      EXPECT_EQ(material.value().cert_chain.size(), c.chain_len);
    } else {
      ASSERT_FALSE(material.ok());
      EXPECT_EQ(material.error().message, c.result);
    }
  }
  // The chain is kept in file order, exactly as found.
  auto chain = load_key_material(KeySourceFiles{key, key_fixture("chain3.pem")});
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(
      cat({chain.value().cert_chain[0], chain.value().cert_chain[1], chain.value().cert_chain[2]}),
      chain_der);
}

// ---- Reading key files ----

TEST(Keys, ReadKeyFile) {
  test::TempDir dir;
  const Bytes small = test::random_bytes(200'000, 7);  // more than the first buffer
  test::write_file(dir.file("small"), small);
  test::write_file(dir.file("empty"), "");
  // Sparse files: no 64 MiB of real data is written.
  constexpr uint64_t kLimit = 67'108'864;
  for (const auto& [name, len] : {std::pair{"limit", kLimit}, std::pair{"limit+1", kLimit + 1}}) {
    test::write_file(dir.file(name), "");
    ASSERT_EQ(::truncate(dir.file(name).c_str(), static_cast<off_t>(len)), 0);
  }
  struct Case {
    std::string path;
    std::optional<size_t> len;  // absent: an error
    std::string error;
  };
  const Case kCases[] = {
      {dir.file("small"), small.size(), ""},
      {dir.file("empty"), 0, ""},
      {dir.file("limit"), kLimit, ""},
      {dir.file("limit+1"), std::nullopt, "larger than 64 MiB"},
      {"/dev/zero", std::nullopt, "larger than 64 MiB"},
      {"/dev/null", 0, ""},
      {dir.file("missing"), std::nullopt, "No such file or directory (os error 2)"},
      {dir.path(), std::nullopt, "Is a directory (os error 21)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto file = read_key_file(c.path);
    if (!c.len) {
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(file.ok()) << file.error().message;
    ASSERT_EQ(file.value().size(), *c.len);
    if (c.path == dir.file("small")) {
      EXPECT_EQ(file.value(), small);
    } else {  // the sparse file and /dev/null hold only zeros
      EXPECT_TRUE(
          std::all_of(file.value().begin(), file.value().end(), [](uint8_t b) { return b == 0; }));
    }
  }
}

TEST(Keys, ReadKeyFileFromAPipe) {
  test::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Written in small pieces, as a pipe delivers them: the reader must go on to the end.
  const Bytes data = test::random_bytes(300'000, 11);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (size_t at = 0; at < data.size();) {
      const size_t n = std::min<size_t>(4093, data.size() - at);
      const ssize_t put = ::write(fd, data.data() + at, n);
      ASSERT_GT(put, 0);
      at += static_cast<size_t>(put);
    }
    ::close(fd);
  });
  auto file = read_key_file(fifo);
  writer.join();
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_EQ(file.value(), data);
}

// ---- Keystores ----

TEST(Keys, LoadKeyMaterialFromKeystore) {
  test::TempDir dir;
  test::write_file(dir.file("short"), from_hex("feedfe"));
  test::write_file(dir.file("jceks"), from_hex("cececece00000002"));
  test::write_file(dir.file("jks"), from_hex("feedfeed00000002"));
  test::write_file(dir.file("p12"), from_hex("30030201 03"));
  test::write_file(dir.file("text"), "hello world");
  const std::string missing = dir.file("missing");
  struct Case {
    KeySourceKeystore source;
    std::string error;
  };
  const std::string ks_pass_required =
      "--ks-pass is required with --ks (pass:<pw>, env:<VAR>, file:<path> or stdin)";
  const Case kCases[] = {
      {{missing, std::nullopt, std::nullopt, std::nullopt}, ks_pass_required},
      {{missing, "bad", std::nullopt, std::nullopt},
       "--ks-pass: expected pass:<password>, env:<VAR>, file:<path> or stdin"},
      {{missing, "pass:x", std::nullopt, "bad"},
       "--key-pass: expected pass:<password>, env:<VAR>, file:<path> or stdin"},
      {{missing, "pass:x", std::nullopt, std::nullopt},
       missing + ": No such file or directory (os error 2)"},
      {{"/dev/zero", "pass:x", std::nullopt, std::nullopt}, "/dev/zero: larger than 64 MiB"},
      {{dir.file("short"), "pass:x", std::nullopt, std::nullopt},
       dir.file("short") + ": not a JKS keystore"},
      {{dir.file("text"), "pass:x", std::nullopt, std::nullopt},
       dir.file("text") + ": not a JKS keystore"},
      {{dir.file("jceks"), "pass:x", std::nullopt, std::nullopt},
       dir.file("jceks") +
           ": JCEKS keystores are not supported (convert with keytool -importkeystore "
           "-deststoretype JKS)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    auto material = load_key_material(c.source);
    ASSERT_FALSE(material.ok());
    EXPECT_EQ(material.error().message, c.error);
  }
  // JKS and PKCS#12 files go on to their readers (whose messages carry the path too).
  for (const char* name : {"jks", "p12"}) {
    SCOPED_TRACE(name);
    auto material = load_key_material(KeySourceKeystore{dir.file(name), "pass:x", "a", "pass:y"});
    ASSERT_FALSE(material.ok());
    const std::string& message = material.error().message;
    EXPECT_TRUE(message.starts_with(dir.file(name) + ": ")) << message;
    EXPECT_EQ(message.find("not a JKS keystore"), std::string::npos) << message;
    EXPECT_EQ(message.find("JCEKS"), std::string::npos) << message;
  }
}

// The run reads the keystore itself and hands the bytes (or the error) to the loader,
// which must use them instead of opening the path again, and must still report a
// password error before the read error.
TEST(Keys, LoadKeyMaterialFromAHandedKeystore) {
  test::TempDir dir;
  const std::string missing = dir.file("missing");
  const std::string on_disk = dir.file("jceks");
  test::write_file(on_disk, from_hex("cececece00000002"));
  const Bytes p12 = test::read_file(test::data_path("pkcs12/openssl-ec.p12"));
  ASSERT_FALSE(p12.empty());
  const std::string ks_pass_required =
      "--ks-pass is required with --ks (pass:<pw>, env:<VAR>, file:<path> or stdin)";
  const Result<Bytes> unreadable = Error{"Input/output error (os error 5)"};
  const char* kEc = "ECDSA P-256 / SHA-256";
  struct Case {
    const char* name;
    KeySourceKeystore source;
    Result<Bytes> handed;
    const char* description;  // nullptr: loading fails with `error`
    std::string error;
  };
  const Case kCases[] = {
      {"handed bytes, path missing",
       {missing, "pass:android", std::nullopt, std::nullopt},
       p12,
       kEc,
       ""},
      {"handed bytes win over the file",
       {on_disk, "pass:android", std::nullopt, std::nullopt},
       p12,
       kEc,
       ""},
      {"handed short file",
       {on_disk, "pass:x", std::nullopt, std::nullopt},
       from_hex("feedfe"),
       nullptr,
       on_disk + ": not a JKS keystore"},
      {"handed read error",
       {on_disk, "pass:x", std::nullopt, std::nullopt},
       unreadable,
       nullptr,
       on_disk + ": Input/output error (os error 5)"},
      {"handed oversize",
       {missing, "pass:x", std::nullopt, std::nullopt},
       Error{"larger than 64 MiB"},
       nullptr,
       missing + ": larger than 64 MiB"},
      // Passwords come first, whatever the run found.
      {"no --ks-pass",
       {missing, std::nullopt, std::nullopt, std::nullopt},
       unreadable,
       nullptr,
       ks_pass_required},
      {"bad --ks-pass",
       {missing, "bad", std::nullopt, std::nullopt},
       unreadable,
       nullptr,
       "--ks-pass: expected pass:<password>, env:<VAR>, file:<path> or stdin"},
      {"bad --key-pass",
       {missing, "pass:x", std::nullopt, "bad"},
       unreadable,
       nullptr,
       "--key-pass: expected pass:<password>, env:<VAR>, file:<path> or stdin"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (size_t workers : {1, 4}) {
      SCOPED_TRACE(workers);
      auto material = load_key_material(c.source, KeyLoadInputs{c.handed, workers});
      if (c.description != nullptr) {
        ASSERT_TRUE(material.ok()) << material.error().message;
        EXPECT_EQ(material.value().description, c.description);
      } else {
        ASSERT_FALSE(material.ok());
        EXPECT_EQ(material.error().message, c.error);
      }
    }
  }
  // The loader reads nothing it was handed: the file on disk is still the JCEKS one.
  EXPECT_EQ(test::read_file(on_disk), from_hex("cececece00000002"));

  // The cell gets the same.
  KeyCell cell;
  load_key_into_cell(cell, KeySourceKeystore{missing, "pass:android", std::nullopt, std::nullopt},
                     KeyLoadInputs{p12, 2});
  ASSERT_NE(cell.key.get(), nullptr);
  ASSERT_TRUE(cell.key.get()->ok()) << cell.key.get()->error().message;
  EXPECT_EQ(cell.key.get()->value().description, "ECDSA P-256 / SHA-256");
  EXPECT_NE(cell.load_time.get(), nullptr);
}

// ---- Key-entry selection ----

KeyEntry plain_entry(const std::string& alias, const std::string& key, const std::string& cert) {
  KeyEntry e;
  e.kind = KeyEntryKind::Plain;
  e.alias = alias;
  e.payload = pem_data(key);
  e.chain = pem_certs(cert);
  return e;
}

TEST(Keys, SelectKeyEntry) {
  const std::string path = "store.jks";
  auto entries = [] {
    std::vector<KeyEntry> list;
    list.push_back(plain_entry("a", "rsa2048.pk8.pem", "rsa2048.crt.pem"));
    list.push_back(plain_entry("σας", "p256.pk8.pem", "p256.crt.pem"));
    list.push_back(plain_entry("Upper", "p256.pk8.pem", "p256.crt.pem"));
    KeyEntry failed;
    failed.kind = KeyEntryKind::Failed;
    failed.alias = "failed";
    failed.payload = bytes_of("wrong key password");
    failed.chain = pem_certs("p256.crt.pem");
    list.push_back(failed);
    KeyEntry prot;
    prot.kind = KeyEntryKind::Protected;
    prot.alias = "prot";
    prot.protected_key = bytes_of("p256.pk8.pem");
    prot.chain = pem_certs("p256.crt.pem");
    list.push_back(prot);
    KeyEntry no_chain = prot;
    no_chain.alias = "nochain";
    no_chain.chain.clear();
    list.push_back(no_chain);
    list.push_back(plain_entry("badkey", "p384.pk8.pem", "p384.crt.pem"));
    return list;
  };
  // The protected key names a fixture; "open" is the only right password.
  int calls = 0;
  const UnprotectKey unprotect = [&](ByteView protected_key,
                                     const std::string& password) -> Result<Bytes> {
    ++calls;
    if (password != "open") return Error{"wrong key password"};
    return pem_data(std::string(protected_key.begin(), protected_key.end()));
  };
  const std::string all = "a, σας, Upper, failed, prot, nochain, badkey";
  struct Case {
    std::optional<std::string> alias;
    std::string password;
    std::string result;  // description or message
    bool ok;
  };
  const Case kCases[] = {
      {"a", "x", "RSA-2048 / PKCS#1 v1.5 / SHA-256", true},
      {"A", "x", "RSA-2048 / PKCS#1 v1.5 / SHA-256", true},
      {"ΣΑΣ", "x", "ECDSA P-256 / SHA-256", true},  // final sigma
      {"σασ", "x", "store.jks: key alias σασ not found (available: " + all + ")", false},
      {"Upper", "x", "store.jks: key alias Upper not found (available: " + all + ")", false},
      {"failed", "open", "store.jks: alias failed: wrong key password", false},
      {"prot", "open", "ECDSA P-256 / SHA-256", true},
      {"PROT", "wrong", "store.jks: alias prot: wrong key password", false},
      {"nochain", "wrong", "store.jks: alias nochain: wrong key password", false},
      {"nochain", "open", "store.jks: alias nochain has no certificate chain", false},
      {"badkey", "x", std::string("store.jks: alias badkey: ") + kUnsupported, false},
      {std::nullopt, "x",
       "store.jks: keystore has 7 key entries, --ks-key-alias is required (available: " + all + ")",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.alias.value_or("(none)"));
    auto material = select_key_entry(entries(), c.alias, c.password, unprotect, path);
    if (c.ok) {
      ASSERT_TRUE(material.ok()) << material.error().message;
      EXPECT_EQ(material.value().description, c.result);
    } else {
      ASSERT_FALSE(material.ok());
      EXPECT_EQ(material.error().message, c.result);
    }
  }

  // A single entry is chosen without an alias, whatever its case.
  std::vector<KeyEntry> single;
  single.push_back(plain_entry("MixedCase", "p256.pk8.pem", "p256.crt.pem"));
  auto only = select_key_entry(single, std::nullopt, "", unprotect, path);
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(only.value().cert_chain, pem_certs("p256.crt.pem"));

  auto none = select_key_entry({}, std::nullopt, "", unprotect, path);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "store.jks: keystore contains no key entries");
  auto none_alias = select_key_entry({}, std::string("x"), "", unprotect, path);
  ASSERT_FALSE(none_alias.ok());
  EXPECT_EQ(none_alias.error().message, "store.jks: key alias x not found (available: )");

  std::vector<KeyEntry> two;
  two.push_back(plain_entry("a", "p256.pk8.pem", "p256.crt.pem"));
  two.push_back(plain_entry("b", "p256.pk8.pem", "p256.crt.pem"));
  auto ambiguous = select_key_entry(two, std::nullopt, "", unprotect, path);
  ASSERT_FALSE(ambiguous.ok());
  EXPECT_EQ(ambiguous.error().message,
            "store.jks: keystore has 2 key entries, --ks-key-alias is required (available: a, b)");
  // The first of equal aliases wins.
  two[1].alias = "a";
  two[1].payload = pem_data("rsa2048.pk8.pem");
  two[1].chain = pem_certs("rsa2048.crt.pem");
  auto first = select_key_entry(two, std::string("a"), "", unprotect, path);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().description, "ECDSA P-256 / SHA-256");
}

TEST(Keys, UnicodeLowerCase) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case kCases[] = {
      {"MyKey", "mykey"},
      {"ΟΔΟΣ", "οδος"},  // final sigma
      {"ΣΑΣ ΣΑΣ", "σας σας"},
      {"İstanbul", "i̇stanbul"},  // U+0130 becomes two characters
      {"ÄÖÜ", "äöü"},
      {"", ""},
      {"already lower 123", "already lower 123"},
  };
  for (const Case& c : kCases) EXPECT_EQ(unicode_lower_case(c.in), c.out) << c.in;
}

// ---- The once-cells ----

TEST(Keys, LoadKeyIntoCell) {
  KeyCell good;
  load_key_into_cell(good,
                     KeySourceFiles{key_fixture("p256.pk8.pem"), key_fixture("p256.crt.pem")});
  ASSERT_NE(good.key.get(), nullptr);
  ASSERT_NE(good.load_time.get(), nullptr);
  ASSERT_TRUE(good.key.get()->ok());
  EXPECT_EQ(good.key.get()->value().description, "ECDSA P-256 / SHA-256");

  KeyCell bad;
  std::thread waiter([&] {
    const Result<KeyMaterial>& r = bad.key.wait();
    EXPECT_FALSE(r.ok());
  });
  load_key_into_cell(
      bad, KeySourceKeystore{"/nonexistent/ks", std::nullopt, std::nullopt, std::nullopt});
  waiter.join();
  ASSERT_NE(bad.key.get(), nullptr);
  EXPECT_EQ(bad.key.get()->error().message,
            "--ks-pass is required with --ks (pass:<pw>, env:<VAR>, file:<path> or stdin)");
  EXPECT_NE(bad.load_time.get(), nullptr);
  // A set cell keeps its first value.
  bad.key.set(Result<KeyMaterial>(Error{"other"}));
  EXPECT_EQ(bad.key.get()->error().message,
            "--ks-pass is required with --ks (pass:<pw>, env:<VAR>, file:<path> or stdin)");
}

}  // namespace
}  // namespace brelvantix
