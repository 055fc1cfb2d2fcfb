#include "jks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "child_util.h"
#include "crypto.h"
#include "der.h"
#include "der_builder.h"
#include "key_material.h"
#include "keystore.h"
#include "password.h"
#include "pem.h"
#include "test_util.h"

namespace brelvantix {
namespace {

using test::cat;
using test::der;
using test::from_hex;
using test::to_hex;

const char kIntegrityMessage[] =
    "keystore integrity check failed: wrong keystore password, or the file was tampered with";

ByteView view(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

Bytes sha1_of(std::initializer_list<ByteView> parts) {
  DigestContext ctx(kSha1);
  for (ByteView p : parts) ctx.update(p);
  return ctx.finish();
}

// The password bytes written out by hand, so the builder does not lean on the code
// under test.
Bytes utf16be(std::u16string_view text) {
  Bytes out;
  for (char16_t u : text) {
    out.push_back(static_cast<uint8_t>(u >> 8));
    out.push_back(static_cast<uint8_t>(u));
  }
  return out;
}

// Protects a PKCS#8 blob the way a JKS writer does: a SHA-1 keystream seeded with
// the salt, then SHA-1(password, plaintext) as the check value.
Bytes jks_protect(ByteView plain, const Bytes& password, ByteView salt) {
  Bytes e(salt.begin(), salt.end());
  Bytes block(salt.begin(), salt.end());
  for (size_t at = 0; at < plain.size(); at += 20) {
    block = sha1_of({password, block});
    for (size_t k = 0; k < 20 && at + k < plain.size(); ++k) e.push_back(plain[at + k] ^ block[k]);
  }
  Bytes check = sha1_of({password, plain});
  e.insert(e.end(), check.begin(), check.end());
  return e;
}

const Bytes kJksOid = from_hex("06 0a 2b 06 01 04 01 2a 02 11 01 01");

// EncryptedPrivateKeyInfo { AlgorithmIdentifier { oid, NULL }, OCTET STRING e }.
Bytes encrypted_key_info(ByteView e, ByteView oid = kJksOid) {
  Bytes algorithm = der(0x30, cat({oid, from_hex("05 00")}));
  return der(0x30, cat({algorithm, der(0x04, e)}));
}

// Writes JKS files field by field; digest() appends the integrity digest.
class JksBuilder {
 public:
  explicit JksBuilder(uint32_t version = 2, uint32_t count = 0) : version_(version) {
    u32(0xFEEDFEED);
    u32(version);
    u32(count);
  }
  JksBuilder& u32(uint32_t v) {
    for (int i = 3; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  JksBuilder& utf(std::string_view s) {
    out_.push_back(static_cast<uint8_t>(s.size() >> 8));
    out_.push_back(static_cast<uint8_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  JksBuilder& raw(ByteView b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  JksBuilder& block(ByteView b) { return u32(static_cast<uint32_t>(b.size())).raw(b); }
  JksBuilder& date() { return raw(from_hex("0000018c5a6b7c8d")); }
  JksBuilder& key_entry(std::string_view alias, ByteView key, const std::vector<Bytes>& chain,
                        std::string_view type = "X.509") {
    u32(1).utf(alias).date().block(key).u32(static_cast<uint32_t>(chain.size()));
    for (const Bytes& c : chain) {
      if (version_ == 2) utf(type);
      block(c);
    }
    return *this;
  }
  JksBuilder& trusted_entry(std::string_view alias, ByteView cert,
                            std::string_view type = "X.509") {
    u32(2).utf(alias).date();
    if (version_ == 2) utf(type);
    return block(cert);
  }
  // The digest over the UTF-16BE password, the fixed phrase and everything so far.
  JksBuilder& digest(std::u16string_view password) {
    Bytes d = sha1_of({utf16be(password), view("Mighty Aphrodite"), out_});
    return raw(d);
  }
  const Bytes& bytes() const { return out_; }

 private:
  uint32_t version_;
  Bytes out_;
};

TEST(Jks, Readers) {
  const Bytes data = from_hex("0102030405 0003 616263 0002 ff41");
  JksReader r{data, 0};
  auto v = jks_read_u32(r);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), 0x01020304u);
  EXPECT_EQ(r.pos, 4u);
  auto b = jks_read_bytes(r, 1);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value().data(), data.data() + 4);  // a view, not a copy
  auto s = jks_read_utf(r);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value(), "abc");
  s = jks_read_utf(r);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value(),
            "\xef\xbf\xbd"
            "A");  // invalid byte replaced
  EXPECT_EQ(r.pos, data.size());

  struct Case {
    const char* name;
    const char* hex;
    int reader;  // 0 u32, 1 utf, 2 bytes(n)
    size_t n;
  };
  const Case kShort[] = {
      {"u32 of 3 bytes", "010203", 0, 0},   {"utf length cut", "00", 1, 0},
      {"utf text cut", "0003 6162", 1, 0},  {"bytes beyond end", "0102", 2, 3},
      {"huge length", "0102", 2, SIZE_MAX}, {"u32 of nothing", "", 0, 0},
      {"utf of nothing", "", 1, 0},         {"utf length 0xffff", "ffff 41", 1, 0},
      {"one byte of nothing", "", 2, 1},
  };
  for (const Case& c : kShort) {
    SCOPED_TRACE(c.name);
    const Bytes in = from_hex(c.hex);
    JksReader cut{in, 0};
    Error error;
    if (c.reader == 0) {
      auto got = jks_read_u32(cut);
      ASSERT_FALSE(got.ok());
      error = got.error();
    } else if (c.reader == 1) {
      auto got = jks_read_utf(cut);
      ASSERT_FALSE(got.ok());
      error = got.error();
    } else {
      auto got = jks_read_bytes(cut, c.n);
      ASSERT_FALSE(got.ok());
      error = got.error();
    }
    EXPECT_EQ(error.message, "truncated keystore");
    EXPECT_EQ(cut.pos, 0u);  // a failed read does not move
  }
  // A huge length from a position past 0 must not wrap around.
  JksReader late{data, 5};
  EXPECT_FALSE(jks_read_bytes(late, SIZE_MAX - 2).ok());

  // At the end: nothing more fits, a failed read leaves the position, an empty read is fine.
  JksReader at_end{data, data.size()};
  auto u32_at_end = jks_read_u32(at_end);
  ASSERT_FALSE(u32_at_end.ok());
  EXPECT_EQ(u32_at_end.error().message, "truncated keystore");
  auto utf_at_end = jks_read_utf(at_end);
  ASSERT_FALSE(utf_at_end.ok());
  EXPECT_EQ(utf_at_end.error().message, "truncated keystore");
  auto wrapping = jks_read_bytes(at_end, SIZE_MAX);
  ASSERT_FALSE(wrapping.ok());
  EXPECT_EQ(wrapping.error().message, "truncated keystore");
  EXPECT_EQ(at_end.pos, data.size());
  ASSERT_TRUE(jks_read_bytes(at_end, 0).ok());
  EXPECT_EQ(at_end.pos, data.size());
  // A text that fills the rest exactly is read.
  JksReader last_text{data, 10};
  auto last = jks_read_utf(last_text);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last_text.pos, data.size());
}

TEST(Jks, TextsDecodeInvalidUtf8WithReplacements) {
  struct Case {
    const char* hex;
    const char* text;
  };
  const char* r = "\xef\xbf\xbd";  // U+FFFD
  const std::string r2 = std::string(r) + r, r3 = r2 + r, r4 = r3 + r, ra = std::string(r) + "A";
  const Case kCases[] = {
      {"", ""},
      {"41c3a4e282acf09f9491", "A\xc3\xa4\xe2\x82\xac\xf0\x9f\x94\x91"},  // valid stays
      {"c0af", r2.c_str()},                                               // never-valid lead bytes
      {"e08080", r3.c_str()},                                             // overlong
      {"eda080", r3.c_str()},                                             // surrogate
      {"f4908080", r4.c_str()},                                           // above U+10FFFF
      {"e28241", ra.c_str()},  // cut sequence, one U+FFFD
      {"f09f94", r},           // cut at the end
      {"80", r},               // lone continuation
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.hex);
    const Bytes text = from_hex(c.hex);
    Bytes field{static_cast<uint8_t>(text.size() >> 8), static_cast<uint8_t>(text.size())};
    field.insert(field.end(), text.begin(), text.end());
    JksReader reader{field, 0};
    auto got = jks_read_utf(reader);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), c.text);
  }
}

// Stand-ins for the crafted files: the parser copies keys and certificates without
// looking into them.
const Bytes kSalt = from_hex("000102030405060708090a0b0c0d0e0f10111213");
const Bytes kCertA = from_hex("3003020101");
const Bytes kCertB = from_hex("3003020102");

Bytes protected_key(ByteView plain, std::u16string_view password) {
  return encrypted_key_info(jks_protect(plain, utf16be(password), kSalt));
}

TEST(Jks, ParsesEntriesInFileOrder) {
  const Bytes key1 = protected_key(view("first key"), u"pw");
  const Bytes key2 = protected_key(view("second key"), u"pw");
  for (uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    JksBuilder b(version, 4);
    b.key_entry("one", key1, {kCertA, kCertB})
        .trusted_entry("ca", kCertB)
        .key_entry("Two\xff", key2, {})
        .trusted_entry("other", kCertA, "PKCS7")  // any type is fine in a trusted entry
        .digest(u"store")
        .raw(from_hex("deadbeef"));  // bytes after the digest are ignored
    auto parsed = parse_jks_keystore(b.bytes(), "store");
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    const auto& entries = parsed.value();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, KeyEntryKind::Protected);
    EXPECT_EQ(entries[0].alias, "one");
    EXPECT_EQ(entries[0].protected_key, key1);
    EXPECT_EQ(entries[0].chain, (std::vector<Bytes>{kCertA, kCertB}));
    EXPECT_TRUE(entries[0].payload.empty());
    EXPECT_EQ(entries[1].alias, "Two\xef\xbf\xbd");
    EXPECT_EQ(entries[1].protected_key, key2);
    EXPECT_TRUE(entries[1].chain.empty());
  }
}

TEST(Jks, StructuralErrors) {
  const Bytes key = protected_key(view("k"), u"pw");
  const Bytes intact = JksBuilder(2, 1).key_entry("k", key, {kCertA}).digest(u"pw").bytes();
  auto drop_last = [](Bytes b) {
    b.pop_back();
    return b;
  };
  struct Case {
    const char* name;
    Bytes file;
    const char* password;
    const char* error;  // nullptr: parses
  };
  const Case kCases[] = {
      {"empty", {}, "pw", "truncated keystore"},
      {"magic only", from_hex("feedfeed"), "pw", "truncated keystore"},
      {"8 bytes, version 3", from_hex("feedfeed 00000003"), "pw", "unsupported JKS version 3"},
      {"8 bytes, version 2", from_hex("feedfeed 00000002"), "pw", "truncated keystore"},
      {"version 0", JksBuilder(0).digest(u"pw").bytes(), "pw", "unsupported JKS version 0"},
      {"version 3", JksBuilder(3).digest(u"pw").bytes(), "pw", "unsupported JKS version 3"},
      {"12 bytes, no digest", JksBuilder(2).bytes(), "pw", "truncated keystore"},
      {"11 bytes, version 2", from_hex("feedfeed 00000002 000000"), "pw", "truncated keystore"},
      {"11 bytes, version 3", from_hex("feedfeed 00000003 000000"), "pw",
       "unsupported JKS version 3"},
      {"version 0xffffffff", JksBuilder(0xffffffff).digest(u"pw").bytes(), "pw",
       "unsupported JKS version 4294967295"},
      {"19-byte digest", drop_last(JksBuilder(2).digest(u"pw").bytes()), "pw",
       "truncated keystore"},
      {"tag cut short", JksBuilder(2, 1).raw(from_hex("000000")).bytes(), "pw",
       "truncated keystore"},
      {"alias length cut short", JksBuilder(2, 1).u32(1).raw(from_hex("00")).bytes(), "pw",
       "truncated keystore"},
      {"alias text cut short", JksBuilder(2, 1).u32(1).raw(from_hex("0005 6162")).bytes(), "pw",
       "truncated keystore"},
      {"date cut short", JksBuilder(2, 1).u32(1).utf("k").raw(from_hex("00000000")).bytes(), "pw",
       "truncated keystore"},
      {"key length cut short",
       JksBuilder(2, 1).u32(1).utf("k").date().raw(from_hex("0000")).bytes(), "pw",
       "truncated keystore"},
      {"certificate count cut short",
       JksBuilder(2, 1).u32(1).utf("k").date().block(key).raw(from_hex("00")).bytes(), "pw",
       "truncated keystore"},
      {"certificate type cut short",
       JksBuilder(2, 1).u32(1).utf("k").date().block(key).u32(1).raw(from_hex("0005 58")).bytes(),
       "pw", "truncated keystore"},
      {"certificate length beyond the file",
       JksBuilder(2, 1)
           .u32(1)
           .utf("k")
           .date()
           .block(key)
           .u32(1)
           .utf("X.509")
           .u32(0xffffffff)
           .raw(kCertA)
           .bytes(),
       "pw", "truncated keystore"},
      {"trusted type cut short",
       JksBuilder(2, 1).u32(2).utf("t").date().raw(from_hex("0005 58")).bytes(), "pw",
       "truncated keystore"},
      {"trusted certificate length beyond the file",
       JksBuilder(2, 1).u32(2).utf("t").date().utf("X.509").u32(0xffffffff).raw(kCertA).bytes(),
       "pw", "truncated keystore"},
      {"trusted certificate length beyond the file, version 1",
       JksBuilder(1, 1).u32(2).utf("t").date().u32(6).raw(kCertA).bytes(), "pw",
       "truncated keystore"},
      {"tag 0xffffffff", JksBuilder(2, 1).u32(0xffffffff).utf("x").date().digest(u"pw").bytes(),
       "pw", "unknown JKS entry tag 4294967295"},
      {"no entries", JksBuilder(2).digest(u"pw").bytes(), "pw", nullptr},
      {"no entries, version 1", JksBuilder(1).digest(u"pw").bytes(), "pw", nullptr},
      {"tag 3", JksBuilder(2, 1).u32(3).utf("x").date().digest(u"pw").bytes(), "pw",
       "unknown JKS entry tag 3"},
      {"tag 0", JksBuilder(2, 1).u32(0).utf("x").date().digest(u"pw").bytes(), "pw",
       "unknown JKS entry tag 0"},
      {"non-X.509 in a key entry",
       JksBuilder(2, 1).key_entry("k", key, {kCertA}, "PKCS7").digest(u"pw").bytes(), "pw",
       "unsupported certificate type PKCS7 in keystore"},
      {"lower-case x.509 in a key entry",
       JksBuilder(2, 1).key_entry("k", key, {kCertA}, "x.509").digest(u"pw").bytes(), "pw",
       "unsupported certificate type x.509 in keystore"},
      {"non-X.509 in a trusted entry",
       JksBuilder(2, 1).trusted_entry("t", kCertA, "PKCS7").digest(u"pw").bytes(), "pw", nullptr},
      {"count beyond the entries", JksBuilder(2, 0xffffffff).key_entry("k", key, {}).bytes(), "pw",
       "truncated keystore"},
      {"certificate count beyond the file",
       JksBuilder(2, 1)
           .u32(1)
           .utf("k")
           .date()
           .block(key)
           .u32(0xffffffff)
           .utf("X.509")
           .block(kCertA)
           .bytes(),
       "pw", "truncated keystore"},
      {"key length beyond the file",
       JksBuilder(2, 1).u32(1).utf("k").date().u32(0xfffffff0).raw(key).bytes(), "pw",
       "truncated keystore"},
      {"wrong store password", intact, "Pw", kIntegrityMessage},
      {"password is not hashed as UTF-8", JksBuilder(2).digest(u"p\u00e4ss").bytes(), "p\xc3\xa4ss",
       nullptr},
      {"wrong password on a cut file", drop_last(intact), "Pw", "truncated keystore"},
      {"structure before password", JksBuilder(2, 1).u32(7).utf("k").date().digest(u"pw").bytes(),
       "Pw", "unknown JKS entry tag 7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_jks_keystore(c.file, c.password);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().message;
      EXPECT_TRUE(parsed.value().empty());
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().message, c.error);
    }
  }
}

TEST(Jks, EveryTruncationAndFlippedDigestByte) {
  const Bytes key = protected_key(view("key bytes"), u"pw");
  for (uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    JksBuilder b(version, 2);
    b.trusted_entry("ca", kCertB).key_entry("k", key, {kCertA, kCertB}).digest(u"pw");
    const Bytes& full = b.bytes();
    ASSERT_TRUE(parse_jks_keystore(full, "pw").ok());
    for (size_t len = 0; len < full.size(); ++len) {
      auto parsed = parse_jks_keystore(ByteView(full).first(len), "pw");
      ASSERT_FALSE(parsed.ok()) << len;
      EXPECT_EQ(parsed.error().message, "truncated keystore") << len;
    }
    for (size_t i = full.size() - 20; i < full.size(); ++i) {
      Bytes flipped = full;
      flipped[i] ^= 0x01;
      auto parsed = parse_jks_keystore(flipped, "pw");
      ASSERT_FALSE(parsed.ok()) << i;
      EXPECT_EQ(parsed.error().message, kIntegrityMessage) << i;
    }
    Bytes tampered = full;
    tampered[tampered.size() - 25] ^= 0x01;  // a certificate byte
    auto parsed = parse_jks_keystore(tampered, "pw");
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, kIntegrityMessage);
  }
}

TEST(Jks, UnprotectKey) {
  const Bytes plain = test::random_bytes(300, 7);  // several keystream blocks, last one partial
  const Bytes one = from_hex("5a");
  const Bytes astral_pw = utf16be(u"pw\U0001F511key");
  struct Case {
    const char* name;
    Bytes protected_key;
    const char* password;
    Bytes plain;  // expected result when error is nullptr
    const char* error;
  };
  const Case kCases[] = {
      {"300 bytes", protected_key(plain, u"secret"), "secret", plain, nullptr},
      {"41 bytes: one byte of key", protected_key(one, u"secret"), "secret", one, nullptr},
      {"empty password", protected_key(one, u""), "", one, nullptr},
      {"above U+FFFF", encrypted_key_info(jks_protect(plain, astral_pw, kSalt)),
       "pw\xf0\x9f\x94\x91key", plain, nullptr},
      {"wrong password", protected_key(plain, u"secret"), "Secret", {}, "wrong key password"},
      {"40 bytes",
       encrypted_key_info(jks_protect({}, utf16be(u"secret"), kSalt)),
       "secret",
       {},
       "protected key too short"},
      {"other algorithm",
       encrypted_key_info(jks_protect(plain, utf16be(u"secret"), kSalt),
                          from_hex("06 0b 2b 06 01 04 01 2a 02 11 01 01 01")),
       "secret",
       {},
       "key is not protected with the JKS algorithm (JCEKS or PKCS#12 entry?)"},
      {"outer not a SEQUENCE",
       from_hex("3103020101"),
       "x",
       {},
       "expected DER tag 0x30, found 0x31 at offset 0"},
      {"algorithm not a SEQUENCE",
       from_hex("3005 0403 010203"),
       "x",
       {},
       "expected DER tag 0x30, found 0x04 at offset 2"},
      {"no OID",
       from_hex("3004 3002 0500"),
       "x",
       {},
       "expected DER tag 0x06, found 0x05 at offset 4"},
      {"no OCTET STRING",
       cat({der(0x30, cat({der(0x30, kJksOid), from_hex("0500")}))}),
       "x",
       {},
       "expected DER tag 0x04, found 0x05 at offset 16"},
      {"cut short", from_hex("3010 30"), "x", {}, "truncated or malformed DER"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = unprotect_jks_key(c.protected_key, c.password);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(got.value(), c.plain);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// ---- keystores written by keytool ----

struct Fixture {
  const char* file;
  const char* store_password;
  const char* key_password;
  std::vector<std::string> aliases;
  std::vector<size_t> chain_lengths;
};

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> kFixtures = {
      {"rsa.jks", "storepass", "storepass", {"rsa"}, {1}},
      {"ec.jks", "storepass", "storepass", {"ec"}, {1}},
      {"keypass.jks", "storepass", "keypass", {"signer"}, {1}},
      {"two.jks", "storepass", "storepass", {"second", "first"}, {1, 1}},
      {"trusted.jks", "storepass", "storepass", {"signer"}, {1}},
      {"certonly.jks", "storepass", "storepass", {}, {}},
      {"chain.jks", "storepass", "storepass", {"leaf"}, {3}},
      {"nonascii.jks", "p\xc3\xa4ssw\xc3\xb6rd", "p\xc3\xa4ssw\xc3\xb6rd", {"nonascii"}, {1}},
      {"astral.jks", "pw\xf0\x9f\x94\x91key", "pw\xf0\x9f\x94\x91key", {"astral"}, {1}},
  };
  return kFixtures;
}

// The public key that openssl derives from a private key and from a certificate.
std::string openssl_public_key(const std::string& command) {
  auto r = test::run_command(command);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return r.out;
}

TEST(Jks, KeytoolFixtures) {
  if (!test::have_command("openssl")) GTEST_SKIP() << "openssl is not installed";
  test::TempDir dir;
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.file);
    const Bytes file = test::read_file(test::data_path(std::string("jks/") + f.file));
    ASSERT_GT(file.size(), 4u);
    auto parsed = parse_jks_keystore(file, f.store_password);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    ASSERT_EQ(parsed.value().size(), f.aliases.size());
    for (size_t i = 0; i < f.aliases.size(); ++i) {
      const KeyEntry& entry = parsed.value()[i];
      EXPECT_EQ(entry.alias, f.aliases[i]);
      ASSERT_EQ(entry.chain.size(), f.chain_lengths[i]);
      // The store password is checked only against the digest.
      if (std::string_view(f.key_password) != f.store_password) {
        auto wrong = unprotect_jks_key(entry.protected_key, f.store_password);
        ASSERT_FALSE(wrong.ok());
        EXPECT_EQ(wrong.error().message, "wrong key password");
      }
      auto key = unprotect_jks_key(entry.protected_key, f.key_password);
      ASSERT_TRUE(key.ok()) << key.error().message;
      // openssl must read the result as a private key whose public half is the leaf's.
      const std::string key_path = dir.file("key.der"), cert_path = dir.file("cert.der");
      test::write_file(key_path, key.value());
      test::write_file(cert_path, entry.chain[0]);
      EXPECT_EQ(
          openssl_public_key("openssl pkey -inform DER -in " + key_path + " -pubout"),
          openssl_public_key("openssl x509 -inform DER -in " + cert_path + " -noout -pubkey"));
    }
    auto wrong = parse_jks_keystore(file, "wrong password");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message, kIntegrityMessage);
  }
}

TEST(Jks, KeytoolChainOrder) {
  if (!test::have_command("openssl")) GTEST_SKIP() << "openssl is not installed";
  const Bytes file = test::read_file(test::data_path("jks/chain.jks"));
  auto parsed = parse_jks_keystore(file, "storepass");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  ASSERT_EQ(parsed.value().size(), 1u);
  const auto& chain = parsed.value()[0].chain;
  ASSERT_EQ(chain.size(), 3u);
  test::TempDir dir;
  const char* kSubjects[] = {"leaf", "inter", "root"};
  for (size_t i = 0; i < 3; ++i) {
    test::write_file(dir.file("c.der"), chain[i]);
    auto r = test::run_command("openssl x509 -inform DER -in " + dir.file("c.der") +
                               " -noout -subject -nameopt sep_multiline");
    EXPECT_NE(r.out.find(std::string("CN=") + kSubjects[i] + "\n"), std::string::npos) << r.out;
  }
}

// ---- the loader with JKS keystores ----

struct LoadCase {
  const char* name;
  std::string file;  // under tests/data/jks/, or a crafted file's path
  const char* store_pass;
  std::optional<std::string> alias;
  std::optional<std::string> key_pass;
  const char* description;  // nullptr: an error
  std::string error;        // the path is put in front as "<path>: "
  size_t chain_len = 1;
};

void expect_load(const LoadCase& c, const std::string& path) {
  SCOPED_TRACE(c.name);
  KeySourceKeystore source{path, std::string(c.store_pass), c.alias, c.key_pass};
  auto loaded = load_key_material(KeySource(source));
  if (c.description != nullptr) {
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded.value().description, c.description);
    EXPECT_EQ(loaded.value().cert_chain.size(), c.chain_len);
  } else {
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message, path + ": " + c.error);
  }
}

TEST(Jks, LoadKeytoolKeystores) {
  const char* kRsa = "RSA-2048 / PKCS#1 v1.5 / SHA-256";
  const char* kEc = "ECDSA P-256 / SHA-256";
  const LoadCase kCases[] = {
      {"RSA 2048", "rsa.jks", "pass:storepass", {}, {}, kRsa, ""},
      {"alias typed in capitals", "rsa.jks", "pass:storepass", "RSA", {}, kRsa, ""},
      {"EC P-256", "ec.jks", "pass:storepass", {}, {}, kEc, ""},
      {"wrong store password", "rsa.jks", "pass:storepasS", {}, {}, nullptr, kIntegrityMessage},
      {"key password given", "keypass.jks", "pass:storepass", {}, "pass:keypass", kRsa, ""},
      {"key password defaults to the store password",
       "keypass.jks",
       "pass:storepass",
       {},
       {},
       nullptr,
       "alias signer: wrong key password"},
      {"two entries, no alias",
       "two.jks",
       "pass:storepass",
       {},
       {},
       nullptr,
       "keystore has 2 key entries, --ks-key-alias is required (available: second, first)"},
      {"two entries, first", "two.jks", "pass:storepass", "first", {}, kRsa, ""},
      {"two entries, second", "two.jks", "pass:storepass", "Second", {}, kEc, ""},
      {"two entries, unknown alias",
       "two.jks",
       "pass:storepass",
       "third",
       {},
       nullptr,
       "key alias third not found (available: second, first)"},
      {"trusted certificate beside a key", "trusted.jks", "pass:storepass", {}, {}, kEc, ""},
      {"trusted certificate is no key",
       "trusted.jks",
       "pass:storepass",
       "other",
       {},
       nullptr,
       "key alias other not found (available: signer)"},
      {"certificates only",
       "certonly.jks",
       "pass:storepass",
       {},
       {},
       nullptr,
       "keystore contains no key entries"},
      {"certificates only, alias",
       "certonly.jks",
       "pass:storepass",
       "other",
       {},
       nullptr,
       "key alias other not found (available: )"},
      {"chain of three", "chain.jks", "pass:storepass", {}, {}, kRsa, "", 3},
      {"non-ASCII password", "nonascii.jks", "pass:p\xc3\xa4ssw\xc3\xb6rd", {}, {}, kRsa, ""},
      {"password above U+FFFF", "astral.jks", "pass:pw\xf0\x9f\x94\x91key", {}, {}, kEc, ""},
      {"password above U+FFFF, wrong",
       "astral.jks",
       "pass:pw\xf0\x9f\x94\x92key",
       {},
       {},
       nullptr,
       kIntegrityMessage},
  };
  for (const LoadCase& c : kCases) expect_load(c, test::data_path("jks/" + c.file));
}

TEST(Jks, LoadCraftedKeystores) {
  // A real key from a keytool store, put into crafted files.
  auto rsa = parse_jks_keystore(test::read_file(test::data_path("jks/rsa.jks")), "storepass");
  ASSERT_TRUE(rsa.ok()) << rsa.error().message;
  const KeyEntry& real = rsa.value()[0];
  const Bytes jceks_key = encrypted_key_info(jks_protect(view("k"), utf16be(u"pw"), kSalt),
                                             from_hex("06 0b 2b 06 01 04 01 2a 02 11 01 01 01"));
  const Bytes full =
      JksBuilder(1, 1).key_entry("k", real.protected_key, real.chain).digest(u"pw").bytes();
  struct Crafted {
    LoadCase load;
    Bytes file;
  };
  const Crafted kCases[] = {
      {{"version 1 file",
        "",
        "pass:pw",
        {},
        "pass:storepass",
        "RSA-2048 / PKCS#1 v1.5 / SHA-256",
        ""},
       full},
      {{"no chain",
        "",
        "pass:pw",
        {},
        "pass:storepass",
        nullptr,
        "alias k has no certificate chain"},
       JksBuilder(2, 1).key_entry("k", real.protected_key, {}).digest(u"pw").bytes()},
      {{"no chain, wrong key password",
        "",
        "pass:pw",
        {},
        {},
        nullptr,
        "alias k: wrong key password"},
       JksBuilder(2, 1).key_entry("k", real.protected_key, {}).digest(u"pw").bytes()},
      {{"not the JKS algorithm",
        "",
        "pass:pw",
        {},
        {},
        nullptr,
        "alias k: key is not protected with the JKS algorithm (JCEKS or PKCS#12 entry?)"},
       JksBuilder(2, 1).key_entry("k", jceks_key, real.chain).digest(u"pw").bytes()},
      {{"cut short", "", "pass:pw", {}, {}, nullptr, "truncated keystore"},
       Bytes(full.begin(), full.end() - 1)},
      {{"version 3", "", "pass:pw", {}, {}, nullptr, "unsupported JKS version 3"},
       from_hex("feedfeed 00000003")},
  };
  test::TempDir dir;
  for (const Crafted& c : kCases) {
    const std::string path = dir.file("crafted.jks");
    test::write_file(path, c.file);
    expect_load(c.load, path);
  }
}

// ---- signing an APK with a JKS keystore, checked by apksigner ----

TEST(Jks, SignApkWithKeystore) {
  if (!test::have_command("apksigner")) GTEST_SKIP() << "apksigner is not installed";
  test::ZipBuilder zip;
  zip.add("AndroidManifest.xml", test::random_bytes(700, 1));
  zip.add("classes.dex", test::random_bytes(5000, 2));
  zip.add("res/raw/data.bin", test::random_bytes(70000, 3));
  test::TempDir dir;
  const std::string input = dir.file("in.apk");
  test::write_file(input, zip.finish());

  struct Case {
    const char* file;
    std::vector<std::string> options;  // after --ks <file>
    const char* signer_dn;
  };
  const Case kCases[] = {
      {"rsa.jks", {"--ks-pass", "pass:storepass"}, "CN=rsa, O=brelvantix tests"},
      {"ec.jks", {"--ks-pass", "pass:storepass"}, "CN=ec, O=brelvantix tests"},
      {"keypass.jks",
       {"--ks-pass", "pass:storepass", "--key-pass", "pass:keypass"},
       "CN=signer, O=brelvantix tests"},
      {"two.jks",
       {"--ks-pass", "pass:storepass", "--ks-key-alias", "FIRST"},
       "CN=first, O=brelvantix tests"},
      {"trusted.jks", {"--ks-pass", "pass:storepass"}, "CN=signer, O=brelvantix tests"},
      {"chain.jks", {"--ks-pass", "pass:storepass"}, "CN=leaf, O=brelvantix tests"},
      {"nonascii.jks",
       {"--ks-pass", "pass:p\xc3\xa4ssw\xc3\xb6rd"},
       "CN=nonascii, O=brelvantix tests"},
      {"astral.jks", {"--ks-pass", "pass:pw\xf0\x9f\x94\x91key"}, "CN=astral, O=brelvantix tests"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string output = dir.file(std::string(c.file) + ".apk");
    std::vector<std::string> args = {"sign", "--ks", test::data_path(std::string("jks/") + c.file)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"--out", output, input});
    child_test::ChildResult sign = child_test::run_tool_child(args);
    ASSERT_EQ(sign.status, 0) << sign.err;
    auto verify = test::run_command("apksigner verify --min-sdk-version 24 --print-certs -v " +
                                    test::shell_quote(output));
    ASSERT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("Verified using v2 scheme (APK Signature Scheme v2): true"),
              std::string::npos)
        << verify.out;
    EXPECT_NE(verify.out.find("Verified using v3 scheme (APK Signature Scheme v3): true"),
              std::string::npos)
        << verify.out;
    EXPECT_NE(verify.out.find(std::string("Signer #1 certificate DN: ") + c.signer_dn + "\n"),
              std::string::npos)
        << verify.out;
  }

  // A refused keystore ends the run with its message alone.
  child_test::ChildResult refused =
      child_test::run_tool_child({"sign", "--ks", test::data_path("jks/two.jks"), "--ks-pass",
                                  "pass:storepass", "--out", dir.file("refused.apk"), input});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "brelvantix: error: " + test::data_path("jks/two.jks") +
                             ": keystore has 2 key entries, --ks-key-alias is required "
                             "(available: second, first)\n");
}

}  // namespace
}  // namespace brelvantix
