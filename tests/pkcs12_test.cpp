// PKCS#12 keystores: element layer, bags, PBES2, MAC, chain order, the container with
// its threads, and stores made by keytool and openssl loaded end to end.
#include "pkcs12.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "keys.h"
#include "sha256.h"
#include "test_util.h"

namespace brelvantix {
namespace {

using test::from_hex;
using test::to_hex;

// ---- A small DER writer for the tests' own structures ----

Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    for (size_t v = n; v > 0; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
Bytes set(std::initializer_list<Bytes> parts) { return tlv(0x31, cat(parts)); }
Bytes ctx0(std::initializer_list<Bytes> parts) { return tlv(0xA0, cat(parts)); }
Bytes octets(const Bytes& b) { return tlv(0x04, b); }
Bytes oid(std::string_view hex) { return tlv(0x06, from_hex(hex)); }
Bytes integer(std::string_view hex) { return tlv(0x02, from_hex(hex)); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
const Bytes kNull = from_hex("0500");

Bytes bmp(std::u16string_view s) {
  Bytes out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c >> 8));
    out.push_back(static_cast<uint8_t>(c));
  }
  return tlv(0x1E, out);
}

DerElement element_of(const Bytes& encoded) {
  auto e = pkcs12_first_element(encoded);
  EXPECT_TRUE(e.ok());
  return e.value().element;
}

constexpr std::string_view kOidData = "2A864886F70D010701";
constexpr std::string_view kOidEncryptedData = "2A864886F70D010706";
constexpr std::string_view kOidEnvelopedData = "2A864886F70D010703";
constexpr std::string_view kOidSignedData = "2A864886F70D010702";
constexpr std::string_view kOidKeyBag = "2A864886F70D010C0A0101";
constexpr std::string_view kOidShroudedKeyBag = "2A864886F70D010C0A0102";
constexpr std::string_view kOidCertBag = "2A864886F70D010C0A0103";
constexpr std::string_view kOidCrlBag = "2A864886F70D010C0A0104";
constexpr std::string_view kOidSecretBag = "2A864886F70D010C0A0105";
constexpr std::string_view kOidSafeContentsBag = "2A864886F70D010C0A0106";
constexpr std::string_view kOidX509 = "2A864886F70D01091601";
constexpr std::string_view kOidSdsi = "2A864886F70D01091602";
constexpr std::string_view kOidFriendlyName = "2A864886F70D010914";
constexpr std::string_view kOidLocalKeyId = "2A864886F70D010915";
constexpr std::string_view kOidPbes2 = "2A864886F70D01050D";
constexpr std::string_view kOidPbkdf2 = "2A864886F70D01050C";
constexpr std::string_view kOidAes128 = "608648016503040102";
constexpr std::string_view kOidAes192 = "608648016503040116";
constexpr std::string_view kOidAes256 = "60864801650304012A";
constexpr std::string_view kOidDesEde3 = "2A864886F70D0307";
constexpr std::string_view kOidHmacSha1 = "2A864886F70D0207";
constexpr std::string_view kOidHmacSha224 = "2A864886F70D0208";
constexpr std::string_view kOidHmacSha256 = "2A864886F70D0209";
constexpr std::string_view kOidHmacSha384 = "2A864886F70D020A";
constexpr std::string_view kOidHmacSha512 = "2A864886F70D020B";
constexpr std::string_view kOidSha1 = "2B0E03021A";
constexpr std::string_view kOidSha224 = "608648016503040204";
constexpr std::string_view kOidSha256 = "608648016503040201";
constexpr std::string_view kOidSha384 = "608648016503040202";
constexpr std::string_view kOidSha512 = "608648016503040203";
constexpr std::string_view kOidPbmac1 = "2A864886F70D01050E";

const std::string kLegacyMessage =
    "legacy PKCS#12 encryption ({}) is not supported; re-encrypt with a modern tool, e.g. keytool "
    "-importkeystore -srckeystore <in> -destkeystore <out.p12> -deststoretype PKCS12 (JDK 12+)";

std::string legacy_message(std::string_view name) {
  std::string m = kLegacyMessage;
  return m.replace(m.find("{}"), 2, name);
}

const EVP_MD* md_of(const DigestAlgorithm& d) { return evp_md(d); }

// ---- The element layer ----

TEST(Pkcs12, U32) {
  struct Case {
    const char* hex;
    std::optional<uint32_t> value;
    const char* error;
  };
  const Case kCases[] = {
      {"020100", 0u, nullptr},
      {"0205 00FFFFFFFF", 4294967295u, nullptr},
      {"0203000800", 2048u, nullptr},
      {"0205 0100000000", std::nullopt, "PKCS#12 count too large"},
      {"020180", std::nullopt, "malformed PKCS#12 count: not a positive INTEGER"},
      {"0200", std::nullopt, "malformed PKCS#12 count: not a positive INTEGER"},
      {"0401 01", std::nullopt, "malformed PKCS#12 count: expected DER tag 0x02, found 0x04"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.hex);
    Bytes b = from_hex(c.hex);
    auto v = pkcs12_u32(element_of(b), "count");
    if (c.error == nullptr) {
      ASSERT_TRUE(v.ok()) << v.error().message;
      EXPECT_EQ(v.value(), *c.value);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message, c.error);
    }
  }
}

TEST(Pkcs12, DerChildrenAndFields) {
  auto none = der_children({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());

  Bytes two = from_hex("3000 3000");
  auto children = der_children(two);
  ASSERT_TRUE(children.ok());
  ASSERT_EQ(children.value().size(), 2u);
  EXPECT_TRUE(children.value()[1].content.empty());
  EXPECT_EQ(to_hex(children.value()[1].encoded), "3000");

  Bytes bad = from_hex("300500");
  auto broken = der_children(bad);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, "truncated or malformed DER");

  auto missing = pkcs12_field(children.value(), 2, 0x30, "thing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "malformed PKCS#12 thing: missing field");
  auto wrong = pkcs12_field(children.value(), 0, 0xA0, "thing");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "malformed PKCS#12 thing: expected DER tag 0xa0, found 0x30");

  Bytes not_seq = from_hex("0400 3000");
  auto s = pkcs12_sequence(not_seq, "PFX");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "malformed PKCS#12 PFX: expected DER tag 0x30, found 0x04");
  Bytes trailing = from_hex("3000 00");
  auto t = pkcs12_sequence(trailing, "PFX");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value().end, 2u);
}

TEST(Pkcs12, OctetStringBytes) {
  struct Case {
    std::string hex;
    const char* want;
  };
  const Case kCases[] = {
      {"0402 4142", "4142"},
      {"2408 04024142 04024344", "41424344"},
      {"2404 2402 0400", ""},
      {"2400", ""},
      {"2404 02024142", "4142"},  // the pieces' tags are not checked
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.hex);
    Bytes b = from_hex(c.hex);
    auto out = octet_string_bytes(element_of(b));
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(to_hex(out.value()), c.want);
  }
  // Nesting: 16 constructed levels are opened, the 17th is refused.
  auto nested = [](int levels) {
    Bytes b = octets(from_hex("41"));
    for (int i = 0; i < levels; ++i) b = tlv(0x24, b);
    return b;
  };
  Bytes ok16 = nested(16);
  auto deep_ok = octet_string_bytes(element_of(ok16));
  ASSERT_TRUE(deep_ok.ok()) << deep_ok.error().message;
  EXPECT_EQ(to_hex(deep_ok.value()), "41");
  Bytes bad17 = nested(17);
  auto too_deep = octet_string_bytes(element_of(bad17));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message, "malformed PKCS#12: OCTET STRING nested too deeply");
  // A deep input must fail cleanly, not exhaust the stack.
  Bytes huge = nested(100000);
  auto refused = octet_string_bytes(element_of(huge));
  ASSERT_FALSE(refused.ok());
}

TEST(Pkcs12, ParseContentInfo) {
  struct Case {
    Bytes der;
    const char* error;
  };
  const Case kCases[] = {
      {seq({oid(kOidData), ctx0({octets(text("x"))}), integer("01")}), nullptr},
      {octets({}), "malformed PKCS#12 ContentInfo: expected DER tag 0x30, found 0x04"},
      {seq({oid(kOidData)}), "malformed PKCS#12 ContentInfo: missing field"},
      {seq({integer("01"), ctx0({})}),
       "malformed PKCS#12 ContentInfo: expected DER tag 0x06, found 0x02"},
      {seq({oid(kOidData), tlv(0xA1, octets({}))}),
       "malformed PKCS#12 ContentInfo: expected DER tag 0xa0, found 0xa1"},
      {seq({oid(kOidData), ctx0({})}), "truncated or malformed DER"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(to_hex(c.der));
    auto info = parse_content_info(element_of(c.der));
    if (c.error == nullptr) {
      ASSERT_TRUE(info.ok()) << info.error().message;
      EXPECT_EQ(to_hex(info.value().content_type), to_hex(from_hex(kOidData)));
      EXPECT_EQ(to_hex(info.value().content.encoded), "040178");
    } else {
      ASSERT_FALSE(info.ok());
      EXPECT_EQ(info.error().message, c.error);
    }
  }
}

// ---- SafeContents and bags ----

Bytes attribute(std::string_view oid_hex, std::initializer_list<Bytes> values) {
  return seq({oid(oid_hex), set(values)});
}

Bytes safe_bag(std::string_view type, const Bytes& value, std::optional<Bytes> attributes = {}) {
  if (attributes) return seq({oid(type), ctx0({value}), *attributes});
  return seq({oid(type), ctx0({value})});
}

Bytes cert_bag_value(const Bytes& cert) { return seq({oid(kOidX509), ctx0({octets(cert)})}); }

const Bytes kPlainKey = seq({integer("00"), seq({oid("2A864886F70D010101"), kNull}), octets(text("k"))});

TEST(Pkcs12, WalkSafeContents) {
  struct Case {
    const char* name;
    Bytes safe_contents;
    size_t key_bags;
    size_t cert_bags;
    std::optional<std::string> friendly_name;  // of the first key bag
    const char* error;
  };
  auto sc = [](std::initializer_list<Bytes> bags) { return seq(bags); };
  auto name_attrs = [](std::initializer_list<Bytes> attrs) { return set(attrs); };
  auto nest = [&](int levels) {
    Bytes inner = sc({safe_bag(kOidKeyBag, kPlainKey)});
    for (int i = 0; i < levels; ++i) inner = sc({safe_bag(kOidSafeContentsBag, inner)});
    return inner;
  };
  const Case kCases[] = {
      {"key bag and shrouded key bag",
       sc({safe_bag(kOidKeyBag, kPlainKey), safe_bag(kOidShroudedKeyBag, seq({seq({}), octets({})}))}),
       2, 0, std::nullopt, nullptr},
      {"skipped bag types",
       sc({safe_bag(kOidCrlBag, seq({})), safe_bag(kOidSecretBag, seq({})),
           safe_bag(kOidCertBag, seq({oid(kOidSdsi)})), safe_bag("2A03", integer("01"))}),
       0, 0, std::nullopt, nullptr},
      {"certificate bag", sc({safe_bag(kOidCertBag, cert_bag_value(text("cert")))}), 0, 1,
       std::nullopt, nullptr},
      {"friendly name", sc({safe_bag(kOidKeyBag, kPlainKey,
                                     name_attrs({attribute(kOidFriendlyName, {bmp(u"Key Ä")})}))}),
       1, 0, "Key \xC3\x84", nullptr},
      {"UTF8String friendly name ignored",
       sc({safe_bag(kOidKeyBag, kPlainKey,
                    name_attrs({attribute(kOidFriendlyName, {tlv(0x0C, text("k"))})}))}),
       1, 0, std::nullopt, nullptr},
      {"odd BMPString drops its last byte",
       sc({safe_bag(kOidKeyBag, kPlainKey,
                    name_attrs({attribute(kOidFriendlyName, {tlv(0x1E, from_hex("00610062"
                                                                             "00"))})}))}),
       1, 0, "ab", nullptr},
      {"lone high surrogate", sc({safe_bag(kOidKeyBag, kPlainKey,
                                           name_attrs({attribute(kOidFriendlyName,
                                                                 {tlv(0x1E, from_hex("D8000061"))})}))}),
       1, 0, "\xEF\xBF\xBD" "a", nullptr},
      {"surrogate pair", sc({safe_bag(kOidKeyBag, kPlainKey,
                                      name_attrs({attribute(kOidFriendlyName,
                                                            {tlv(0x1E, from_hex("D83DDE00"))})}))}),
       1, 0, "\xF0\x9F\x98\x80", nullptr},
      {"empty friendly name", sc({safe_bag(kOidKeyBag, kPlainKey,
                                           name_attrs({attribute(kOidFriendlyName, {bmp(u"")})}))}),
       1, 0, "", nullptr},
      {"second friendly name wins",
       sc({safe_bag(kOidKeyBag, kPlainKey,
                    name_attrs({attribute(kOidFriendlyName, {bmp(u"one")}),
                                attribute(kOidFriendlyName, {bmp(u"two")})}))}),
       1, 0, "two", nullptr},
      {"empty value set ignored",
       sc({safe_bag(kOidKeyBag, kPlainKey, name_attrs({attribute(kOidFriendlyName, {})}))}), 1, 0,
       std::nullopt, nullptr},
      {"attribute not a SEQUENCE on a skipped bag",
       sc({safe_bag(kOidCrlBag, seq({}), name_attrs({octets({})}))}), 0, 0, std::nullopt,
       "malformed PKCS#12 bag attribute: expected DER tag 0x30, found 0x04"},
      {"attributes not a SET", sc({safe_bag(kOidKeyBag, kPlainKey, seq({}))}), 0, 0, std::nullopt,
       "malformed PKCS#12 bag attributes: expected DER tag 0x31, found 0x30"},
      {"attribute without values", sc({safe_bag(kOidKeyBag, kPlainKey, set({seq({oid(kOidFriendlyName)})}))}),
       0, 0, std::nullopt, "malformed PKCS#12 bag attribute: missing field"},
      {"bag without value", sc({seq({oid(kOidKeyBag)})}), 0, 0, std::nullopt,
       "malformed PKCS#12 SafeBag: missing field"},
      {"bag not a SEQUENCE", sc({set({})}), 0, 0, std::nullopt,
       "malformed PKCS#12 SafeBag: expected DER tag 0x30, found 0x31"},
      {"key bag not a SEQUENCE", sc({safe_bag(kOidKeyBag, octets({}))}), 0, 0, std::nullopt,
       "malformed PKCS#12 key bag: expected DER tag 0x30, found 0x04"},
      {"x509 cert bag without value", sc({safe_bag(kOidCertBag, seq({oid(kOidX509)}))}), 0, 0,
       std::nullopt, "malformed PKCS#12 CertBag: missing field"},
      {"not a SafeContents", octets({}), 0, 0, std::nullopt,
       "malformed PKCS#12 SafeContents: expected DER tag 0x30, found 0x04"},
      {"nested four levels", nest(4), 1, 0, std::nullopt, nullptr},
      {"nested five levels", nest(5), 0, 0, std::nullopt,
       "malformed PKCS#12: SafeContents nested too deeply"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BagLists lists;
    Status s = walk_safe_contents(c.safe_contents, lists, 0);
    if (c.error != nullptr) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(lists.key_bags.size(), c.key_bags);
    EXPECT_EQ(lists.cert_bags.size(), c.cert_bags);
    if (!lists.key_bags.empty()) {
      EXPECT_EQ(lists.key_bags[0].friendly_name, c.friendly_name);
    }
  }
}

TEST(Pkcs12, BagContents) {
  Bytes key_id = from_hex("01020304");
  Bytes shrouded = seq({seq({oid(kOidPbes2)}), octets(text("ct"))});
  Bytes contents = seq({
      safe_bag(kOidCertBag, cert_bag_value(text("leaf")),
               set({attribute(kOidLocalKeyId, {octets(key_id)}),
                    attribute(kOidFriendlyName, {bmp(u"cert name")})})),
      safe_bag(kOidSafeContentsBag, seq({safe_bag(kOidKeyBag, kPlainKey)})),
      safe_bag(kOidShroudedKeyBag, shrouded,
               set({attribute(kOidLocalKeyId, {tlv(0x24, octets(key_id))}),  // constructed: unused
                    attribute(kOidLocalKeyId, {octets(key_id)})})),
      // A constructed certValue is joined.
      safe_bag(kOidCertBag, seq({oid(kOidX509), ctx0({tlv(0x24, cat({octets(text("ro")),
                                                                          octets(text("ot"))}))})})),
  });
  BagLists lists;
  Status s = walk_safe_contents(contents, lists, 0);
  ASSERT_TRUE(s.ok()) << s.error().message;
  ASSERT_EQ(lists.key_bags.size(), 2u);
  ASSERT_EQ(lists.cert_bags.size(), 2u);
  // The nested bag comes at the place of its safeContentsBag.
  EXPECT_EQ(lists.key_bags[0].der, kPlainKey);
  EXPECT_FALSE(lists.key_bags[0].local_key_id);
  EXPECT_EQ(lists.key_bags[1].der, shrouded);
  EXPECT_EQ(lists.key_bags[1].local_key_id, key_id);
  EXPECT_EQ(lists.cert_bags[0].der, text("leaf"));
  EXPECT_EQ(lists.cert_bags[0].local_key_id, key_id);
  EXPECT_EQ(lists.cert_bags[1].der, text("root"));
  EXPECT_FALSE(lists.cert_bags[1].local_key_id);
}

// ---- PBES2 ----

struct Pbes2Spec {
  Bytes salt = from_hex("0102030405060708");
  Bytes iterations = from_hex("0800");  // INTEGER content
  std::optional<Bytes> key_length;      // INTEGER content
  std::optional<std::string_view> prf = kOidHmacSha256;
  std::string_view cipher = kOidAes256;
  Bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
};

// The content of the AlgorithmIdentifier.
Bytes pbes2_algorithm(const Pbes2Spec& s) {
  Bytes kdf_params = cat({octets(s.salt), tlv(0x02, s.iterations)});
  if (s.key_length) kdf_params = cat({kdf_params, tlv(0x02, *s.key_length)});
  if (s.prf) kdf_params = cat({kdf_params, seq({oid(*s.prf), kNull})});
  return cat({oid(kOidPbes2), seq({seq({oid(kOidPbkdf2), tlv(0x30, kdf_params)}),
                                   seq({oid(s.cipher), octets(s.iv)})})});
}

// Encrypts with libcrypto's own PBKDF2 and AES-CBC, the way other tools write PBES2.
Bytes pbes2_encrypt(const DigestAlgorithm& prf, size_t key_len, std::string_view password,
                    const Bytes& salt, int iterations, const Bytes& iv, const Bytes& plain,
                    bool pad = true) {
  unsigned char key[32];
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                              static_cast<int>(salt.size()), iterations, md_of(prf),
                              static_cast<int>(key_len), key),
            1);
  const EVP_CIPHER* cipher = key_len == 16   ? EVP_aes_128_cbc()
                             : key_len == 24 ? EVP_aes_192_cbc()
                                             : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv.data()), 1);
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  Bytes out(plain.size() + 32);
  int len = 0, tail = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

const Bytes kSecret = text("attack at dawn, bring the keystore");

TEST(Pkcs12, Pbes2Decrypts) {
  struct Case {
    const char* name;
    Pbes2Spec spec;
    DigestAlgorithm prf;
    size_t key_len;
    int iterations;
  };
  Pbes2Spec sha1;
  sha1.prf.reset();
  Pbes2Spec sha1_named;
  sha1_named.prf = kOidHmacSha1;
  Pbes2Spec sha384;
  sha384.prf = kOidHmacSha384;
  sha384.cipher = kOidAes128;
  Pbes2Spec sha512;
  sha512.prf = kOidHmacSha512;
  sha512.cipher = kOidAes192;
  Pbes2Spec key_len_32;
  key_len_32.key_length = from_hex("20");
  Pbes2Spec count_one;
  count_one.iterations = from_hex("000001");
  Pbes2Spec later_wins;  // a later PRF and key length replace earlier ones
  later_wins.prf.reset();
  later_wins.key_length = from_hex("10");
  Pbes2Spec long_salt;
  long_salt.salt = Bytes(100, 0x5a);
  const Case kCases[] = {
      {"no PRF element: HMAC-SHA1", sha1, kSha1, 32, 2048},
      {"hmacWithSHA1", sha1_named, kSha1, 32, 2048},
      {"hmacWithSHA256, AES-256", Pbes2Spec{}, kSha256, 32, 2048},
      {"hmacWithSHA384, AES-128", sha384, kSha384, 16, 2048},
      {"hmacWithSHA512, AES-192", sha512, kSha512, 24, 2048},
      {"key length 32 with AES-256", key_len_32, kSha256, 32, 2048},
      {"count 00 00 01", count_one, kSha256, 32, 1},
      {"long salt", long_salt, kSha256, 32, 2048},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes ct = pbes2_encrypt(c.prf, c.key_len, "pw", c.spec.salt, c.iterations, c.spec.iv, kSecret);
    auto plain = pbes2_decrypt(pbes2_algorithm(c.spec), ct, text("pw"));
    ASSERT_TRUE(plain.ok()) << plain.error().message;
    ASSERT_TRUE(plain.value().has_value());
    EXPECT_EQ(*plain.value(), kSecret);
    // The wrong password fails the padding test (or, rarely, gives other bytes).
    auto wrong = pbes2_decrypt(pbes2_algorithm(c.spec), ct, text("pW"));
    ASSERT_TRUE(wrong.ok());
    EXPECT_NE(wrong.value(), Pbes2Plaintext{kSecret});
  }
  // Later PBKDF2-params elements replace earlier ones.
  Bytes params = cat({octets(later_wins.salt), integer("0800"), integer("10"),
                      seq({oid(kOidHmacSha224)}), integer("20"), seq({oid(kOidHmacSha512)})});
  Bytes algorithm = cat({oid(kOidPbes2), seq({seq({oid(kOidPbkdf2), tlv(0x30, params)}),
                                              seq({oid(kOidAes256), octets(later_wins.iv)})})});
  // The hmacWithSHA224 in the middle is refused on sight, before it could be replaced.
  auto refused = pbes2_decrypt(algorithm, Bytes(16), text("pw"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "unsupported PBKDF2 PRF (supported: HMAC-SHA1/256/384/512)");
  params = cat({octets(later_wins.salt), integer("0800"), integer("10"),
                seq({oid(kOidHmacSha1)}), integer("20"), seq({oid(kOidHmacSha512)})});
  algorithm = cat({oid(kOidPbes2), seq({seq({oid(kOidPbkdf2), tlv(0x30, params)}),
                                        seq({oid(kOidAes256), octets(later_wins.iv)})})});
  Bytes ct = pbes2_encrypt(kSha512, 32, "pw", later_wins.salt, 2048, later_wins.iv, kSecret);
  auto replaced = pbes2_decrypt(algorithm, ct, text("pw"));
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  EXPECT_EQ(replaced.value(), Pbes2Plaintext{kSecret});
}

TEST(Pkcs12, Pbes2Refusals) {
  const Bytes block32(32, 0x11);
  struct Case {
    const char* name;
    Bytes algorithm;
    Bytes ciphertext;
    const char* error;
  };
  auto with = [](auto change) {
    Pbes2Spec s;
    change(s);
    return pbes2_algorithm(s);
  };
  auto legacy = [](std::string_view last) {
    return cat({oid(std::string("2A864886F70D010C01") + std::string(last)),
                seq({octets(Bytes(8)), integer("0800")})});
  };
  const std::string des3 = legacy_message("pbeWithSHAAnd3-KeyTripleDES-CBC");
  const std::string rc2 = legacy_message("pbeWithSHAAnd40BitRC2-CBC");
  const std::string rc4 = legacy_message("pbeWithSHAAnd128BitRC4");
  const std::string unknown = legacy_message("unknown PKCS#12 PBE");
  const Case kCases[] = {
      {"legacy 3DES", legacy("03"), block32, des3.c_str()},
      {"legacy RC2-40", legacy("06"), block32, rc2.c_str()},
      {"legacy RC4-128", legacy("01"), block32, rc4.c_str()},
      {"legacy x = 7", legacy("07"), block32, unknown.c_str()},
      {"PBES1 pbeWithMD5AndDES-CBC", cat({oid("2A864886F70D010503"), seq({})}), block32,
       "unsupported PKCS#12 encryption algorithm (only PBES2 is supported)"},
      {"no algorithm", {}, block32, "malformed PKCS#12 encryption algorithm: missing field"},
      {"no parameters", oid(kOidPbes2), block32, "malformed PKCS#12 PBES2 parameters: missing field"},
      {"scrypt", cat({oid(kOidPbes2), seq({seq({oid("2B06010401DA47040B"), seq({})})})}), block32,
       "unsupported PBES2 key derivation function (only PBKDF2 is supported)"},
      {"salt only", cat({oid(kOidPbes2), seq({seq({oid(kOidPbkdf2), seq({octets(Bytes(8))})})})}),
       block32, "malformed PKCS#12: PBKDF2 iteration count missing"},
      {"salt as a choice", cat({oid(kOidPbes2), seq({seq({oid(kOidPbkdf2), seq({seq({}), integer("01")})})})}),
       block32, "malformed PKCS#12 PBKDF2 salt: expected DER tag 0x04, found 0x30"},
      {"count 0", with([](Pbes2Spec& s) { s.iterations = from_hex("00"); }), block32,
       "malformed PKCS#12: PBKDF2 iteration count is 0"},
      {"count negative", with([](Pbes2Spec& s) { s.iterations = from_hex("80"); }), block32,
       "malformed PKCS#12 PBKDF2 iteration count: not a positive INTEGER"},
      {"count too large", with([](Pbes2Spec& s) { s.iterations = from_hex("0100000000"); }), block32,
       "PKCS#12 PBKDF2 iteration count too large"},
      {"key length too large", with([](Pbes2Spec& s) { s.key_length = from_hex("0100000000"); }),
       block32, "PKCS#12 PBKDF2 key length too large"},
      {"hmacWithSHA224", with([](Pbes2Spec& s) { s.prf = kOidHmacSha224; }), block32,
       "unsupported PBKDF2 PRF (supported: HMAC-SHA1/256/384/512)"},
      {"PRF of another arc", with([](Pbes2Spec& s) { s.prf = kOidSha256; }), block32,
       "unsupported PBKDF2 PRF (supported: HMAC-SHA1/256/384/512)"},
      {"other element in PBKDF2-params",
       cat({oid(kOidPbes2), seq({seq({oid(kOidPbkdf2), seq({octets(Bytes(8)), integer("01"), octets({})})}),
                                 seq({oid(kOidAes256), octets(Bytes(16))})})}),
       block32, "malformed PKCS#12 PBKDF2 parameters"},
      {"3DES in PBES2", with([](Pbes2Spec& s) { s.cipher = kOidDesEde3; }), block32,
       "unsupported PBES2 cipher (only AES-CBC is supported)"},
      {"AES-256-GCM", with([](Pbes2Spec& s) { s.cipher = "60864801650304012E"; }), block32,
       "unsupported PBES2 cipher (only AES-CBC is supported)"},
      {"no encryption scheme",
       cat({oid(kOidPbes2), seq({seq({oid(kOidPbkdf2), seq({octets(Bytes(8)), integer("01")})})})}),
       block32, "malformed PKCS#12 PBES2 encryption scheme: missing field"},
      {"key length 16 with AES-256", with([](Pbes2Spec& s) { s.key_length = from_hex("10"); }),
       block32, "malformed PKCS#12: PBKDF2 key length does not match the AES key size"},
      {"no IV", cat({oid(kOidPbes2), seq({seq({oid(kOidPbkdf2), seq({octets(Bytes(8)), integer("01")})}),
                                          seq({oid(kOidAes256)})})}),
       block32, "malformed PKCS#12 AES IV: missing field"},
      {"empty ciphertext", pbes2_algorithm({}), {},
       "malformed PKCS#12: ciphertext is not a whole number of AES blocks"},
      {"15 bytes", pbes2_algorithm({}), Bytes(15),
       "malformed PKCS#12: ciphertext is not a whole number of AES blocks"},
      {"17 bytes", pbes2_algorithm({}), Bytes(17),
       "malformed PKCS#12: ciphertext is not a whole number of AES blocks"},
      {"8-byte IV", with([](Pbes2Spec& s) { s.iv = Bytes(8); }), block32,
       "malformed PKCS#12: bad AES IV length"},
      {"broken DER", from_hex("0605"), block32, "truncated or malformed DER"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = pbes2_decrypt(c.algorithm, c.ciphertext, text("pw"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(Pkcs12, Pbes2Padding) {
  Pbes2Spec spec;
  Bytes algorithm = pbes2_algorithm(spec);
  struct Case {
    const char* name;
    Bytes last_block;  // the final plaintext block, written without padding
    std::optional<size_t> kept;
  };
  auto block = [](std::initializer_list<uint8_t> tail) {
    Bytes b(16, 0x41);
    std::copy(tail.begin(), tail.end(), b.end() - static_cast<ptrdiff_t>(tail.size()));
    return b;
  };
  const Case kCases[] = {
      {"one byte of padding", block({0x01}), 31u},
      {"a whole block of padding", Bytes(16, 0x10), 16u},
      {"pad byte 0x00", block({0x00}), std::nullopt},
      {"pad byte 0x11", block({0x11}), std::nullopt},
      {"tail not uniform", block({0x02, 0x03, 0x03}), std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes plain = cat({Bytes(16, 0x42), c.last_block});
    Bytes ct = pbes2_encrypt(kSha256, 32, "pw", spec.salt, 2048, spec.iv, plain, false);
    auto r = pbes2_decrypt(algorithm, ct, text("pw"));
    ASSERT_TRUE(r.ok()) << r.error().message;
    if (!c.kept) {
      EXPECT_FALSE(r.value().has_value());
    } else {
      ASSERT_TRUE(r.value().has_value());
      EXPECT_EQ(*r.value(), Bytes(plain.begin(), plain.begin() + static_cast<ptrdiff_t>(*c.kept)));
    }
  }
}

TEST(Pkcs12, AesCbcDecrypt) {
  // NIST SP 800-38A F.2.2 (CBC-AES128.Decrypt), first two blocks.
  Bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  Bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
  Bytes buffer = from_hex("7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2");
  ASSERT_TRUE(aes_cbc_decrypt(key, iv, buffer).ok());
  EXPECT_EQ(to_hex(buffer), "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  // Longer than one internal run of blocks: equal to libcrypto's CBC.
  Bytes long_plain = test::random_bytes(4096 * 3 + 48, 7);
  Bytes key256 = test::random_bytes(32, 8);
  unsigned char out[4096 * 3 + 64];
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key256.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out, &len, long_plain.data(), static_cast<int>(long_plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  Bytes long_buffer(out, out + len);
  ASSERT_TRUE(aes_cbc_decrypt(key256, iv, long_buffer).ok());
  EXPECT_EQ(long_buffer, long_plain);
  Status bad_iv = aes_cbc_decrypt(key, Bytes(8), buffer);
  ASSERT_FALSE(bad_iv.ok());
  EXPECT_EQ(bad_iv.error().message, "malformed PKCS#12: bad AES IV length");
}

// ---- Key bags ----

Bytes encrypted_key_bag(const Bytes& key, std::string_view password, bool pad = true) {
  Pbes2Spec spec;
  Bytes ct = pbes2_encrypt(kSha256, 32, password, spec.salt, 2048, spec.iv, key, pad);
  return seq({tlv(0x30, pbes2_algorithm(spec)), octets(ct)});
}

TEST(Pkcs12, DecryptKeyBag) {
  // An unencrypted PrivateKeyInfo comes back byte for byte, whatever the password.
  auto plain = decrypt_key_bag(kPlainKey, "anything");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value(), kPlainKey);
  Bytes with_tail = cat({kPlainKey, from_hex("00")});
  auto tail = decrypt_key_bag(with_tail, "");
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail.value(), with_tail);

  auto shrouded = decrypt_key_bag(encrypted_key_bag(kPlainKey, "secret"), "secret");
  ASSERT_TRUE(shrouded.ok()) << shrouded.error().message;
  EXPECT_EQ(shrouded.value(), kPlainKey);

  struct Case {
    const char* name;
    Bytes bag;
    const char* error;
  };
  const Case kCases[] = {
      {"wrong password", encrypted_key_bag(kPlainKey, "other"), "wrong key password"},
      // Valid padding, but not exactly one SEQUENCE inside.
      {"padded but not a key", encrypted_key_bag(text("not a key"), "secret"), "wrong key password"},
      {"key with trailing bytes", encrypted_key_bag(cat({kPlainKey, from_hex("00")}), "secret"),
       "wrong key password"},
      {"not a SEQUENCE", octets({}), "malformed PKCS#12 key bag: expected DER tag 0x30, found 0x04"},
      {"empty", seq({}), "malformed PKCS#12 EncryptedPrivateKeyInfo: missing field"},
      {"algorithm not a SEQUENCE", seq({octets({}), octets({})}),
       "malformed PKCS#12 EncryptedPrivateKeyInfo: expected DER tag 0x30, found 0x04"},
      {"no encrypted data", seq({tlv(0x30, pbes2_algorithm({}))}),
       "malformed PKCS#12 EncryptedPrivateKeyInfo: missing field"},
      {"constructed encrypted data", seq({tlv(0x30, pbes2_algorithm({})), tlv(0x24, octets(Bytes(16)))}),
       "malformed PKCS#12 EncryptedPrivateKeyInfo: expected DER tag 0x04, found 0x24"},
      {"3DES", seq({seq({oid(std::string("2A864886F70D010C0103")), seq({octets(Bytes(8)), integer("01")})}),
                    octets(Bytes(16))}),
       nullptr},
  };
  const std::string des3 = legacy_message("pbeWithSHAAnd3-KeyTripleDES-CBC");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = decrypt_key_bag(c.bag, "secret");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error ? c.error : des3.c_str());
  }
}

// ---- Key derivations against libcrypto and published vectors ----

TEST(Pkcs12, Pbkdf2HmacSha256) {
  if (!sha_ni_available()) GTEST_SKIP() << "no SHA extensions: pbkdf2_hmac_sha256 is never called";
  // RFC 7914 section 11.
  struct Vector {
    const char* password;
    const char* salt;
    uint32_t iterations;
    const char* hex;
  };
  const Vector kVectors[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const Vector& v : kVectors) {
    Bytes out(64);
    pbkdf2_hmac_sha256(text(v.password), text(v.salt), v.iterations, out);
    EXPECT_EQ(to_hex(out), v.hex) << v.password;
  }
  // Every key-block and salt boundary, against libcrypto.
  const size_t kPasswordLens[] = {0, 1, 63, 64, 65, 200};
  const size_t kSaltLens[] = {0, 8, 55, 56, 59, 60, 61, 62, 63, 64, 65, 130};
  const uint32_t kIterations[] = {1, 2, 1000};
  const size_t kOutLens[] = {16, 24, 32, 33, 64, 65};
  for (size_t p : kPasswordLens)
    for (size_t s : kSaltLens)
      for (uint32_t it : kIterations)
        for (size_t n : kOutLens) {
          Bytes password = test::random_bytes(p, static_cast<uint32_t>(p + 1));
          Bytes salt = test::random_bytes(s, static_cast<uint32_t>(s + 100));
          Bytes ours(n), theirs(n);
          pbkdf2_hmac_sha256(password, salt, it, ours);
          ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                                      static_cast<int>(p), salt.data(), static_cast<int>(s),
                                      static_cast<int>(it), EVP_sha256(), static_cast<int>(n),
                                      theirs.data()),
                    1);
          ASSERT_EQ(ours, theirs) << p << " " << s << " " << it << " " << n;
        }
  // A count of 0, which callers never pass, behaves like 1.
  Bytes zero(32), one(32);
  pbkdf2_hmac_sha256(text("pw"), text("salt"), 0, zero);
  pbkdf2_hmac_sha256(text("pw"), text("salt"), 1, one);
  EXPECT_EQ(zero, one);
}

TEST(Pkcs12, BmpPassword) {
  EXPECT_EQ(to_hex(bmp_password("")), "0000");
  EXPECT_EQ(to_hex(bmp_password("ab")), "006100620000");
  EXPECT_EQ(to_hex(bmp_password("\xC3\xA9\xE2\x82\xAC")), "00e920ac0000");
  EXPECT_EQ(to_hex(bmp_password("\xF0\x9F\x98\x80")), "d83dde000000");
}

Bytes libcrypto_pkcs12_key(const DigestAlgorithm& d, const std::string& password, const Bytes& salt,
                           int iterations, size_t n) {
  Bytes out(n);
  EXPECT_EQ(PKCS12_key_gen_utf8(password.c_str(), static_cast<int>(password.size()),
                                const_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                PKCS12_MAC_ID, iterations, static_cast<int>(n), out.data(), md_of(d)),
            1);
  return out;
}

TEST(Pkcs12, DerivePkcs12MacKey) {
  // The MAC-key vector of the PKCS#12 KDF test sets (password "smeg", ID 3).
  Bytes smeg = derive_pkcs12_mac_key(kSha1, bmp_password("smeg"), from_hex("3D83C0E4546AC140"), 1, 20);
  EXPECT_EQ(to_hex(smeg), "8d967d88f6caa9d714800ab3d48051d63f73a312");

  const DigestAlgorithm kDigests[] = {kSha1, kSha256, kSha384, kSha512};
  const char* kPasswords[] = {"", "android", "\xF0\x9F\x98\x80 long password with more than sixty-four bytes of text in it"};
  const size_t kSaltLens[] = {0, 8, 20, 64, 65};
  const uint32_t kIterations[] = {1, 2, 2048};
  for (const DigestAlgorithm& d : kDigests)
    for (const char* pw : kPasswords)
      for (size_t s : kSaltLens)
        for (uint32_t it : kIterations) {
          Bytes salt = test::random_bytes(s, static_cast<uint32_t>(s + 3));
          // Two output blocks and a bit, so the I update runs too.
          for (size_t n : {d.output_len, 2 * d.output_len + 5}) {
            Bytes theirs = libcrypto_pkcs12_key(d, pw, salt, static_cast<int>(it), n);
            Bytes portable = derive_pkcs12_mac_key_portable(d, bmp_password(pw), salt, it, n);
            ASSERT_EQ(to_hex(portable), to_hex(theirs))
                << static_cast<int>(d.id) << " " << pw << " " << s << " " << it << " " << n;
            if (d == kSha256 && sha_ni_available()) {
              Bytes fast = derive_pkcs12_mac_key(d, bmp_password(pw), salt, it, n);
              ASSERT_EQ(to_hex(fast), to_hex(theirs)) << pw << " " << s << " " << it << " " << n;
            }
          }
        }
}

}  // namespace
}  // namespace brelvantix
