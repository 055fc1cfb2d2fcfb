#include "pkcs12.h"

#include <fmt/core.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <latch>
#include <tuple>
#include <utility>

#include "byte_reader.h"
#include "der.h"
#include "key_material.h"
#include "sha256.h"
#include "utf8.h"

namespace brelvantix {

// ---- Bags and their matching with the key-entry selection ----

bool key_bag_matches_alias(const KeyBag& bag, const std::optional<std::string>& alias) {
  if (!alias) return true;
  if (!bag.friendly_name) return false;
  return unicode_lower_case(*bag.friendly_name) == unicode_lower_case(*alias);
}

namespace {
bool equal_bytes(ByteView a, ByteView b) { return std::ranges::equal(a, b); }
}  // namespace

const KeyBagResult* find_decrypted_bag(const std::vector<KeyBagResult>& results, ByteView der) {
  for (const KeyBagResult& r : results) {
    if (equal_bytes(r.der, der)) return &r;
  }
  return nullptr;
}

std::optional<size_t> find_cert_bag_by_key_id(const std::vector<CertBag>& bags, ByteView key_id) {
  for (size_t i = 0; i < bags.size(); ++i) {
    if (bags[i].local_key_id && equal_bytes(*bags[i].local_key_id, key_id)) return i;
  }
  return std::nullopt;
}

std::pair<KeyEntryKind, Bytes> decrypted_bag_to_entry(const KeyBagResult& result) {
  if (result.result.ok()) return {KeyEntryKind::Plain, result.result.value()};
  const std::string& message = result.result.error().message;
  return {KeyEntryKind::Failed, Bytes(message.begin(), message.end())};
}

namespace {

// ---- Object identifiers (content bytes) ----

constexpr uint8_t kOidData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr uint8_t kOidEncryptedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};
constexpr uint8_t kOidKeyBag[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x01};
constexpr uint8_t kOidShroudedKeyBag[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                          0x01, 0x0C, 0x0A, 0x01, 0x02};
constexpr uint8_t kOidCertBag[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                   0x01, 0x0C, 0x0A, 0x01, 0x03};
constexpr uint8_t kOidSafeContentsBag[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                           0x01, 0x0C, 0x0A, 0x01, 0x06};
constexpr uint8_t kOidX509Certificate[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                           0x0D, 0x01, 0x09, 0x16, 0x01};
constexpr uint8_t kOidFriendlyName[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x14};
constexpr uint8_t kOidLocalKeyId[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x15};

constexpr uint8_t kOidSha1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
// 2.16.840.1.101.3.4.2.x: the NIST hash arc; the last byte picks the digest.
constexpr uint8_t kOidNistHashPrefix[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02};
constexpr uint8_t kOidPbmac1[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0E};

constexpr uint8_t kOidPbes2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D};
constexpr uint8_t kOidPbkdf2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};
// 1.2.840.113549.1.12.1.x: the older PKCS#12 PBE schemes, refused by name.
constexpr uint8_t kOidPkcs12PbePrefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01};
// 1.2.840.113549.2.x: the HMAC PRFs of PBKDF2.
constexpr uint8_t kOidHmacPrefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02};
// 2.16.840.1.101.3.4.1.x: AES modes.
constexpr uint8_t kOidAesPrefix[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01};

constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagBmpString = 0x1E;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagSet = 0x31;
constexpr uint8_t kTagContext0 = 0xA0;
constexpr uint8_t kConstructed = 0x20;

bool equal(ByteView a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// `oid` is the prefix followed by exactly one more byte.
bool has_prefix_and_one(ByteView oid, std::span<const uint8_t> prefix) {
  return oid.size() == prefix.size() + 1 && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

Error tag_error(std::string_view label, uint8_t expected, uint8_t found) {
  return Error{fmt::format("malformed PKCS#12 {}: expected DER tag {:#04x}, found {:#04x}", label,
                           expected, found)};
}

Bytes copy_of(ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }

// Big-endian UTF-16 to UTF-8. A last odd byte is dropped; an unpaired surrogate
// becomes U+FFFD, as the friendly names of other tools are sometimes cut mid-pair.
std::string decode_bmp_string(ByteView bytes) {
  std::string out;
  size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) { return static_cast<uint32_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]); };
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
        ++i;
      } else {
        append_utf8(out, 0xFFFD);
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

// ---- DER elements ----

Result<std::vector<DerElement>> der_children(ByteView bytes) {
  std::vector<DerElement> out;
  ByteReader r(bytes);
  while (r.remaining() > 0) {
    auto element = read_der_element(r);
    if (!element.ok()) return element.error();
    out.push_back(element.value());
  }
  return out;
}

Result<DerElementAt> pkcs12_first_element(ByteView bytes) {
  ByteReader r(bytes);
  auto element = read_der_element(r);
  if (!element.ok()) return element.error();
  return DerElementAt{element.value(), r.offset()};
}

Result<DerElementAt> pkcs12_sequence(ByteView bytes, std::string_view label) {
  auto first = pkcs12_first_element(bytes);
  if (!first.ok()) return first.error();
  if (first.value().element.tag != kTagSequence)
    return tag_error(label, kTagSequence, first.value().element.tag);
  return first;
}

Result<DerElement> pkcs12_field(std::span<const DerElement> list, size_t index, uint8_t tag,
                                std::string_view label) {
  if (index >= list.size()) return Error{fmt::format("malformed PKCS#12 {}: missing field", label)};
  return pkcs12_expect_tag(list[index], tag, label);
}

Result<DerElement> pkcs12_expect_tag(const DerElement& element, uint8_t tag,
                                     std::string_view label) {
  if (element.tag != tag) return tag_error(label, tag, element.tag);
  return element;
}

Result<uint32_t> pkcs12_u32(const DerElement& element, std::string_view label) {
  if (element.tag != kTagInteger) return tag_error(label, kTagInteger, element.tag);
  if (element.content.empty() || element.content[0] >= 0x80)
    return Error{fmt::format("malformed PKCS#12 {}: not a positive INTEGER", label)};
  uint64_t value = 0;
  for (uint8_t b : element.content) {
    value = value << 8 | b;
    if (value > 0xFFFFFFFFu) return Error{fmt::format("PKCS#12 {} too large", label)};
  }
  return static_cast<uint32_t>(value);
}

namespace {

Status append_octet_string(const DerElement& element, int depth, Bytes& out) {
  if ((element.tag & kConstructed) == 0) {
    out.insert(out.end(), element.content.begin(), element.content.end());
    return Unit{};
  }
  if (depth >= kMaxOctetStringDepth)
    return Error{"malformed PKCS#12: OCTET STRING nested too deeply"};
  auto children = der_children(element.content);
  if (!children.ok()) return children.error();
  for (const DerElement& child : children.value()) {
    Status s = append_octet_string(child, depth + 1, out);
    if (!s.ok()) return s;
  }
  return Unit{};
}

}  // namespace

Result<Bytes> octet_string_bytes(const DerElement& element) {
  Bytes out;
  Status s = append_octet_string(element, 0, out);
  if (!s.ok()) return s.error();
  return out;
}

Result<ContentInfo> parse_content_info(const DerElement& element) {
  auto outer = pkcs12_expect_tag(element, kTagSequence, "ContentInfo");
  if (!outer.ok()) return outer.error();
  auto children = der_children(element.content);
  if (!children.ok()) return children.error();
  auto type = pkcs12_field(children.value(), 0, kTagOid, "ContentInfo");
  if (!type.ok()) return type.error();
  auto wrapper = pkcs12_field(children.value(), 1, kTagContext0, "ContentInfo");
  if (!wrapper.ok()) return wrapper.error();
  auto content = pkcs12_first_element(wrapper.value().content);
  if (!content.ok()) return content.error();
  return ContentInfo{type.value().content, content.value().element};
}

// ---- SafeContents and bags ----

namespace {

struct BagAttributes {
  std::optional<std::string> friendly_name;
  std::optional<Bytes> local_key_id;
};

Status read_bag_attributes(const DerElement& set, BagAttributes& attributes) {
  auto list = der_children(set.content);
  if (!list.ok()) return list.error();
  for (const DerElement& attribute : list.value()) {
    auto seq = pkcs12_expect_tag(attribute, kTagSequence, "bag attribute");
    if (!seq.ok()) return seq.error();
    auto a = der_children(attribute.content);
    if (!a.ok()) return a.error();
    auto id = pkcs12_field(a.value(), 0, kTagOid, "bag attribute");
    if (!id.ok()) return id.error();
    auto values = pkcs12_field(a.value(), 1, kTagSet, "bag attribute");
    if (!values.ok()) return values.error();
    auto v = der_children(values.value().content);
    if (!v.ok()) return v.error();
    if (v.value().empty()) continue;
    const DerElement& first = v.value()[0];
    if (equal(id.value().content, kOidFriendlyName) && first.tag == kTagBmpString) {
      attributes.friendly_name = decode_bmp_string(first.content);
    } else if (equal(id.value().content, kOidLocalKeyId) && first.tag == kTagOctetString) {
      attributes.local_key_id = copy_of(first.content);
    }
  }
  return Unit{};
}

}  // namespace

Status walk_safe_contents(ByteView bytes, BagLists& lists, int depth) {
  if (depth > kMaxSafeContentsDepth)
    return Error{"malformed PKCS#12: SafeContents nested too deeply"};
  auto sc = pkcs12_sequence(bytes, "SafeContents");
  if (!sc.ok()) return sc.error();
  auto bags = der_children(sc.value().element.content);
  if (!bags.ok()) return bags.error();
  for (const DerElement& bag : bags.value()) {
    auto seq = pkcs12_expect_tag(bag, kTagSequence, "SafeBag");
    if (!seq.ok()) return seq.error();
    auto f = der_children(bag.content);
    if (!f.ok()) return f.error();
    auto id = pkcs12_field(f.value(), 0, kTagOid, "SafeBag");
    if (!id.ok()) return id.error();
    auto wrapper = pkcs12_field(f.value(), 1, kTagContext0, "SafeBag");
    if (!wrapper.ok()) return wrapper.error();
    auto value_at = pkcs12_first_element(wrapper.value().content);
    if (!value_at.ok()) return value_at.error();
    const DerElement value = value_at.value().element;

    BagAttributes attributes;
    if (f.value().size() >= 3) {
      auto set = pkcs12_field(f.value(), 2, kTagSet, "bag attributes");
      if (!set.ok()) return set.error();
      Status s = read_bag_attributes(set.value(), attributes);
      if (!s.ok()) return s;
    }

    ByteView type = id.value().content;
    if (equal(type, kOidKeyBag) || equal(type, kOidShroudedKeyBag)) {
      auto key = pkcs12_expect_tag(value, kTagSequence, "key bag");
      if (!key.ok()) return key.error();
      lists.key_bags.push_back(KeyBag{copy_of(value.encoded), std::move(attributes.friendly_name),
                                      std::move(attributes.local_key_id)});
    } else if (equal(type, kOidCertBag)) {
      auto cert = pkcs12_expect_tag(value, kTagSequence, "CertBag");
      if (!cert.ok()) return cert.error();
      auto c = der_children(value.content);
      if (!c.ok()) return c.error();
      auto cert_id = pkcs12_field(c.value(), 0, kTagOid, "CertBag");
      if (!cert_id.ok()) return cert_id.error();
      if (!equal(cert_id.value().content, kOidX509Certificate)) continue;
      auto w = pkcs12_field(c.value(), 1, kTagContext0, "CertBag");
      if (!w.ok()) return w.error();
      auto inner = pkcs12_first_element(w.value().content);
      if (!inner.ok()) return inner.error();
      auto der = octet_string_bytes(inner.value().element);
      if (!der.ok()) return der.error();
      lists.cert_bags.push_back(
          CertBag{std::move(der.value()), std::move(attributes.local_key_id)});
    } else if (equal(type, kOidSafeContentsBag)) {
      Status s = walk_safe_contents(value.encoded, lists, depth + 1);
      if (!s.ok()) return s;
    }
  }
  return Unit{};
}

// ---- MAC check and the PKCS#12 key derivation ----

Bytes bmp_password(std::string_view text) {
  Bytes out;
  out.reserve(text.size() * 2 + 2);
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u >> 8));
    out.push_back(static_cast<uint8_t>(u));
  };
  size_t i = 0;
  while (i < text.size()) {
    // Decode one UTF-8 sequence; a byte that starts no valid sequence stands for U+FFFD.
    uint8_t b = static_cast<uint8_t>(text[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    size_t need = b < 0x80           ? 0
                  : (b >> 5) == 0x6  ? 1
                  : (b >> 4) == 0xE  ? 2
                  : (b >> 3) == 0x1E ? 3
                                     : 4;
    if (need == 0) {
      cp = b;
    } else if (need <= 3 && need < text.size() - i) {
      uint32_t v = b & (0x3F >> need);
      bool ok = true;
      for (size_t k = 1; ok && k <= need; ++k) {
        uint8_t c = static_cast<uint8_t>(text[i + k]);
        ok = (c & 0xC0) == 0x80;
        v = v << 6 | (c & 0x3F);
      }
      static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
      if (ok && v >= kMin[need] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        cp = v;
        len = need + 1;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  unit(0);
  return out;
}

namespace {

// The input of the PKCS#12 derivation: `bytes` repeated to the next multiple of v.
Bytes repeat_to_blocks(ByteView bytes, size_t v) {
  if (bytes.empty()) return {};
  size_t len = (bytes.size() + v - 1) / v * v;
  Bytes out(len);
  for (size_t i = 0; i < len; ++i) out[i] = bytes[i % bytes.size()];
  return out;
}

// One SHA-256 of a 32-byte value as a single compression of its padded block.
void sha256_of_32(uint8_t value[32]) {
  alignas(16) uint8_t block[64] = {};
  std::memcpy(block, value, 32);
  block[32] = 0x80;
  block[62] = 0x01;  // bit length 256, big-endian
  Sha256State state = kSha256InitialState;
  sha256_compress(state, block, 1);
  for (int i = 0; i < 8; ++i) {
    value[4 * i] = static_cast<uint8_t>(state[i] >> 24);
    value[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
    value[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
    value[4 * i + 3] = static_cast<uint8_t>(state[i]);
  }
}

Bytes derive_pkcs12_key(const DigestAlgorithm& digest, ByteView password, ByteView salt,
                        uint32_t iterations, size_t out_len, bool fast_sha256) {
  const size_t u = digest.output_len;
  const size_t v = digest.block_len;
  const Bytes d(v, 3);
  Bytes i_bytes = repeat_to_blocks(salt, v);
  Bytes p = repeat_to_blocks(password, v);
  i_bytes.insert(i_bytes.end(), p.begin(), p.end());

  Bytes out;
  out.reserve(out_len);
  uint8_t a[kMaxDigestLen];
  while (true) {
    DigestContext first(digest);
    first.update(d);
    first.update(i_bytes);
    first.finish(a);
    if (fast_sha256) {
      for (uint32_t r = 1; r < iterations; ++r) sha256_of_32(a);
    } else {
      for (uint32_t r = 1; r < iterations; ++r) {
        DigestContext again(digest);
        again.update(a, u);
        again.finish(a);
      }
    }
    size_t take = std::min(u, out_len - out.size());
    out.insert(out.end(), a, a + take);
    if (out.size() == out_len) break;
    // Every v-byte block of I becomes (I_j + B + 1) mod 2^(8v), B being A repeated.
    Bytes b(v);
    for (size_t k = 0; k < v; ++k) b[k] = a[k % u];
    for (size_t off = 0; off < i_bytes.size(); off += v) {
      unsigned carry = 1;
      for (size_t k = v; k-- > 0;) {
        unsigned sum = i_bytes[off + k] + b[k] + carry;
        i_bytes[off + k] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
      }
    }
  }
  return out;
}

}  // namespace

Bytes derive_pkcs12_mac_key(const DigestAlgorithm& digest, ByteView password, ByteView salt,
                            uint32_t iterations, size_t out_len) {
  bool fast = digest == kSha256 && sha_ni_available();
  return derive_pkcs12_key(digest, password, salt, iterations, out_len, fast);
}

Bytes derive_pkcs12_mac_key_portable(const DigestAlgorithm& digest, ByteView password,
                                     ByteView salt, uint32_t iterations, size_t out_len) {
  return derive_pkcs12_key(digest, password, salt, iterations, out_len, false);
}

std::string integrity_check_failed() {
  return "keystore integrity check failed: wrong keystore password, or the file was tampered with";
}

Status check_mac_data(ByteView mac_data_content, ByteView auth_safe,
                      std::string_view store_password) {
  auto m = der_children(mac_data_content);
  if (!m.ok()) return m.error();
  auto mac = pkcs12_field(m.value(), 0, kTagSequence, "MacData");
  if (!mac.ok()) return mac.error();
  auto d = der_children(mac.value().content);
  if (!d.ok()) return d.error();
  auto algorithm = pkcs12_field(d.value(), 0, kTagSequence, "MAC algorithm");
  if (!algorithm.ok()) return algorithm.error();
  auto a = der_children(algorithm.value().content);
  if (!a.ok()) return a.error();
  auto oid = pkcs12_field(a.value(), 0, kTagOid, "MAC algorithm");
  if (!oid.ok()) return oid.error();
  auto expected = pkcs12_field(d.value(), 1, kTagOctetString, "MAC digest");
  if (!expected.ok()) return expected.error();
  auto salt = pkcs12_field(m.value(), 1, kTagOctetString, "MAC salt");
  if (!salt.ok()) return salt.error();
  uint32_t iterations = 1;
  if (m.value().size() >= 3) {
    auto count = pkcs12_u32(m.value()[2], "MAC iteration count");
    if (!count.ok()) return count.error();
    iterations = count.value();
  }

  ByteView id = oid.value().content;
  DigestAlgorithm digest = kSha1;
  if (equal(id, kOidSha1)) {
    digest = kSha1;
  } else if (has_prefix_and_one(id, kOidNistHashPrefix)) {
    switch (id.back()) {
      case 1:
        digest = kSha256;
        break;
      case 2:
        digest = kSha384;
        break;
      case 3:
        digest = kSha512;
        break;
      default:
        return Error{"unsupported PKCS#12 MAC digest (SHA-224 / SHA-512/t)"};
    }
  } else if (equal(id, kOidPbmac1)) {
    return Error{"PKCS#12 PBMAC1 integrity protection is not supported"};
  } else {
    return Error{"unsupported PKCS#12 MAC algorithm"};
  }
  if (iterations == 0) return Error{"malformed PKCS#12 MAC iteration count"};
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // A fuzzed count would spend hours in the derivation; the cost is linear, not a bug.
  if (iterations > 1000) return Error{"fuzzing: MAC iteration count capped"};
#endif

  Bytes password = bmp_password(store_password);
  Bytes key =
      derive_pkcs12_mac_key(digest, password, salt.value().content, iterations, digest.output_len);
  if (!hmac_verify(digest, key, auth_safe, expected.value().content))
    return Error{integrity_check_failed()};
  return Unit{};
}

// ---- PBES2 and key bags ----

namespace {

struct LegacyPbe {
  uint8_t x;
  const char* name;
};
constexpr LegacyPbe kLegacyPbes[] = {
    {1, "pbeWithSHAAnd128BitRC4"},          {2, "pbeWithSHAAnd40BitRC4"},
    {3, "pbeWithSHAAnd3-KeyTripleDES-CBC"}, {4, "pbeWithSHAAnd2-KeyTripleDES-CBC"},
    {5, "pbeWithSHAAnd128BitRC2-CBC"},      {6, "pbeWithSHAAnd40BitRC2-CBC"},
};

std::string legacy_pbe_name(uint8_t x) {
  for (const LegacyPbe& pbe : kLegacyPbes)
    if (pbe.x == x) return pbe.name;
  return "unknown PKCS#12 PBE";
}

Result<DigestAlgorithm> prf_digest(ByteView oid) {
  if (has_prefix_and_one(oid, kOidHmacPrefix)) {
    switch (oid.back()) {
      case 7:
        return kSha1;
      case 9:
        return kSha256;
      case 10:
        return kSha384;
      case 11:
        return kSha512;
      default:
        break;
    }
  }
  return Error{"unsupported PBKDF2 PRF (supported: HMAC-SHA1/256/384/512)"};
}

}  // namespace

Result<Pbes2Plaintext> pbes2_decrypt(ByteView algorithm, ByteView ciphertext, ByteView password) {
  auto elements = der_children(algorithm);
  if (!elements.ok()) return elements.error();
  auto oid = pkcs12_field(elements.value(), 0, kTagOid, "encryption algorithm");
  if (!oid.ok()) return oid.error();
  ByteView id = oid.value().content;
  if (!equal(id, kOidPbes2)) {
    if (has_prefix_and_one(id, kOidPkcs12PbePrefix))
      return Error{fmt::format(
          "legacy PKCS#12 encryption ({}) is not supported; re-encrypt with a modern tool, e.g. "
          "keytool -importkeystore -srckeystore <in> -destkeystore <out.p12> -deststoretype "
          "PKCS12 (JDK 12+)",
          legacy_pbe_name(id.back()))};
    return Error{"unsupported PKCS#12 encryption algorithm (only PBES2 is supported)"};
  }

  auto params = pkcs12_field(elements.value(), 1, kTagSequence, "PBES2 parameters");
  if (!params.ok()) return params.error();
  auto p = der_children(params.value().content);
  if (!p.ok()) return p.error();
  auto kdf = pkcs12_field(p.value(), 0, kTagSequence, "PBES2 key derivation");
  if (!kdf.ok()) return kdf.error();
  auto k = der_children(kdf.value().content);
  if (!k.ok()) return k.error();
  auto kdf_oid = pkcs12_field(k.value(), 0, kTagOid, "PBES2 key derivation");
  if (!kdf_oid.ok()) return kdf_oid.error();
  if (!equal(kdf_oid.value().content, kOidPbkdf2))
    return Error{"unsupported PBES2 key derivation function (only PBKDF2 is supported)"};
  auto kdf_params = pkcs12_field(k.value(), 1, kTagSequence, "PBKDF2 parameters");
  if (!kdf_params.ok()) return kdf_params.error();
  auto kp = der_children(kdf_params.value().content);
  if (!kp.ok()) return kp.error();

  auto salt = pkcs12_field(kp.value(), 0, kTagOctetString, "PBKDF2 salt");
  if (!salt.ok()) return salt.error();
  if (kp.value().size() < 2) return Error{"malformed PKCS#12: PBKDF2 iteration count missing"};
  auto iterations = pkcs12_u32(kp.value()[1], "PBKDF2 iteration count");
  if (!iterations.ok()) return iterations.error();
  if (iterations.value() == 0) return Error{"malformed PKCS#12: PBKDF2 iteration count is 0"};
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // As for the MAC: a fuzzed count would only make the derivation slow.
  if (iterations.value() > 1000) return Error{"fuzzing: PBKDF2 iteration count capped"};
#endif

  std::optional<uint32_t> key_length;
  DigestAlgorithm prf = kSha1;
  for (size_t i = 2; i < kp.value().size(); ++i) {
    const DerElement& e = kp.value()[i];
    if (e.tag == kTagInteger) {
      auto len = pkcs12_u32(e, "PBKDF2 key length");
      if (!len.ok()) return len.error();
      key_length = len.value();
    } else if (e.tag == kTagSequence) {
      auto prf_elements = der_children(e.content);
      if (!prf_elements.ok()) return prf_elements.error();
      auto prf_oid = pkcs12_field(prf_elements.value(), 0, kTagOid, "PBKDF2 PRF");
      if (!prf_oid.ok()) return prf_oid.error();
      auto chosen = prf_digest(prf_oid.value().content);
      if (!chosen.ok()) return chosen.error();
      prf = chosen.value();
    } else {
      return Error{"malformed PKCS#12 PBKDF2 parameters"};
    }
  }

  auto scheme = pkcs12_field(p.value(), 1, kTagSequence, "PBES2 encryption scheme");
  if (!scheme.ok()) return scheme.error();
  auto s = der_children(scheme.value().content);
  if (!s.ok()) return s.error();
  auto scheme_oid = pkcs12_field(s.value(), 0, kTagOid, "PBES2 encryption scheme");
  if (!scheme_oid.ok()) return scheme_oid.error();
  size_t key_size = 0;
  if (has_prefix_and_one(scheme_oid.value().content, kOidAesPrefix)) {
    switch (scheme_oid.value().content.back()) {
      case 2:
        key_size = 16;
        break;
      case 22:
        key_size = 24;
        break;
      case 42:
        key_size = 32;
        break;
      default:
        break;
    }
  }
  if (key_size == 0) return Error{"unsupported PBES2 cipher (only AES-CBC is supported)"};
  if (key_length && *key_length != key_size)
    return Error{"malformed PKCS#12: PBKDF2 key length does not match the AES key size"};
  auto iv = pkcs12_field(s.value(), 1, kTagOctetString, "AES IV");
  if (!iv.ok()) return iv.error();
  if (ciphertext.empty() || ciphertext.size() % 16 != 0)
    return Error{"malformed PKCS#12: ciphertext is not a whole number of AES blocks"};

  uint8_t key[32];
  if (prf == kSha256 && sha_ni_available()) {
    pbkdf2_hmac_sha256(password, salt.value().content, iterations.value(),
                       std::span<uint8_t>(key, key_size));
  } else {
    pbkdf2_hmac(prf, password, salt.value().content, iterations.value(),
                std::span<uint8_t>(key, key_size));
  }

  Bytes plain = copy_of(ciphertext);
  Status decrypted = aes_cbc_decrypt(ByteView(key, key_size), iv.value().content, plain);
  OPENSSL_cleanse(key, sizeof(key));
  if (!decrypted.ok()) return decrypted.error();

  uint8_t pad = plain.back();
  bool padded = pad >= 1 && pad <= 16;
  for (size_t i = 0; padded && i < pad; ++i)
    if (plain[plain.size() - 1 - i] != pad) padded = false;
  if (!padded) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Pbes2Plaintext{};
  }
  plain.resize(plain.size() - pad);
  return Pbes2Plaintext{std::move(plain)};
}

Status aes_cbc_decrypt(ByteView key, ByteView iv, std::span<uint8_t> buffer) {
  if (iv.size() != 16) return Error{"malformed PKCS#12: bad AES IV length"};
  CHECK(buffer.size() % 16 == 0);
  AesDecryptKey aes(key);
  uint8_t previous[16];
  std::memcpy(previous, iv.data(), 16);
  // Decrypt a run of blocks at once, keeping its ciphertext for the chaining.
  constexpr size_t kRun = 256 * 16;
  uint8_t saved[kRun];
  for (size_t off = 0; off < buffer.size(); off += kRun) {
    size_t len = std::min(kRun, buffer.size() - off);
    uint8_t* run = buffer.data() + off;
    std::memcpy(saved, run, len);
    aes.decrypt_blocks(ByteView(run, len), run);
    for (size_t i = 0; i < 16; ++i) run[i] ^= previous[i];
    for (size_t i = 16; i < len; ++i) run[i] ^= saved[i - 16];
    std::memcpy(previous, saved + len - 16, 16);
  }
  return Unit{};
}

Result<Bytes> decrypt_key_bag(ByteView bag, const std::string& password) {
  auto seq = pkcs12_sequence(bag, "key bag");
  if (!seq.ok()) return seq.error();
  auto e = der_children(seq.value().element.content);
  if (!e.ok()) return e.error();
  if (e.value().empty()) return Error{"malformed PKCS#12 EncryptedPrivateKeyInfo: missing field"};
  if (e.value()[0].tag == kTagInteger) return copy_of(bag);
  auto algorithm = pkcs12_field(e.value(), 0, kTagSequence, "EncryptedPrivateKeyInfo");
  if (!algorithm.ok()) return algorithm.error();
  auto data = pkcs12_field(e.value(), 1, kTagOctetString, "EncryptedPrivateKeyInfo");
  if (!data.ok()) return data.error();
  auto plain = pbes2_decrypt(algorithm.value().content, data.value().content, text_bytes(password));
  if (!plain.ok()) return plain.error();
  if (!plain.value()) return Error{"wrong key password"};
  Bytes& key = *plain.value();
  auto info = pkcs12_sequence(key, "key bag");
  if (!info.ok() || info.value().end != key.size()) {
    OPENSSL_cleanse(key.data(), key.size());
    return Error{"wrong key password"};
  }
  return std::move(key);
}

// ---- Signer certificate and chain order ----

namespace {

struct CertNames {
  ByteView issuer;
  ByteView subject;
  bool self_issued() const { return equal(issuer, subject); }
};

}  // namespace

std::optional<size_t> choose_signer_cert(std::optional<size_t> key_id_match, bool single_key_bag,
                                         std::span<const CertBag> cert_bags) {
  if (key_id_match) return key_id_match;
  if (!single_key_bag) return std::nullopt;
  std::vector<std::pair<size_t, CertNames>> read;
  for (size_t i = 0; i < cert_bags.size(); ++i) {
    auto names = cert_issuer_and_subject(cert_bags[i].der);
    if (names.ok()) read.push_back({i, CertNames{names.value().issuer, names.value().subject}});
  }
  std::optional<size_t> found;
  size_t candidates = 0;
  for (const auto& [i, ci] : read) {
    bool issued_other = false;
    for (const auto& [j, cj] : read)
      if (j != i && equal(cj.issuer, ci.subject) && !cj.self_issued()) issued_other = true;
    if (!issued_other) {
      ++candidates;
      found = i;
    }
  }
  if (candidates != 1) return std::nullopt;
  return found;
}

Result<std::vector<Bytes>> order_cert_chain(std::span<const CertBag> cert_bags, size_t leaf) {
  CHECK(leaf < cert_bags.size());
  std::vector<CertNames> names;
  names.reserve(cert_bags.size());
  for (const CertBag& bag : cert_bags) {
    auto n = cert_issuer_and_subject(bag.der);
    if (!n.ok()) return n.error();
    names.push_back(CertNames{n.value().issuer, n.value().subject});
  }
  std::vector<size_t> chain{leaf};
  std::vector<bool> used(cert_bags.size(), false);
  used[leaf] = true;
  while (chain.size() < cert_bags.size()) {
    const CertNames& last = names[chain.back()];
    if (last.self_issued()) break;
    std::optional<size_t> next;
    for (size_t i = 0; i < cert_bags.size() && !next; ++i)
      if (!used[i] && equal(names[i].subject, last.issuer)) next = i;
    if (!next) break;
    used[*next] = true;
    chain.push_back(*next);
  }
  std::vector<Bytes> out;
  out.reserve(chain.size());
  for (size_t i : chain) out.push_back(cert_bags[i].der);
  return out;
}

// ---- Container ----

MacThread::MacThread(ByteView mac_data_content, ByteView auth_safe,
                     const std::string& store_password) {
  scope_.spawn([this, mac_data_content, auth_safe, &store_password] {
    result_ = check_mac_data(mac_data_content, auth_safe, store_password);
  });
}

Status MacThread::join() {
  scope_.join_all();
  return result_;
}

Status join_mac_check(MacThread* mac, Status fallback) {
  if (mac == nullptr) return fallback;
  return mac->join();
}

namespace {

Status expect_mac_data(const DerElement& element) {
  auto e = pkcs12_expect_tag(element, kTagSequence, "MacData");
  if (!e.ok()) return e.error();
  return Unit{};
}

// The first pass over the AuthenticatedSafe: plain containers walked at once,
// encrypted ones kept for their threads.
Result<std::vector<AuthSafeContainer>> read_containers(ByteView auth_safe) {
  auto seq = pkcs12_sequence(auth_safe, "AuthenticatedSafe");
  if (!seq.ok()) return seq.error();
  auto children = der_children(seq.value().element.content);
  if (!children.ok()) return children.error();
  std::vector<AuthSafeContainer> containers;
  for (const DerElement& child : children.value()) {
    auto info = parse_content_info(child);
    if (!info.ok()) return info.error();
    const DerElement& content = info.value().content;
    if (equal(info.value().content_type, kOidData)) {
      auto tagged = pkcs12_expect_tag(
          content, static_cast<uint8_t>((content.tag & kConstructed) | kTagOctetString), "data");
      if (!tagged.ok()) return tagged.error();
      auto bytes = octet_string_bytes(content);
      if (!bytes.ok()) return bytes.error();
      PlainContainer plain;
      Status s = walk_safe_contents(bytes.value(), plain.bags, 0);
      if (!s.ok()) return s.error();
      containers.push_back(std::move(plain));
    } else if (equal(info.value().content_type, kOidEncryptedData)) {
      auto data = pkcs12_expect_tag(content, kTagSequence, "EncryptedData");
      if (!data.ok()) return data.error();
      auto c1 = der_children(content.content);
      if (!c1.ok()) return c1.error();
      auto eci = pkcs12_field(c1.value(), 1, kTagSequence, "EncryptedContentInfo");
      if (!eci.ok()) return eci.error();
      auto c2 = der_children(eci.value().content);
      if (!c2.ok()) return c2.error();
      auto algorithm = pkcs12_field(c2.value(), 1, kTagSequence, "EncryptedContentInfo");
      if (!algorithm.ok()) return algorithm.error();
      if (c2.value().size() == 2) continue;  // no encryptedContent: nothing to decrypt
      const DerElement& encrypted = c2.value()[2];
      if ((encrypted.tag & 0xDF) != 0x80) return Error{"malformed PKCS#12 EncryptedContentInfo"};
      auto ciphertext = octet_string_bytes(encrypted);
      if (!ciphertext.ok()) return ciphertext.error();
      containers.push_back(EncryptedContainer{std::move(ciphertext.value()), algorithm.value()});
    } else {
      return Error{"PKCS#12 public-key privacy mode (envelopedData) is not supported"};
    }
  }
  return containers;
}

Result<Pbes2Plaintext> run_container_decrypt(const EncryptedContainer& container,
                                             ByteView password) {
  return pbes2_decrypt(container.algorithm.content, container.ciphertext, password);
}

Result<Bytes> run_key_bag_decrypt(ByteView bag, const std::string& password) {
  return decrypt_key_bag(bag, password);
}

}  // namespace

Result<AuthSafeOutcome> process_authenticated_safe(std::optional<DerElement> mac_data,
                                                   ByteView auth_safe,
                                                   const std::string& store_password,
                                                   const std::string& key_password,
                                                   const std::optional<std::string>& alias,
                                                   size_t decrypt_workers) {
  // The MAC key derivation is as slow as any decryption: start it before reading on.
  std::optional<MacThread> mac;
  if (mac_data) mac.emplace(mac_data->content, auth_safe, store_password);
  MacThread* mac_thread = mac ? &*mac : nullptr;

  auto containers = read_containers(auth_safe);
  if (!containers.ok()) {
    Status verdict = join_mac_check(mac_thread, Unit{});
    if (!verdict.ok()) return verdict.error();
    return containers.error();
  }

  AuthSafeOutcome outcome;
  outcome.containers = std::move(containers.value());
  std::vector<const EncryptedContainer*> encrypted;
  for (const AuthSafeContainer& c : outcome.containers) {
    if (const auto* e = std::get_if<EncryptedContainer>(&c)) encrypted.push_back(e);
    if (const auto* p = std::get_if<PlainContainer>(&c))
      for (const KeyBag& bag : p->bags.key_bags)
        if (key_bag_matches_alias(bag, alias))
          outcome.key_bag_results.push_back(KeyBagResult{bag.der, Error{""}});
  }

  {
    // One task per decryption: the containers in order, then the key bags in order.
    // Workers claim tasks from one counter and each fills only its task's slot, so
    // the results come out in this order however many workers share the work; a
    // store with thousands of bags starts no more threads than the machine can run.
    const ByteView store_bytes = text_bytes(store_password);
    const size_t container_count = encrypted.size();
    const size_t task_count = container_count + outcome.key_bag_results.size();
    std::vector<std::optional<Result<Pbes2Plaintext>>> container_slots(container_count);
    std::vector<std::optional<Result<Bytes>>> key_slots(outcome.key_bag_results.size());
    WorkCounter tasks(task_count);
    // Every worker's stack is in place before any worker allocates: glibc reserves a
    // 64 MiB malloc arena for each new thread, and under an address-space limit those
    // reservations would leave no room for the next stack. An arena that cannot be
    // reserved is merely shared.
    std::latch all_started(1);
    auto work = [&] {
      all_started.wait();
      while (const std::optional<uint64_t> task = tasks.claim()) {
        if (*task < container_count) {
          container_slots[*task] = run_container_decrypt(*encrypted[*task], store_bytes);
        } else {
          const size_t bag = *task - container_count;
          key_slots[bag] = run_key_bag_decrypt(outcome.key_bag_results[bag].der, key_password);
        }
      }
    };
    const size_t worker_count = std::min(std::max<size_t>(1, decrypt_workers), task_count);
    {
      ThreadScope workers;
      for (size_t w = 0; w < worker_count; ++w) workers.spawn(work);
      all_started.count_down();
    }
    for (auto& slot : container_slots) {
      CHECK(slot.has_value());
      outcome.container_results.push_back(std::move(*slot));
    }
    for (size_t i = 0; i < key_slots.size(); ++i) {
      CHECK(key_slots[i].has_value());
      outcome.key_bag_results[i].result = std::move(*key_slots[i]);
    }
  }

  Status verdict = join_mac_check(mac_thread, Unit{});
  if (!verdict.ok()) return verdict.error();
  return outcome;
}

Result<std::vector<KeyEntry>> read_pkcs12_keystore(ByteView file, const std::string& store_password,
                                                   const std::string& key_password,
                                                   const std::optional<std::string>& alias,
                                                   size_t decrypt_workers) {
  auto pfx = pkcs12_sequence(file, "PFX");
  if (!pfx.ok()) return pfx.error();
  if (pfx.value().end != file.size())
    return Error{"malformed PKCS#12: trailing data after the PFX"};
  auto children = der_children(pfx.value().element.content);
  if (!children.ok()) return children.error();
  auto version_field = pkcs12_field(children.value(), 0, kTagInteger, "PFX version");
  if (!version_field.ok()) return version_field.error();
  auto version = pkcs12_u32(version_field.value(), "PFX version");
  if (!version.ok()) return version.error();
  if (version.value() != 3) return Error{"unsupported PKCS#12 version"};
  auto auth_safe = pkcs12_field(children.value(), 1, kTagSequence, "authSafe");
  if (!auth_safe.ok()) return auth_safe.error();
  auto info = parse_content_info(auth_safe.value());
  if (!info.ok()) return info.error();
  if (!equal(info.value().content_type, kOidData))
    return Error{"PKCS#12 files with public-key integrity (signed authSafe) are not supported"};
  const DerElement& content = info.value().content;
  auto tagged = pkcs12_expect_tag(
      content, static_cast<uint8_t>((content.tag & kConstructed) | kTagOctetString), "authSafe");
  if (!tagged.ok()) return tagged.error();
  auto auth_safe_bytes = octet_string_bytes(content);
  if (!auth_safe_bytes.ok()) return auth_safe_bytes.error();
  std::optional<DerElement> mac_data;
  if (children.value().size() >= 3) {
    Status s = expect_mac_data(children.value()[2]);
    if (!s.ok()) return s.error();
    mac_data = children.value()[2];
  }

  auto outcome = process_authenticated_safe(mac_data, auth_safe_bytes.value(), store_password,
                                            key_password, alias, decrypt_workers);
  if (!outcome.ok()) return outcome.error();
  AuthSafeOutcome& o = outcome.value();

  BagLists all;
  size_t next_result = 0;
  for (AuthSafeContainer& container : o.containers) {
    BagLists decrypted;
    BagLists* bags = nullptr;
    if (auto* plain = std::get_if<PlainContainer>(&container)) {
      bags = &plain->bags;
    } else {
      if (next_result >= o.container_results.size())
        check_failed("one result per container", __FILE__, __LINE__);
      Result<Pbes2Plaintext>& result = o.container_results[next_result++];
      if (!result.ok()) return result.error();
      if (!result.value())
        return Error{"cannot decrypt the keystore's certificates: wrong keystore password?"};
      Status s = walk_safe_contents(*result.value(), decrypted, 0);
      if (!s.ok()) return s.error();
      bags = &decrypted;
    }
    for (KeyBag& bag : bags->key_bags) all.key_bags.push_back(std::move(bag));
    for (CertBag& bag : bags->cert_bags) all.cert_bags.push_back(std::move(bag));
  }
  if (next_result != o.container_results.size())
    check_failed("one result per container", __FILE__, __LINE__);

  std::vector<KeyEntry> entries;
  entries.reserve(all.key_bags.size());
  const bool single = all.key_bags.size() == 1;
  size_t unnamed = 0;
  for (const KeyBag& bag : all.key_bags) {
    KeyEntry entry;
    std::optional<size_t> key_id_match;
    if (bag.local_key_id) key_id_match = find_cert_bag_by_key_id(all.cert_bags, *bag.local_key_id);
    std::optional<size_t> signer = choose_signer_cert(key_id_match, single, all.cert_bags);
    if (signer) {
      auto chain = order_cert_chain(all.cert_bags, *signer);
      if (!chain.ok()) return chain.error();
      entry.chain = std::move(chain.value());
    }
    entry.alias =
        bag.friendly_name ? unicode_lower_case(*bag.friendly_name) : std::to_string(++unnamed);
    if (const KeyBagResult* result = find_decrypted_bag(o.key_bag_results, bag.der)) {
      std::tie(entry.kind, entry.payload) = decrypted_bag_to_entry(*result);
    } else {
      entry.kind = KeyEntryKind::Protected;
    }
    entry.protected_key = bag.der;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace brelvantix
