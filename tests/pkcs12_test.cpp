// PKCS#12 keystores: element layer, bags, PBES2, MAC, chain order, the container with
// its threads, and stores made by keytool and openssl loaded end to end.
#include "pkcs12.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "child_util.h"
#include "der.h"
#include "der_builder.h"
#include "key_material.h"
#include "keystore.h"
#include "password.h"
#include "pem.h"
#include "sha256.h"
#include "signing_util.h"
#include "test_util.h"

namespace brelvantix {
namespace {

using test::cat;
using test::der;
using test::from_hex;
using test::to_hex;

// ---- Shorthands over the DER writer ----

Bytes seq(std::initializer_list<ByteView> parts) { return der(0x30, cat(parts)); }
Bytes set(std::initializer_list<ByteView> parts) { return der(0x31, cat(parts)); }
Bytes ctx0(std::initializer_list<ByteView> parts) { return der(0xA0, cat(parts)); }
Bytes octets(const Bytes& b) { return der(0x04, b); }
Bytes oid(std::string_view hex) { return der(0x06, from_hex(hex)); }
Bytes integer(std::string_view hex) { return der(0x02, from_hex(hex)); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
const Bytes kNull = from_hex("0500");

Bytes bmp(std::u16string_view s) {
  Bytes out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c >> 8));
    out.push_back(static_cast<uint8_t>(c));
  }
  return der(0x1E, out);
}

DerElement element_of(const Bytes& encoded) {
  auto e = DerCursor(encoded).next();
  EXPECT_TRUE(e.ok());
  return e.value();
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

// ---- The element layer: DerCursor with PKCS#12 labels ----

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
    auto v = DerCursor(b).u32_field("PKCS#12 count");
    if (c.error == nullptr) {
      ASSERT_TRUE(v.ok()) << v.error().message;
      EXPECT_EQ(v.value(), *c.value);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message, c.error);
    }
  }
}

// Every element of a framed run, in order.
std::vector<DerElement> all_elements(DerCursor c) {
  std::vector<DerElement> out;
  while (!c.at_end()) {
    auto e = c.next();
    EXPECT_TRUE(e.ok());
    if (!e.ok()) break;
    out.push_back(e.value());
  }
  return out;
}

// The SEQUENCE at the start of `bytes`, as the PFX, the SafeContents and a key bag are read.
Result<DerElement> leading_sequence(ByteView bytes, std::string_view label) {
  auto e = DerCursor(bytes).next();
  if (!e.ok()) return e;
  if (Status s = check_der_tag(e.value(), 0x30, label); !s.ok()) return s.error();
  return e;
}

TEST(Pkcs12, DerChildrenAndFields) {
  DerCursor none(ByteView{});
  ASSERT_TRUE(none.check_framing().ok());
  EXPECT_TRUE(all_elements(none).empty());

  Bytes two = from_hex("3000 3000");
  DerCursor children(two);
  ASSERT_TRUE(children.check_framing().ok());
  const std::vector<DerElement> elements = all_elements(children);
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_TRUE(elements[1].content.empty());
  EXPECT_EQ(to_hex(elements[1].encoded), "3000");

  Bytes bad = from_hex("300500");
  Status broken = DerCursor(bad).check_framing();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, "truncated or malformed DER");

  DerCursor past_both = children;
  ASSERT_TRUE(past_both.next().ok() && past_both.next().ok());
  auto missing = past_both.field(0x30, "PKCS#12 thing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "malformed PKCS#12 thing: missing field");
  auto wrong = DerCursor(children).field(0xA0, "PKCS#12 thing");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "malformed PKCS#12 thing: expected DER tag 0xa0, found 0x30");

  Bytes not_seq = from_hex("0400 3000");
  auto s = leading_sequence(not_seq, "PKCS#12 PFX");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "malformed PKCS#12 PFX: expected DER tag 0x30, found 0x04");
  Bytes trailing = from_hex("3000 00");
  auto t = leading_sequence(trailing, "PKCS#12 PFX");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value().encoded.size(), 2u);
}

// A structure reports a broken element anywhere among its fields before it judges any
// field: each input has a first field of the wrong kind and a broken element after it.
TEST(Pkcs12, FramingBeforeFields) {
  const Bytes broken = from_hex("3005 00");
  const Bytes first_integer = cat({integer("01"), broken});
  auto message = [](const auto& result) {
    return result.ok() ? std::string("accepted") : result.error().message;
  };
  struct Case {
    const char* name;
    std::string message;
  };
  BagLists lists;
  const Case kCases[] = {
      {"PFX", message(read_pkcs12_keystore(seq({integer("02"), broken}), "pw", "pw", {}))},
      {"ContentInfo", message(parse_content_info(element_of(seq({first_integer}))))},
      {"SafeContents", message(walk_safe_contents(seq({first_integer}), lists, 0))},
      {"MacData", message(check_mac_data(first_integer, {}, "pw"))},
      {"encryption algorithm", message(pbes2_decrypt(first_integer, {}, {}))},
      {"key bag", message(decrypt_key_bag(seq({integer("00"), broken}), "pw"))},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message, "truncated or malformed DER");
  }
}

TEST(Pkcs12, OctetStringBytes) {
  struct Case {
    std::string hex;
    const char* want;
  };
  const Case kCases[] = {
      {"0402 4142", "4142"},     {"2408 04024142 04024344", "41424344"},
      {"2404 2402 0400", ""},    {"2400", ""},
      {"2404 02024142", "4142"},  // the pieces' tags are not checked
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.hex);
    Bytes b = from_hex(c.hex);
    auto out = octet_string_bytes(element_of(b));
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(to_hex(out.value()), c.want);
  }
  // Nesting: 16 constructed levels are opened, the 17th is refused. The input is written
  // front to back in one pass, the lengths of all levels worked out first: wrapping the
  // whole buffer once per level costs time quadratic in the depth.
  auto nested = [](size_t levels) {
    const Bytes inner = octets(from_hex("41"));
    auto length_bytes = [](size_t n) {  // the shortest definite form, as der() writes it
      Bytes out;
      for (size_t v = n; v > 0; v >>= 8) out.insert(out.begin(), static_cast<uint8_t>(v));
      if (n < 0x80) return Bytes{static_cast<uint8_t>(n)};
      out.insert(out.begin(), static_cast<uint8_t>(0x80 | out.size()));
      return out;
    };
    std::vector<size_t> sizes(levels + 1);  // sizes[i]: the element i levels out
    sizes[0] = inner.size();
    for (size_t i = 1; i <= levels; ++i) {
      sizes[i] = 1 + length_bytes(sizes[i - 1]).size() + sizes[i - 1];
    }
    Bytes b;
    b.reserve(sizes[levels]);
    for (size_t i = levels; i > 0; --i) {
      b.push_back(0x24);
      const Bytes length = length_bytes(sizes[i - 1]);
      b.insert(b.end(), length.begin(), length.end());
    }
    b.insert(b.end(), inner.begin(), inner.end());
    return b;
  };
  // The same bytes as wrapping level by level, through short, one- and two-byte lengths.
  for (size_t levels : {0, 1, 16, 17, 40, 300}) {
    Bytes wrapped = octets(from_hex("41"));
    for (size_t i = 0; i < levels; ++i) wrapped = der(0x24, wrapped);
    EXPECT_EQ(to_hex(nested(levels)), to_hex(wrapped)) << levels;
  }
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
  EXPECT_EQ(refused.error().message, "malformed PKCS#12: OCTET STRING nested too deeply");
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
      {seq({oid(kOidData), der(0xA1, octets({}))}),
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

Bytes attribute(std::string_view oid_hex, std::initializer_list<ByteView> values) {
  return seq({oid(oid_hex), set(values)});
}

Bytes safe_bag(std::string_view type, const Bytes& value, std::optional<Bytes> attributes = {}) {
  if (attributes) return seq({oid(type), ctx0({value}), *attributes});
  return seq({oid(type), ctx0({value})});
}

Bytes cert_bag_value(const Bytes& cert) { return seq({oid(kOidX509), ctx0({octets(cert)})}); }

const Bytes kPlainKey =
    seq({integer("00"), seq({oid("2A864886F70D010101"), kNull}), octets(text("k"))});

TEST(Pkcs12, WalkSafeContents) {
  struct Case {
    const char* name;
    Bytes safe_contents;
    size_t key_bags;
    size_t cert_bags;
    std::optional<std::string> friendly_name;  // of the first key bag
    const char* error;
  };
  auto sc = [](std::initializer_list<ByteView> bags) { return seq(bags); };
  auto name_attrs = [](std::initializer_list<ByteView> attrs) { return set(attrs); };
  auto nest = [&](int levels) {
    Bytes inner = sc({safe_bag(kOidKeyBag, kPlainKey)});
    for (int i = 0; i < levels; ++i) inner = sc({safe_bag(kOidSafeContentsBag, inner)});
    return inner;
  };
  const Case kCases[] = {
      {"key bag and shrouded key bag",
       sc({safe_bag(kOidKeyBag, kPlainKey),
           safe_bag(kOidShroudedKeyBag, seq({seq({}), octets({})}))}),
       2, 0, std::nullopt, nullptr},
      {"skipped bag types",
       sc({safe_bag(kOidCrlBag, seq({})), safe_bag(kOidSecretBag, seq({})),
           safe_bag(kOidCertBag, seq({oid(kOidSdsi)})), safe_bag("2A03", integer("01"))}),
       0, 0, std::nullopt, nullptr},
      {"certificate bag", sc({safe_bag(kOidCertBag, cert_bag_value(text("cert")))}), 0, 1,
       std::nullopt, nullptr},
      {"friendly name",
       sc({safe_bag(kOidKeyBag, kPlainKey,
                    name_attrs({attribute(kOidFriendlyName, {bmp(u"Key Ä")})}))}),
       1, 0, "Key \xC3\x84", nullptr},
      {"UTF8String friendly name ignored",
       sc({safe_bag(kOidKeyBag, kPlainKey,
                    name_attrs({attribute(kOidFriendlyName, {der(0x0C, text("k"))})}))}),
       1, 0, std::nullopt, nullptr},
      {"odd BMPString drops its last byte",
       sc({safe_bag(kOidKeyBag, kPlainKey,
                    name_attrs({attribute(kOidFriendlyName, {der(0x1E, from_hex("00610062"
                                                                                "00"))})}))}),
       1, 0, "ab", nullptr},
      {"lone high surrogate",
       sc({safe_bag(kOidKeyBag, kPlainKey,
                    name_attrs({attribute(kOidFriendlyName, {der(0x1E, from_hex("D8000061"))})}))}),
       1, 0,
       "\xEF\xBF\xBD"
       "a",
       nullptr},
      {"surrogate pair",
       sc({safe_bag(kOidKeyBag, kPlainKey,
                    name_attrs({attribute(kOidFriendlyName, {der(0x1E, from_hex("D83DDE00"))})}))}),
       1, 0, "\xF0\x9F\x98\x80", nullptr},
      {"empty friendly name",
       sc({safe_bag(kOidKeyBag, kPlainKey, name_attrs({attribute(kOidFriendlyName, {bmp(u"")})}))}),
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
      {"attribute without values",
       sc({safe_bag(kOidKeyBag, kPlainKey, set({seq({oid(kOidFriendlyName)})}))}), 0, 0,
       std::nullopt, "malformed PKCS#12 bag attribute: missing field"},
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
               set({attribute(kOidLocalKeyId, {der(0x24, octets(key_id))}),  // constructed: unused
                    attribute(kOidLocalKeyId, {octets(key_id)})})),
      // A constructed certValue is joined.
      safe_bag(
          kOidCertBag,
          seq({oid(kOidX509), ctx0({der(0x24, cat({octets(text("ro")), octets(text("ot"))}))})})),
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
  Bytes kdf_params = cat({octets(s.salt), der(0x02, s.iterations)});
  if (s.key_length) kdf_params = cat({kdf_params, der(0x02, *s.key_length)});
  if (s.prf) kdf_params = cat({kdf_params, seq({oid(*s.prf), kNull})});
  return cat({oid(kOidPbes2), seq({seq({oid(kOidPbkdf2), der(0x30, kdf_params)}),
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
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())),
            1);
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
  Bytes algorithm = cat({oid(kOidPbes2), seq({seq({oid(kOidPbkdf2), der(0x30, params)}),
                                              seq({oid(kOidAes256), octets(later_wins.iv)})})});
  // The hmacWithSHA224 in the middle is refused on sight, before it could be replaced.
  auto refused = pbes2_decrypt(algorithm, Bytes(16), text("pw"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "unsupported PBKDF2 PRF (supported: HMAC-SHA1/256/384/512)");
  params = cat({octets(later_wins.salt), integer("0800"), integer("10"), seq({oid(kOidHmacSha1)}),
                integer("20"), seq({oid(kOidHmacSha512)})});
  algorithm = cat({oid(kOidPbes2), seq({seq({oid(kOidPbkdf2), der(0x30, params)}),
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
      {"no parameters", oid(kOidPbes2), block32,
       "malformed PKCS#12 PBES2 parameters: missing field"},
      {"scrypt", cat({oid(kOidPbes2), seq({seq({oid("2B06010401DA47040B"), seq({})})})}), block32,
       "unsupported PBES2 key derivation function (only PBKDF2 is supported)"},
      {"salt only", cat({oid(kOidPbes2), seq({seq({oid(kOidPbkdf2), seq({octets(Bytes(8))})})})}),
       block32, "malformed PKCS#12: PBKDF2 iteration count missing"},
      {"salt as a choice",
       cat({oid(kOidPbes2), seq({seq({oid(kOidPbkdf2), seq({seq({}), integer("01")})})})}), block32,
       "malformed PKCS#12 PBKDF2 salt: expected DER tag 0x04, found 0x30"},
      {"count 0", with([](Pbes2Spec& s) { s.iterations = from_hex("00"); }), block32,
       "malformed PKCS#12: PBKDF2 iteration count is 0"},
      {"count negative", with([](Pbes2Spec& s) { s.iterations = from_hex("80"); }), block32,
       "malformed PKCS#12 PBKDF2 iteration count: not a positive INTEGER"},
      {"count too large", with([](Pbes2Spec& s) { s.iterations = from_hex("0100000000"); }),
       block32, "PKCS#12 PBKDF2 iteration count too large"},
      {"key length too large", with([](Pbes2Spec& s) { s.key_length = from_hex("0100000000"); }),
       block32, "PKCS#12 PBKDF2 key length too large"},
      {"hmacWithSHA224", with([](Pbes2Spec& s) { s.prf = kOidHmacSha224; }), block32,
       "unsupported PBKDF2 PRF (supported: HMAC-SHA1/256/384/512)"},
      {"PRF of another arc", with([](Pbes2Spec& s) { s.prf = kOidSha256; }), block32,
       "unsupported PBKDF2 PRF (supported: HMAC-SHA1/256/384/512)"},
      {"other element in PBKDF2-params",
       cat({oid(kOidPbes2),
            seq({seq({oid(kOidPbkdf2), seq({octets(Bytes(8)), integer("01"), octets({})})}),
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
      {"no IV",
       cat({oid(kOidPbes2), seq({seq({oid(kOidPbkdf2), seq({octets(Bytes(8)), integer("01")})}),
                                 seq({oid(kOidAes256)})})}),
       block32, "malformed PKCS#12 AES IV: missing field"},
      {"empty ciphertext",
       pbes2_algorithm({}),
       {},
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
  return seq({der(0x30, pbes2_algorithm(spec)), octets(ct)});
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
      {"padded but not a key", encrypted_key_bag(text("not a key"), "secret"),
       "wrong key password"},
      {"key with trailing bytes", encrypted_key_bag(cat({kPlainKey, from_hex("00")}), "secret"),
       "wrong key password"},
      {"not a SEQUENCE", octets({}),
       "malformed PKCS#12 key bag: expected DER tag 0x30, found 0x04"},
      {"empty", seq({}), "malformed PKCS#12 EncryptedPrivateKeyInfo: missing field"},
      {"algorithm not a SEQUENCE", seq({octets({}), octets({})}),
       "malformed PKCS#12 EncryptedPrivateKeyInfo: expected DER tag 0x30, found 0x04"},
      {"no encrypted data", seq({der(0x30, pbes2_algorithm({}))}),
       "malformed PKCS#12 EncryptedPrivateKeyInfo: missing field"},
      {"constructed encrypted data",
       seq({der(0x30, pbes2_algorithm({})), der(0x24, octets(Bytes(16)))}),
       "malformed PKCS#12 EncryptedPrivateKeyInfo: expected DER tag 0x04, found 0x24"},
      {"3DES",
       seq({seq({oid(std::string("2A864886F70D010C0103")), seq({octets(Bytes(8)), integer("01")})}),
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
  const uint32_t kIterations[] = {1, 2, 300};
  const size_t kOutLens[] = {16, 24, 32, 33, 64, 65};
  for (size_t p : kPasswordLens)
    for (size_t s : kSaltLens)
      for (uint32_t it : kIterations)
        for (size_t n : kOutLens) {
          Bytes password = test::random_bytes(p, static_cast<uint32_t>(p + 1));
          Bytes salt = test::random_bytes(s, static_cast<uint32_t>(s + 100));
          Bytes ours(n), theirs(n);
          pbkdf2_hmac_sha256(password, salt, it, ours);
          ASSERT_EQ(
              PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(p),
                                salt.data(), static_cast<int>(s), static_cast<int>(it),
                                EVP_sha256(), static_cast<int>(n), theirs.data()),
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
  EXPECT_EQ(
      PKCS12_key_gen_utf8(password.c_str(), static_cast<int>(password.size()),
                          const_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          PKCS12_MAC_ID, iterations, static_cast<int>(n), out.data(), md_of(d)),
      1);
  return out;
}

TEST(Pkcs12, DerivePkcs12MacKey) {
  // The MAC-key vector of the PKCS#12 KDF test sets (password "smeg", ID 3).
  Bytes smeg =
      derive_pkcs12_mac_key(kSha1, bmp_password("smeg"), from_hex("3D83C0E4546AC140"), 1, 20);
  EXPECT_EQ(to_hex(smeg), "8d967d88f6caa9d714800ab3d48051d63f73a312");

  const DigestAlgorithm kDigests[] = {kSha1, kSha256, kSha384, kSha512};
  const char* kPasswords[] = {
      "", "android",
      "\xF0\x9F\x98\x80 long password with more than sixty-four bytes of text in it"};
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

// ---- MAC check ----

const char* md_name(const DigestAlgorithm& d) {
  switch (d.id) {
    case DigestId::Sha1:
      return "SHA1";
    case DigestId::Sha256:
      return "SHA256";
    case DigestId::Sha384:
      return "SHA384";
    case DigestId::Sha512:
      return "SHA512";
  }
  return "";
}

Bytes libcrypto_hmac(const DigestAlgorithm& d, const Bytes& key, const Bytes& data) {
  Bytes out(d.output_len);
  size_t len = 0;
  EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, md_name(d), nullptr, key.data(), key.size(),
                      data.data(), data.size(), out.data(), out.size(), &len),
            nullptr);
  return out;
}

struct MacSpec {
  std::string_view oid = kOidSha256;
  DigestAlgorithm digest = kSha256;
  std::string password = "android";
  Bytes salt = from_hex("0011223344556677");
  std::optional<Bytes> iterations = from_hex("0800");  // INTEGER content; absent: 1
  int effective_iterations = 2048;
  bool null_params = true;
  size_t mac_len = 0;  // 0: the whole HMAC
};

// The whole MacData SEQUENCE over `auth_safe`, keyed by libcrypto's PKCS#12 KDF.
Bytes mac_data(const MacSpec& m, const Bytes& auth_safe) {
  Bytes key = libcrypto_pkcs12_key(m.digest, m.password, m.salt, m.effective_iterations,
                                   m.digest.output_len);
  Bytes mac = libcrypto_hmac(m.digest, key, auth_safe);
  if (m.mac_len != 0) mac.resize(m.mac_len);
  Bytes algorithm = m.null_params ? seq({oid(m.oid), kNull}) : seq({oid(m.oid)});
  Bytes out = cat({seq({algorithm, octets(mac)}), octets(m.salt)});
  if (m.iterations) out = cat({out, der(0x02, *m.iterations)});
  return der(0x30, out);
}

Status check_mac(const Bytes& mac_data_seq, const Bytes& auth_safe, const std::string& password) {
  return check_mac_data(element_of(mac_data_seq).content, auth_safe, password);
}

TEST(Pkcs12, CheckMacData) {
  const Bytes auth_safe = text("the AuthenticatedSafe bytes, trailing bytes included");
  const std::string integrity(kIntegrityCheckFailed);
  EXPECT_EQ(
      integrity,
      "keystore integrity check failed: wrong keystore password, or the file was tampered with");
  struct Case {
    const char* name;
    MacSpec spec;
    std::string password;  // given to check_mac_data
    std::string error;     // empty: success
  };
  auto with = [](auto change) {
    MacSpec m;
    change(m);
    return m;
  };
  const Case kCases[] = {
      {"SHA-256", MacSpec{}, "android", ""},
      {"SHA-1", with([](MacSpec& m) {
         m.oid = kOidSha1;
         m.digest = kSha1;
       }),
       "android", ""},
      {"SHA-384", with([](MacSpec& m) {
         m.oid = kOidSha384;
         m.digest = kSha384;
       }),
       "android", ""},
      {"SHA-512", with([](MacSpec& m) {
         m.oid = kOidSha512;
         m.digest = kSha512;
       }),
       "android", ""},
      {"no iterations: one", with([](MacSpec& m) {
         m.iterations.reset();
         m.effective_iterations = 1;
       }),
       "android", ""},
      {"count with leading zeros", with([](MacSpec& m) { m.iterations = from_hex("00000800"); }),
       "android", ""},
      {"no NULL parameters", with([](MacSpec& m) { m.null_params = false; }), "android", ""},
      {"empty password", with([](MacSpec& m) { m.password = ""; }), "", ""},
      {"password beyond U+FFFF", with([](MacSpec& m) { m.password = "p\xF0\x9F\x94\x91"; }),
       "p\xF0\x9F\x94\x91", ""},
      {"empty salt", with([](MacSpec& m) { m.salt.clear(); }), "android", ""},
      {"wrong password", MacSpec{}, "androiD", integrity},
      {"MAC of the wrong length", with([](MacSpec& m) { m.mac_len = 20; }), "android", integrity},
      {"count 0 with SHA-1", with([](MacSpec& m) {
         m.oid = kOidSha1;
         m.digest = kSha1;
         m.iterations = from_hex("00");
       }),
       "android", "malformed PKCS#12 MAC iteration count"},
      {"count 0 with SHA-224", with([](MacSpec& m) {
         m.oid = kOidSha224;
         m.iterations = from_hex("00");
       }),
       "android", "unsupported PKCS#12 MAC digest (SHA-224 / SHA-512/t)"},
      {"SHA-512/256", with([](MacSpec& m) { m.oid = "608648016503040206"; }), "android",
       "unsupported PKCS#12 MAC digest (SHA-224 / SHA-512/t)"},
      {"PBMAC1", with([](MacSpec& m) { m.oid = kOidPbmac1; }), "android",
       "PKCS#12 PBMAC1 integrity protection is not supported"},
      {"MD5", with([](MacSpec& m) { m.oid = "2A864886F70D0205"; }), "android",
       "unsupported PKCS#12 MAC algorithm"},
      {"count 2^32", with([](MacSpec& m) { m.iterations = from_hex("0100000000"); }), "android",
       "PKCS#12 MAC iteration count too large"},
      {"count negative", with([](MacSpec& m) { m.iterations = from_hex("FF"); }), "android",
       "malformed PKCS#12 MAC iteration count: not a positive INTEGER"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Status s = check_mac(mac_data(c.spec, auth_safe), auth_safe, c.password);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message;
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message, c.error);
    }
  }
  // A changed byte anywhere in the AuthenticatedSafe bytes is caught.
  Bytes tampered = auth_safe;
  tampered.back() ^= 1;
  Status t = check_mac(mac_data(MacSpec{}, auth_safe), tampered, "android");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message, integrity);

  struct Shape {
    const char* name;
    Bytes mac_data;
    const char* error;
  };
  const Bytes alg = seq({oid(kOidSha256), kNull});
  const Shape kShapes[] = {
      {"empty", seq({}), "malformed PKCS#12 MacData: missing field"},
      {"mac not a SEQUENCE", seq({octets({})}),
       "malformed PKCS#12 MacData: expected DER tag 0x30, found 0x04"},
      {"no algorithm", seq({seq({})}), "malformed PKCS#12 MAC algorithm: missing field"},
      {"algorithm without OID", seq({seq({seq({kNull})})}),
       "malformed PKCS#12 MAC algorithm: expected DER tag 0x06, found 0x05"},
      {"no digest", seq({seq({alg})}), "malformed PKCS#12 MAC digest: missing field"},
      {"no salt", seq({seq({alg, octets(Bytes(32))})}),
       "malformed PKCS#12 MAC salt: missing field"},
      {"salt not an OCTET STRING", seq({seq({alg, octets(Bytes(32))}), integer("01")}),
       "malformed PKCS#12 MAC salt: expected DER tag 0x04, found 0x02"},
  };
  for (const Shape& c : kShapes) {
    SCOPED_TRACE(c.name);
    Status s = check_mac(c.mac_data, auth_safe, "android");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, c.error);
  }
}

// ---- Signer certificate and chain order ----

Bytes name(std::string_view cn) { return seq({set({seq({oid("550403"), der(0x0C, text(cn))})})}); }

// Only the names matter to the chain rules: a certificate shaped like X.509 v3.
Bytes fake_cert(std::string_view issuer, std::string_view subject, std::string_view serial = "01") {
  return seq({seq({ctx0({integer("02")}), integer(serial), seq({oid("2A864886F70D01010B"), kNull}),
                   name(issuer), seq({}), name(subject), seq({})}),
              seq({oid("2A864886F70D01010B"), kNull}), der(0x03, from_hex("00"))});
}

std::vector<CertBag> bags_of(std::initializer_list<Bytes> certs) {
  std::vector<CertBag> out;
  for (const Bytes& c : certs) out.push_back(CertBag{c, std::nullopt});
  return out;
}

TEST(Pkcs12, SignerCertAndChainOrder) {
  const Bytes root = fake_cert("root", "root");
  const Bytes inter = fake_cert("root", "inter");
  const Bytes leaf = fake_cert("inter", "leaf");
  const Bytes leaf2 = fake_cert("inter", "leaf", "02");
  const Bytes other = fake_cert("elsewhere", "other");
  const Bytes orphan = fake_cert("missing", "orphan");
  const Bytes inter_copy = fake_cert("root", "inter", "03");
  const Bytes not_cert = from_hex("300500");
  const Bytes circle_a = fake_cert("b", "a");
  const Bytes circle_b = fake_cert("a", "b");

  // The leaf rule finds the leaf in every order and the chain follows the names.
  std::vector<Bytes> order{root, inter, leaf};
  // The order of operator<, which next_permutation follows, spelt out because GCC 12 at -O3
  // warns falsely about the memcmp inside vector's operator<=>.
  std::sort(order.begin(), order.end(), [](const Bytes& a, const Bytes& b) {
    return std::ranges::lexicographical_compare(a, b);
  });
  do {
    std::vector<CertBag> bags = bags_of({order[0], order[1], order[2]});
    auto signer = choose_signer_cert(std::nullopt, true, bags);
    ASSERT_TRUE(signer.has_value());
    EXPECT_EQ(bags[*signer].der, leaf);
    auto chain = order_cert_chain(bags, *signer);
    ASSERT_TRUE(chain.ok()) << chain.error().message;
    EXPECT_EQ(chain.value(), (std::vector<Bytes>{leaf, inter, root}));
  } while (std::next_permutation(order.begin(), order.end()));

  struct Case {
    const char* name;
    std::vector<CertBag> bags;
    std::optional<size_t> key_id_match;
    bool single;
    std::optional<size_t> signer;
    std::vector<Bytes> chain;
    const char* error;
  };
  const Case kCases[] = {
      {"key id names the intermediate",
       bags_of({root, leaf, inter}),
       2u,
       true,
       2u,
       {inter, root},
       nullptr},
      {"key id match with several key bags",
       bags_of({root, leaf, inter}),
       1u,
       false,
       1u,
       {leaf, inter, root},
       nullptr},
      {"single self-signed certificate", bags_of({root}), std::nullopt, true, 0u, {root}, nullptr},
      {"two leaves of one issuer",
       bags_of({inter, leaf, leaf2, root}),
       std::nullopt,
       true,
       std::nullopt,
       {},
       nullptr},
      {"two key bags, no key id",
       bags_of({root, inter, leaf}),
       std::nullopt,
       false,
       std::nullopt,
       {},
       nullptr},
      {"unrelated certificate: two candidates",
       bags_of({leaf, other, inter, root}),
       std::nullopt,
       true,
       std::nullopt,
       {},
       nullptr},
      {"unrelated certificate left out",
       bags_of({leaf, other, inter, root}),
       0u,
       false,
       0u,
       {leaf, inter, root},
       nullptr},
      {"issuer missing: leaf alone", bags_of({orphan}), std::nullopt, true, 0u, {orphan}, nullptr},
      {"two issuers by name: the earlier one",
       bags_of({leaf, inter_copy, inter, root}),
       0u,
       true,
       0u,
       {leaf, inter_copy, root},
       nullptr},
      {"not a certificate: passed over, then the chain fails",
       bags_of({not_cert, root}),
       std::nullopt,
       true,
       1u,
       {},
       "truncated or malformed DER"},
      {"a circle ends", bags_of({circle_a, circle_b}), 0u, true, 0u, {circle_a, circle_b}, nullptr},
      {"a circle has no candidate",
       bags_of({circle_a, circle_b}),
       std::nullopt,
       true,
       std::nullopt,
       {},
       nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto signer = choose_signer_cert(c.key_id_match, c.single, c.bags);
    EXPECT_EQ(signer, c.signer);
    if (!signer) continue;
    auto chain = order_cert_chain(c.bags, *signer);
    if (c.error != nullptr) {
      ASSERT_FALSE(chain.ok());
      EXPECT_EQ(chain.error().message, c.error);
    } else {
      ASSERT_TRUE(chain.ok()) << chain.error().message;
      EXPECT_EQ(chain.value(), c.chain);
    }
  }
}

// ---- The container ----

MacSpec with_oid(std::string_view oid_hex) {
  MacSpec m;
  m.oid = oid_hex;
  return m;
}

Bytes data_container(const Bytes& safe_contents) {
  return seq({oid(kOidData), ctx0({octets(safe_contents)})});
}

Bytes encrypted_container(const Bytes& algorithm_content, const Bytes& ciphertext,
                          uint8_t tag = 0x80) {
  return seq({oid(kOidEncryptedData),
              ctx0({seq({integer("00"), seq({oid(kOidData), der(0x30, algorithm_content),
                                             der(tag, ciphertext)})})})});
}

// A container whose SafeContents is encrypted with PBES2 under `password`.
Bytes encrypted_safe_contents(const Bytes& safe_contents, std::string_view password,
                              const Bytes& salt = from_hex("0102030405060708")) {
  Pbes2Spec spec;
  spec.salt = salt;
  Bytes ct = pbes2_encrypt(kSha256, 32, password, spec.salt, 2048, spec.iv, safe_contents);
  return encrypted_container(pbes2_algorithm(spec), ct);
}

Bytes pfx(const Bytes& auth_safe, std::optional<MacSpec> mac, std::string_view version = "03") {
  Bytes auth = seq({oid(kOidData), ctx0({octets(auth_safe)})});
  if (mac) return seq({integer(version), auth, mac_data(*mac, auth_safe)});
  return seq({integer(version), auth});
}

Bytes key_bag(const Bytes& value, std::optional<std::u16string> friendly,
              std::optional<Bytes> key_id = {}, std::string_view type = kOidShroudedKeyBag) {
  Bytes attrs;
  if (friendly) attrs = cat({attrs, attribute(kOidFriendlyName, {bmp(*friendly)})});
  if (key_id) attrs = cat({attrs, attribute(kOidLocalKeyId, {octets(*key_id)})});
  if (attrs.empty()) return safe_bag(type, value);
  return safe_bag(type, value, der(0x31, attrs));
}

Bytes cert_bag(const Bytes& cert, std::optional<Bytes> key_id = {}) {
  if (key_id)
    return safe_bag(kOidCertBag, cert_bag_value(cert),
                    set({attribute(kOidLocalKeyId, {octets(*key_id)})}));
  return safe_bag(kOidCertBag, cert_bag_value(cert));
}

// Fake keys: an unencrypted "PrivateKeyInfo" that tells the bags apart.
Bytes fake_key(std::string_view tag) { return seq({integer("00"), octets(text(tag))}); }

std::string load_message(const Bytes& file, const std::string& store = "android",
                         const std::string& key = "android",
                         const std::optional<std::string>& alias = std::nullopt) {
  auto r = read_pkcs12_keystore(file, store, key, alias);
  return r.ok() ? "ok" : r.error().message;
}

TEST(Pkcs12, ContainerRefusals) {
  const Bytes good_sc =
      seq({key_bag(fake_key("k"), u"k", {}, kOidKeyBag), cert_bag(fake_cert("r", "r"))});
  const Bytes good = seq({data_container(good_sc)});
  const std::string integrity(kIntegrityCheckFailed);
  Bytes pfx_with_int_mac =
      seq({integer("03"), seq({oid(kOidData), ctx0({octets(good)})}), integer("01")});
  Bytes signed_pfx = seq({integer("03"), seq({oid(kOidSignedData), ctx0({seq({})})})});
  Bytes pfx_auth_seq = seq({integer("03"), seq({oid(kOidData), ctx0({seq({})})})});
  Bytes enc_no_content =
      seq({oid(kOidEncryptedData),
           ctx0({seq({integer("00"), seq({oid(kOidData), seq({oid(kOidPbes2)})})})})});
  Bytes enc_tag_04 = encrypted_container(pbes2_algorithm({}), Bytes(16), 0x04);
  Bytes enveloped = seq({oid(kOidEnvelopedData), ctx0({seq({})})});
  Bytes no_eci = seq({oid(kOidEncryptedData), ctx0({seq({integer("00")})})});
  struct Case {
    const char* name;
    Bytes file;
    std::string store;
    std::string error;
  };
  const Case kCases[] = {
      {"good, no MAC", pfx(good, std::nullopt), "android", "ok"},
      {"good with MAC", pfx(good, MacSpec{}), "android", "ok"},
      {"trailing byte", cat({pfx(good, std::nullopt), from_hex("00")}), "android",
       "malformed PKCS#12: trailing data after the PFX"},
      {"not a SEQUENCE", octets({}), "android",
       "malformed PKCS#12 PFX: expected DER tag 0x30, found 0x04"},
      {"version 1", pfx(good, std::nullopt, "01"), "android", "unsupported PKCS#12 version"},
      {"version negative", pfx(good, std::nullopt, "FD"), "android",
       "malformed PKCS#12 PFX version: not a positive INTEGER"},
      {"no authSafe", seq({integer("03")}), "android", "malformed PKCS#12 authSafe: missing field"},
      {"signed authSafe", signed_pfx, "android",
       "PKCS#12 files with public-key integrity (signed authSafe) are not supported"},
      {"authSafe content a SEQUENCE", pfx_auth_seq, "android",
       "malformed PKCS#12 authSafe: expected DER tag 0x24, found 0x30"},
      {"MacData not a SEQUENCE", pfx_with_int_mac, "android",
       "malformed PKCS#12 MacData: expected DER tag 0x30, found 0x02"},
      {"AuthenticatedSafe not a SEQUENCE", pfx(octets({}), std::nullopt), "android",
       "malformed PKCS#12 AuthenticatedSafe: expected DER tag 0x30, found 0x04"},
      {"data then envelopedData", pfx(seq({data_container(good_sc), enveloped}), std::nullopt),
       "android", "PKCS#12 public-key privacy mode (envelopedData) is not supported"},
      {"data content constructed wrongly",
       pfx(seq({seq({oid(kOidData), ctx0({seq({})})})}), std::nullopt), "android",
       "malformed PKCS#12 data: expected DER tag 0x24, found 0x30"},
      {"encryptedContent tagged 0x04", pfx(seq({enc_tag_04}), std::nullopt), "android",
       "malformed PKCS#12 EncryptedContentInfo"},
      {"EncryptedData without EncryptedContentInfo", pfx(seq({no_eci}), std::nullopt), "android",
       "malformed PKCS#12 EncryptedContentInfo: missing field"},
      {"EncryptedData without encryptedContent",
       pfx(seq({enc_no_content, data_container(good_sc)}), std::nullopt), "android", "ok"},
      {"encrypted container, wrong password, no MAC",
       pfx(seq({encrypted_safe_contents(good_sc, "android")}), std::nullopt), "wrong", ""},
      {"encrypted container with a legacy scheme",
       pfx(seq({data_container(good_sc),
                encrypted_container(
                    cat({oid("2A864886F70D010C0106"), seq({octets(Bytes(8)), integer("01")})}),
                    Bytes(16))}),
           std::nullopt),
       "android", legacy_message("pbeWithSHAAnd40BitRC2-CBC")},
      {"malformed SafeContents inside an encrypted container",
       pfx(seq({encrypted_safe_contents(octets({}), "android")}), std::nullopt), "android",
       "malformed PKCS#12 SafeContents: expected DER tag 0x30, found 0x04"},
      // The MAC result outranks every other finding.
      {"wrong password with MAC", pfx(good, MacSpec{}), "wrong", integrity},
      {"wrong password with MAC and a malformed container",
       pfx(seq({data_container(good_sc), enveloped}), MacSpec{}), "wrong", integrity},
      {"wrong password with MAC and encrypted containers",
       pfx(seq({encrypted_safe_contents(good_sc, "android")}), MacSpec{}), "wrong", integrity},
      {"right password with MAC and a malformed container",
       pfx(seq({data_container(good_sc), enveloped}), MacSpec{}), "android",
       "PKCS#12 public-key privacy mode (envelopedData) is not supported"},
      {"MAC refused, malformed container", pfx(seq({enveloped}), with_oid(kOidPbmac1)), "android",
       "PKCS#12 PBMAC1 integrity protection is not supported"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string got = load_message(c.file, c.store);
    if (c.error.empty()) {
      // A wrong password without a MAC: the padding test catches it (for this salt).
      EXPECT_EQ(got, "cannot decrypt the keystore's certificates: wrong keystore password?");
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
}

TEST(Pkcs12, KeyEntries) {
  const Bytes shrouded_mine = encrypted_key_bag(fake_key("mine"), "keypass");
  const Bytes shrouded_caps = encrypted_key_bag(fake_key("caps"), "keypass");
  const Bytes shrouded_other = encrypted_key_bag(fake_key("other"), "keypass");
  const Bytes shrouded_one = encrypted_key_bag(fake_key("one"), "keypass");
  const Bytes shrouded_two = encrypted_key_bag(fake_key("two"), "keypass");
  const Bytes hidden = fake_key("hidden");
  const Bytes sc = seq({key_bag(shrouded_mine, u"mykey"), key_bag(shrouded_caps, u"MYKEY"),
                        key_bag(shrouded_other, u"Other"), key_bag(shrouded_one, std::nullopt),
                        key_bag(shrouded_two, std::nullopt)});
  const Bytes secret_sc = seq({key_bag(hidden, u"MyKey", {}, kOidKeyBag)});
  const Bytes file =
      pfx(seq({data_container(sc), encrypted_safe_contents(secret_sc, "android")}), MacSpec{});

  struct Want {
    std::string alias;
    KeyEntryKind kind;
    Bytes payload;
  };
  auto check = [](const std::vector<KeyEntry>& entries, const std::vector<Want>& want) {
    ASSERT_EQ(entries.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(entries[i].alias, want[i].alias);
      EXPECT_EQ(entries[i].kind, want[i].kind);
      if (want[i].kind != KeyEntryKind::Protected) {
        EXPECT_EQ(entries[i].payload, want[i].payload);
      }
      EXPECT_TRUE(entries[i].chain.empty());  // several key bags, no key ids
    }
  };
  // An alias admits the bags whose friendly name matches in any case; unnamed bags and
  // bags of encrypted containers wait for selection.
  auto with_alias = read_pkcs12_keystore(file, "android", "keypass", "MyKEY");
  ASSERT_TRUE(with_alias.ok()) << with_alias.error().message;
  check(with_alias.value(), {{"mykey", KeyEntryKind::Plain, fake_key("mine")},
                             {"mykey", KeyEntryKind::Plain, fake_key("caps")},
                             {"other", KeyEntryKind::Protected, {}},
                             {"1", KeyEntryKind::Protected, {}},
                             {"2", KeyEntryKind::Protected, {}},
                             {"mykey", KeyEntryKind::Protected, {}}});
  EXPECT_EQ(with_alias.value()[2].protected_key, shrouded_other);
  EXPECT_EQ(with_alias.value()[5].protected_key, hidden);

  // Without an alias every bag of the plain containers is tried, with the key password.
  const Bytes failed = text("wrong key password");
  auto no_alias = read_pkcs12_keystore(file, "android", "wrong", std::nullopt);
  ASSERT_TRUE(no_alias.ok()) << no_alias.error().message;
  check(no_alias.value(), {{"mykey", KeyEntryKind::Failed, failed},
                           {"mykey", KeyEntryKind::Failed, failed},
                           {"other", KeyEntryKind::Failed, failed},
                           {"1", KeyEntryKind::Failed, failed},
                           {"2", KeyEntryKind::Failed, failed},
                           {"mykey", KeyEntryKind::Protected, {}}});
}

TEST(Pkcs12, KeyEntryChains) {
  const Bytes root = fake_cert("root", "root");
  const Bytes inter = fake_cert("root", "inter");
  const Bytes leaf_a = fake_cert("inter", "a");
  const Bytes leaf_b = fake_cert("root", "b");
  const Bytes id_a = from_hex("0A"), id_b = from_hex("0B");
  // Key ids pick each key's certificate; the certificates sit in an encrypted container.
  Bytes certs =
      seq({cert_bag(root), cert_bag(leaf_b, id_b), cert_bag(inter), cert_bag(leaf_a, id_a)});
  Bytes keys = seq({key_bag(fake_key("a"), u"a", id_a, kOidKeyBag),
                    key_bag(fake_key("b"), u"b", id_b, kOidKeyBag)});
  auto two = read_pkcs12_keystore(
      pfx(seq({encrypted_safe_contents(certs, "android"), data_container(keys)}), MacSpec{}),
      "android", "android", std::nullopt);
  ASSERT_TRUE(two.ok()) << two.error().message;
  ASSERT_EQ(two.value().size(), 2u);
  EXPECT_EQ(two.value()[0].chain, (std::vector<Bytes>{leaf_a, inter, root}));
  EXPECT_EQ(two.value()[1].chain, (std::vector<Bytes>{leaf_b, root}));

  // One key bag without a key id: the leaf rule.
  Bytes single = seq({cert_bag(root), cert_bag(leaf_a), cert_bag(inter),
                      key_bag(fake_key("a"), std::nullopt, {}, kOidKeyBag)});
  auto one = read_pkcs12_keystore(pfx(seq({data_container(single)}), std::nullopt), "x", "x",
                                  std::nullopt);
  ASSERT_TRUE(one.ok()) << one.error().message;
  ASSERT_EQ(one.value().size(), 1u);
  EXPECT_EQ(one.value()[0].alias, "1");
  EXPECT_EQ(one.value()[0].chain, (std::vector<Bytes>{leaf_a, inter, root}));

  // An unreadable certificate bag ends loading once any key needs a chain.
  Bytes broken = seq({cert_bag(leaf_a, id_a), cert_bag(from_hex("300500")),
                      key_bag(fake_key("a"), u"a", id_a, kOidKeyBag)});
  EXPECT_EQ(load_message(pfx(seq({data_container(broken)}), std::nullopt)),
            "truncated or malformed DER");
}

TEST(Pkcs12, ConstructedAuthSafe) {
  // The MAC covers the joined pieces, including bytes after the AuthenticatedSafe.
  const Bytes sc =
      seq({key_bag(fake_key("k"), u"k", {}, kOidKeyBag), cert_bag(fake_cert("r", "r"))});
  const Bytes auth_safe = cat({seq({data_container(sc)}), text("tail")});
  const size_t half = auth_safe.size() / 2;
  const Bytes pieces =
      cat({octets(Bytes(auth_safe.begin(), auth_safe.begin() + static_cast<ptrdiff_t>(half))),
           octets(Bytes(auth_safe.begin() + static_cast<ptrdiff_t>(half), auth_safe.end()))});
  const Bytes file = seq({integer("03"), seq({oid(kOidData), ctx0({der(0x24, pieces)})}),
                          mac_data(MacSpec{}, auth_safe)});
  auto entries = read_pkcs12_keystore(file, "android", "android", std::nullopt);
  ASSERT_TRUE(entries.ok()) << entries.error().message;
  ASSERT_EQ(entries.value().size(), 1u);
  EXPECT_EQ(entries.value()[0].payload, fake_key("k"));
  EXPECT_EQ(load_message(file, "wrong"), kIntegrityCheckFailed);
}

// ---- Decryption workers ----

// What process_authenticated_safe found, one line per result, in result order.
std::string describe_outcome(const Result<AuthSafeOutcome>& outcome) {
  if (!outcome.ok()) return "error: " + outcome.error().message;
  std::string out = "containers: " + std::to_string(outcome.value().containers.size()) + "\n";
  for (const Result<Pbes2Plaintext>& r : outcome.value().container_results) {
    if (!r.ok()) {
      out += "container error: " + r.error().message + "\n";
    } else {
      out += r.value() ? "container: " + to_hex(*r.value()) + "\n" : "container: no plaintext\n";
    }
  }
  for (const KeyBagResult& bag : outcome.value().key_bag_results) {
    out += "bag " + to_hex(bag.der) + ": " +
           (bag.result.ok() ? to_hex(bag.result.value()) : "error: " + bag.result.error().message) +
           "\n";
  }
  return out;
}

TEST(Pkcs12, DecryptWorkerCountsGiveTheSameOutcome) {
  // Encrypted containers that decrypt, fail by scheme and fail by IV, between two plain
  // containers whose key bags decrypt, have a wrong password or are malformed.
  const Bytes certs_a = seq({cert_bag(fake_cert("r", "a"))});
  const Bytes certs_b = seq({cert_bag(fake_cert("r", "b"))});
  const Bytes bag_one = encrypted_key_bag(fake_key("one"), "keypass");
  const Bytes bag_two = encrypted_key_bag(fake_key("two"), "other");
  const Bytes bag_three = seq({});
  const Bytes bag_four = fake_key("four");
  const Bytes bag_five = encrypted_key_bag(fake_key("five"), "keypass");
  Pbes2Spec short_iv;
  short_iv.iv = from_hex("0001020304050607");
  const Bytes auth_safe = seq({
      encrypted_safe_contents(certs_a, "android"),
      data_container(
          seq({key_bag(bag_one, u"one"), key_bag(bag_two, u"two"), key_bag(bag_three, u"three")})),
      encrypted_container(
          cat({oid("2A864886F70D010C0106"), seq({octets(Bytes(8)), integer("01")})}), Bytes(16)),
      encrypted_safe_contents(certs_b, "android", from_hex("0807060504030201")),
      data_container(
          seq({key_bag(bag_four, std::nullopt, {}, kOidKeyBag), key_bag(bag_five, u"Five")})),
      encrypted_container(pbes2_algorithm(short_iv), Bytes(16)),
  });
  const Bytes no_keys = seq({data_container(seq({cert_bag(fake_cert("r", "r"))}))});
  const Bytes mac = mac_data(MacSpec{}, auth_safe);

  std::string containers = "containers: 6\n";
  containers += "container: " + to_hex(certs_a) + "\n";
  containers += "container error: " + legacy_message("pbeWithSHAAnd40BitRC2-CBC") + "\n";
  containers += "container: " + to_hex(certs_b) + "\n";
  containers += "container error: malformed PKCS#12: bad AES IV length\n";
  auto bag_line = [](const Bytes& der, const std::string& result) {
    return "bag " + to_hex(der) + ": " + result + "\n";
  };
  const std::string five = bag_line(bag_five, to_hex(fake_key("five")));
  const std::string all_bags =
      bag_line(bag_one, to_hex(fake_key("one"))) + bag_line(bag_two, "error: wrong key password") +
      bag_line(bag_three, "error: malformed PKCS#12 EncryptedPrivateKeyInfo: missing field") +
      bag_line(bag_four, to_hex(fake_key("four"))) + five;
  struct Case {
    const char* name;
    const Bytes& auth_safe;
    bool with_mac;
    std::string store;
    std::optional<std::string> alias;
    std::string outcome;
  };
  const Case kCases[] = {
      {"no MAC, every bag", auth_safe, false, "android", std::nullopt, containers + all_bags},
      {"MAC, every bag", auth_safe, true, "android", std::nullopt, containers + all_bags},
      {"alias admits one bag", auth_safe, false, "android", "FIVE", containers + five},
      {"MAC outranks every failure", auth_safe, true, "wrong", std::nullopt,
       "error: " + std::string(kIntegrityCheckFailed)},
      {"nothing to decrypt", no_keys, false, "android", std::nullopt, "containers: 1\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<DerElement> mac_element;
    if (c.with_mac) mac_element = element_of(mac);
    for (size_t workers : {0, 1, 2, 3, 64}) {
      SCOPED_TRACE(workers);
      EXPECT_EQ(describe_outcome(process_authenticated_safe(mac_element, c.auth_safe, c.store,
                                                            "keypass", c.alias, workers)),
                c.outcome);
    }
  }
}

// The smallest key bag the reader admits and decrypts: an unencrypted PrivateKeyInfo
// holding only its version.
Bytes minimal_key_bag() { return safe_bag(kOidKeyBag, seq({integer("00")})); }

// One id-data container of `count` minimal key bags, no MacData.
Bytes store_of_minimal_key_bags(size_t count) {
  const Bytes bag = minimal_key_bag();
  Bytes bags;
  bags.reserve(bag.size() * count);
  for (size_t i = 0; i < count; ++i) bags.insert(bags.end(), bag.begin(), bag.end());
  return pfx(seq({data_container(der(0x30, bags))}), std::nullopt);
}

TEST(Pkcs12, MinimalKeyBags) {
  EXPECT_EQ(minimal_key_bag().size(), 22u);
  auto entries = read_pkcs12_keystore(store_of_minimal_key_bags(3), "x", "x", std::nullopt, 2);
  ASSERT_TRUE(entries.ok()) << entries.error().message;
  ASSERT_EQ(entries.value().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries.value()[i].alias, std::to_string(i + 1));
    EXPECT_EQ(entries.value()[i].kind, KeyEntryKind::Plain);
    EXPECT_EQ(entries.value()[i].payload, seq({integer("00")}));
  }
}

// Tens of thousands of key bags must not mean tens of thousands of threads: the tool
// reaches its ordinary message, also within a modest address space. One row per run of
// the binary, so that a row skipped under a sanitizer does not hide the other.
struct ManyKeyBagsRow {
  const char* name;
  std::optional<size_t> address_space_kib;
};

void PrintTo(const ManyKeyBagsRow& row, std::ostream* out) { *out << row.name; }

class ManyKeyBags : public ::testing::TestWithParam<ManyKeyBagsRow> {};

TEST_P(ManyKeyBags, ThroughTheBinary) {
  const ManyKeyBagsRow& row = GetParam();
  if (row.address_space_kib && test::kSanitized) {
    GTEST_SKIP() << "an address-space limit cannot hold a sanitizer's shadow memory";
  }
  test::TempDir dir;
  const std::string store = dir.file("many.p12");
  const Bytes store_bytes = store_of_minimal_key_bags(40000);
  test::write_file(store, store_bytes);
  test::ZipBuilder zip;
  zip.add("AndroidManifest.xml", test::random_bytes(700, 1));
  zip.add("classes.dex", test::random_bytes(5000, 2));
  const std::string apk = dir.file("app.apk");
  const Bytes apk_bytes = zip.finish();
  test::write_file(apk, apk_bytes);

  const std::string head = "brelvantix: error: " + store +
                           ": keystore has 40000 key entries, --ks-key-alias is required "
                           "(available: 1, 2, 3, 4, 5, ";
  const std::string tail = ", 39998, 39999, 40000)\n";
  std::string expected =
      "brelvantix: error: " + store +
      ": keystore has 40000 key entries, --ks-key-alias is required (available: ";
  for (size_t i = 1; i <= 40000; ++i) expected += (i == 1 ? "" : ", ") + std::to_string(i);
  expected += ")\n";

  child_test::ChildOptions options;
  if (row.address_space_kib) options.address_space_limit = uint64_t{*row.address_space_kib} * 1024;
  const child_test::ChildResult r = child_test::run_tool_child(
      {"sign", "--ks", store, "--ks-pass", "pass:x", apk}, options, dir.file("err"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, head.size()), head);
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
  EXPECT_TRUE(r.err == expected) << "the line has " << r.err.size() << " bytes, expected "
                                 << expected.size();
  // Nothing was written: the APK and the store are as they were, and no temporary file.
  EXPECT_EQ(test::read_file(apk), apk_bytes);
  EXPECT_EQ(test::read_file(store), store_bytes);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 4u) << "the APK, the store and the child's two output files";
}

INSTANTIATE_TEST_SUITE_P(Pkcs12, ManyKeyBags,
                         ::testing::Values(ManyKeyBagsRow{"DefaultLimits", std::nullopt},
                                           // sanitizers reserve terabytes of shadow memory
                                           ManyKeyBagsRow{"AddressSpace400000KiB", 400000}),
                         [](const ::testing::TestParamInfo<ManyKeyBagsRow>& row) {
                           return std::string(row.param.name);
                         });

// ---- Keystores made by keytool and openssl ----

TEST(Pkcs12, ToolMadeKeystores) {
  struct Case {
    const char* file;
    std::optional<std::string> store_pass;
    std::optional<std::string> alias;
    std::optional<std::string> key_pass;
    const char* want;  // a description, or the message after "{path}: "
  };
  const std::string legacy_3des = legacy_message("pbeWithSHAAnd3-KeyTripleDES-CBC");
  const std::string legacy_rc2 = legacy_message("pbeWithSHAAnd40BitRC2-CBC");
  const Case kCases[] = {
      {"keytool-rsa2048.p12", "pass:android", std::nullopt, std::nullopt,
       "RSA-2048 / PKCS#1 v1.5 / SHA-256"},
      {"keytool-rsa4096.p12", "pass:android", "release", std::nullopt,
       "RSA-4096 / PKCS#1 v1.5 / SHA-512"},
      {"keytool-ec.p12", "pass:android", "RELEASE", std::nullopt, "ECDSA P-256 / SHA-256"},
      {"keytool-two.p12", "pass:android", "second", std::nullopt, "ECDSA P-256 / SHA-256"},
      {"keytool-two.p12", "pass:android", std::nullopt, std::nullopt,
       "keystore has 2 key entries, --ks-key-alias is required (available: first, second)"},
      {"keytool-two.p12", "pass:android", "third", std::nullopt,
       "key alias third not found (available: first, second)"},
      {"openssl-default.p12", "pass:android", std::nullopt, std::nullopt,
       "RSA-2048 / PKCS#1 v1.5 / SHA-256"},
      {"openssl-mac-sha1.p12", "pass:android", std::nullopt, std::nullopt,
       "RSA-2048 / PKCS#1 v1.5 / SHA-256"},
      {"openssl-mac-sha512.p12", "pass:android", std::nullopt, std::nullopt,
       "RSA-2048 / PKCS#1 v1.5 / SHA-256"},
      {"openssl-aes128.p12", "pass:android", std::nullopt, std::nullopt,
       "RSA-2048 / PKCS#1 v1.5 / SHA-256"},
      {"openssl-nomac.p12", "pass:android", std::nullopt, std::nullopt,
       "RSA-2048 / PKCS#1 v1.5 / SHA-256"},
      {"openssl-certpbe-none.p12", "pass:android", std::nullopt, std::nullopt,
       "RSA-2048 / PKCS#1 v1.5 / SHA-256"},
      {"openssl-unencrypted.p12", "pass:android", std::nullopt, std::nullopt,
       "RSA-2048 / PKCS#1 v1.5 / SHA-256"},
      {"openssl-ec.p12", "pass:android", "EC", std::nullopt, "ECDSA P-256 / SHA-256"},
      {"openssl-chain.p12", "pass:android", "chained", std::nullopt,
       "RSA-2048 / PKCS#1 v1.5 / SHA-256"},
      {"openssl-name.p12", "pass:android",
       "release \xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87 \xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82",
       std::nullopt, "RSA-2048 / PKCS#1 v1.5 / SHA-256"},
      {"openssl-name.p12", "pass:android",
       "RELEASE \xD0\x9A\xD0\x9B\xD0\xAE\xD0\xA7 \xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3",
       std::nullopt, "RSA-2048 / PKCS#1 v1.5 / SHA-256"},
      {"openssl-name.p12", "pass:android", "release", std::nullopt,
       "key alias release not found (available: release \xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87 "
       "\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82)"},
      {"openssl-noname.p12", "pass:android", "1", std::nullopt, "RSA-2048 / PKCS#1 v1.5 / SHA-256"},
      {"openssl-legacy.p12", "pass:android", std::nullopt, std::nullopt, legacy_rc2.c_str()},
      {"openssl-legacy-3des.p12", "pass:android", std::nullopt, std::nullopt, legacy_3des.c_str()},
      {"openssl-pbes2-3des.p12", "pass:android", std::nullopt, std::nullopt,
       "unsupported PBES2 cipher (only AES-CBC is supported)"},
      {"openssl-default.p12", "pass:Android", std::nullopt, std::nullopt,
       "keystore integrity check failed: wrong keystore password, or the file was tampered with"},
      {"keytool-rsa2048.p12", "pass:", std::nullopt, std::nullopt,
       "keystore integrity check failed: wrong keystore password, or the file was tampered with"},
      {"openssl-nomac-certpbe.p12", "pass:android", std::nullopt, std::nullopt,
       "RSA-2048 / PKCS#1 v1.5 / SHA-256"},
      {"openssl-nomac-certpbe.p12", "pass:Android", std::nullopt, std::nullopt,
       "cannot decrypt the keystore's certificates: wrong keystore password?"},
      // Without a MAC nothing checks the store password, and the key bag shows it.
      {"openssl-nomac.p12", "pass:Android", std::nullopt, std::nullopt,
       "alias signer: wrong key password"},
      {"openssl-default.p12", "pass:android", std::nullopt, "pass:wrong",
       "alias signer: wrong key password"},
      {"openssl-default.p12", "pass:android", "signer", "pass:wrong",
       "alias signer: wrong key password"},
      {"openssl-certpbe-none.p12", "pass:android", std::nullopt, "pass:wrong",
       "alias signer: wrong key password"},
  };
  for (const Case& c : kCases) {
    std::string path = test::data_path(std::string("pkcs12/") + c.file);
    SCOPED_TRACE(path);
    auto material = load_key_material(KeySourceKeystore{path, c.store_pass, c.alias, c.key_pass});
    std::string want = c.want;
    if (want.rfind("RSA-", 0) == 0 || want.rfind("ECDSA", 0) == 0) {
      ASSERT_TRUE(material.ok()) << material.error().message;
      EXPECT_EQ(material.value().description, want);
      EXPECT_FALSE(material.value().cert_chain.empty());
    } else {
      ASSERT_FALSE(material.ok());
      EXPECT_EQ(material.error().message, path + ": " + want);
    }
  }
  // The chain through -certfile comes out leaf first and complete.
  std::string chained = test::data_path("pkcs12/openssl-chain.p12");
  auto material =
      load_key_material(KeySourceKeystore{chained, "pass:android", std::nullopt, std::nullopt});
  ASSERT_TRUE(material.ok()) << material.error().message;
  EXPECT_EQ(material.value().cert_chain.size(), 3u);
}

// The chain order agrees with openssl's own reading of the certificates.
TEST(Pkcs12, ChainMatchesOpenssl) {
  if (!test::have_command("openssl")) GTEST_SKIP() << "openssl is not installed";
  std::string path = test::data_path("pkcs12/openssl-chain.p12");
  auto material =
      load_key_material(KeySourceKeystore{path, "pass:android", std::nullopt, std::nullopt});
  ASSERT_TRUE(material.ok()) << material.error().message;
  test::TempDir dir;
  std::vector<std::string> subjects, issuers;
  for (size_t i = 0; i < material.value().cert_chain.size(); ++i) {
    // Appended rather than "c" + ..., which GCC 12 at -O3 warns about falsely (-Wrestrict).
    std::string der = dir.file(std::string("c").append(std::to_string(i)).append(".der"));
    test::write_file(der, material.value().cert_chain[i]);
    auto r = test::run_command("openssl x509 -inform DER -noout -subject -issuer -in " +
                               test::shell_quote(der));
    ASSERT_EQ(r.status, 0) << r.err;
    subjects.push_back(r.out.substr(0, r.out.find('\n')));
    issuers.push_back(r.out.substr(r.out.find('\n') + 1));
  }
  ASSERT_EQ(subjects.size(), 3u);
  EXPECT_EQ(subjects[0], "subject=CN = Pkcs12 Test Leaf");
  EXPECT_EQ(subjects[1], "subject=CN = Pkcs12 Test Intermediate");
  EXPECT_EQ(subjects[2], "subject=CN = Pkcs12 Test Root");
  // The key is the one the leaf certificate was made for.
  auto r = test::run_command("openssl x509 -noout -pubkey -in " +
                             test::shell_quote(test::data_path("pkcs12/leaf.cert.pem")) +
                             " | openssl pkey -pubin -outform DER | od -An -tx1 | tr -d ' \\n'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, to_hex(material.value().spki));
}

// APKs signed with keys from PKCS#12 keystores verify with apksigner, and the signer is
// the keystore's certificate.
TEST(Pkcs12, SignedApksVerify) {
  if (!test::have_command("python3") || !test::have_command("apksigner"))
    GTEST_SKIP() << "python3 and apksigner are needed";
  struct Case {
    const char* keystore;
    const char* alias;
    const char* description;
    const char* signer_dn;
  };
  const Case kCases[] = {
      {"keytool-rsa2048.p12", "release", "RSA-2048 / PKCS#1 v1.5 / SHA-256",
       "CN=Pkcs12 Test keytool"},
      {"keytool-rsa4096.p12", "release", "RSA-4096 / PKCS#1 v1.5 / SHA-512",
       "CN=Pkcs12 Test keytool"},
      {"keytool-ec.p12", "release", "ECDSA P-256 / SHA-256", "CN=Pkcs12 Test keytool"},
      {"openssl-default.p12", "signer", "RSA-2048 / PKCS#1 v1.5 / SHA-256", "CN=Pkcs12 Test RSA"},
      {"openssl-chain.p12", "chained", "RSA-2048 / PKCS#1 v1.5 / SHA-256", "CN=Pkcs12 Test Leaf"},
  };
  test::TempDir dir;
  const std::string input = dir.file("in.apk");
  signing_test::make_apk(input, "--align");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.keystore);
    const std::string output = dir.file(std::string(c.keystore) + ".apk");
    child_test::ChildResult run = child_test::run_tool_child(
        {"sign", "--ks", test::data_path(std::string("pkcs12/") + c.keystore), "--ks-pass",
         "pass:android", "--ks-key-alias", c.alias, "--timing", "--out", output, input});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(c.description), std::string::npos) << run.err;
    signing_test::Verdict v = signing_test::apksigner_verify(output, 24);
    EXPECT_TRUE(v.verifies) << v.text;
    EXPECT_TRUE(v.v2) << v.text;
    EXPECT_TRUE(v.v3) << v.text;
    test::ProcessResult certs = test::run_command(
        "apksigner verify --print-certs --min-sdk-version 24 " + test::shell_quote(output));
    EXPECT_NE(certs.out.find(std::string("Signer #1 certificate DN: ") + c.signer_dn + "\n"),
              std::string::npos)
        << certs.out;
  }
}

// ---- Bags and the key-entry selection ----

TEST(Pkcs12, BagHelpers) {
  KeyBag named{test::bytes_of("bag1"), std::string("My Key"), std::nullopt};
  KeyBag unnamed{test::bytes_of("bag2"), std::nullopt, std::nullopt};
  EXPECT_TRUE(key_bag_matches_alias(named, std::nullopt));
  EXPECT_TRUE(key_bag_matches_alias(unnamed, std::nullopt));
  EXPECT_TRUE(key_bag_matches_alias(named, std::string("MY KEY")));
  EXPECT_TRUE(key_bag_matches_alias(named, std::string("my key")));
  EXPECT_FALSE(key_bag_matches_alias(named, std::string("my key ")));
  EXPECT_FALSE(key_bag_matches_alias(unnamed, std::string("1")));

  std::vector<KeyBagResult> results;
  results.push_back(KeyBagResult{test::bytes_of("bag1"), Result<Bytes>(test::bytes_of("pkcs8"))});
  results.push_back(
      KeyBagResult{test::bytes_of("bag2"), Result<Bytes>(Error{"wrong key password"})});
  results.push_back(KeyBagResult{test::bytes_of("bag1"), Result<Bytes>(test::bytes_of("later"))});
  const KeyBagResult* found = find_decrypted_bag(results, test::bytes_of("bag1"));
  ASSERT_EQ(found, &results[0]);
  EXPECT_EQ(find_decrypted_bag(results, test::bytes_of("bag")), nullptr);
  EXPECT_EQ(find_decrypted_bag({}, test::bytes_of("bag1")), nullptr);
  auto plain = decrypted_bag_to_entry(results[0]);
  EXPECT_EQ(plain.first, KeyEntryKind::Plain);
  EXPECT_EQ(plain.second, test::bytes_of("pkcs8"));
  auto failed = decrypted_bag_to_entry(results[1]);
  EXPECT_EQ(failed.first, KeyEntryKind::Failed);
  EXPECT_EQ(failed.second, test::bytes_of("wrong key password"));

  std::vector<CertBag> certs;
  certs.push_back(CertBag{test::bytes_of("c0"), std::nullopt});
  certs.push_back(CertBag{test::bytes_of("c1"), from_hex("0102")});
  certs.push_back(CertBag{test::bytes_of("c2"), from_hex("0102")});
  EXPECT_EQ(find_cert_bag_by_key_id(certs, from_hex("0102")), std::optional<size_t>(1));
  EXPECT_EQ(find_cert_bag_by_key_id(certs, from_hex("01")), std::nullopt);
  EXPECT_EQ(find_cert_bag_by_key_id(certs, {}), std::nullopt);  // absent ids never match
}

}  // namespace
}  // namespace brelvantix
