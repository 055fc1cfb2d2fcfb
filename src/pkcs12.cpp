#include "pkcs12.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <latch>
#include <tuple>
#include <utility>

#include "der.h"
#include "key_material.h"
#include "password.h"
#include "sha256.h"
#include "threads.h"
#include "utf8.h"

namespace brelvantix {

// ---- Bags and their matching with the key-entry selection ----

bool key_bag_matches_alias(const KeyBag& bag, const std::optional<std::string>& alias) {
  if (!alias) return true;
  if (!bag.friendly_name) return false;
  return unicode_lower_case(*bag.friendly_name) == unicode_lower_case(*alias);
}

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

// `oid` is the prefix followed by exactly one more byte.
bool has_prefix_and_one(ByteView oid, std::span<const uint8_t> prefix) {
  return oid.size() == prefix.size() + 1 && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

// Constructed strings deeper than this are refused, so no input can exhaust the stack.
constexpr int kMaxOctetStringDepth = 16;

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

// ---- Structures every level shares ----

namespace {

Status append_octet_string(const DerElement& element, int depth, Bytes& out) {
  if ((element.tag & kConstructed) == 0) {
    out.insert(out.end(), element.content.begin(), element.content.end());
    return Unit{};
  }
  if (depth >= kMaxOctetStringDepth)
    return Error{"malformed PKCS#12: OCTET STRING nested too deeply"};
  DerCursor pieces(element.content);
  if (Status s = pieces.check_framing(); !s.ok()) return s;
  while (!pieces.at_end()) {
    auto piece = pieces.next();
    if (!piece.ok()) return piece.error();
    Status s = append_octet_string(piece.value(), depth + 1, out);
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
  constexpr std::string_view kLabel = "PKCS#12 ContentInfo";
  if (Status s = check_der_tag(element, kTagSequence, kLabel); !s.ok()) return s.error();
  DerCursor fields(element.content);
  if (Status s = fields.check_framing(); !s.ok()) return s.error();
  auto type = fields.field(kTagOid, kLabel);
  if (!type.ok()) return type.error();
  auto wrapper = fields.field(kTagContext0, kLabel);
  if (!wrapper.ok()) return wrapper.error();
  auto content = DerCursor(wrapper.value().content).next();
  if (!content.ok()) return content.error();
  return ContentInfo{type.value().content, content.value()};
}

// ---- SafeContents and bags ----

namespace {

struct BagAttributes {
  std::optional<std::string> friendly_name;
  std::optional<Bytes> local_key_id;
};

Status read_bag_attributes(const DerElement& set, BagAttributes& attributes) {
  constexpr std::string_view kLabel = "PKCS#12 bag attribute";
  DerCursor list(set.content);
  if (Status s = list.check_framing(); !s.ok()) return s;
  while (!list.at_end()) {
    auto attribute = list.field(kTagSequence, kLabel);
    if (!attribute.ok()) return attribute.error();
    DerCursor a(attribute.value().content);
    if (Status s = a.check_framing(); !s.ok()) return s;
    auto id = a.field(kTagOid, kLabel);
    if (!id.ok()) return id.error();
    auto values = a.field(kTagSet, kLabel);
    if (!values.ok()) return values.error();
    DerCursor v(values.value().content);
    if (Status s = v.check_framing(); !s.ok()) return s;
    if (v.at_end()) continue;
    auto first = v.next();
    if (!first.ok()) return first.error();
    const DerElement& value = first.value();
    if (equal_bytes(id.value().content, kOidFriendlyName) && value.tag == kTagBmpString) {
      attributes.friendly_name = decode_bmp_string(value.content);
    } else if (equal_bytes(id.value().content, kOidLocalKeyId) && value.tag == kTagOctetString) {
      attributes.local_key_id = copy_of(value.content);
    }
  }
  return Unit{};
}

}  // namespace

Status walk_safe_contents(ByteView bytes, BagLists& lists, int depth) {
  if (depth > kMaxSafeContentsDepth)
    return Error{"malformed PKCS#12: SafeContents nested too deeply"};
  DerCursor top(bytes);
  auto sc = top.next();
  if (!sc.ok()) return sc.error();
  if (Status s = check_der_tag(sc.value(), kTagSequence, "PKCS#12 SafeContents"); !s.ok()) return s;
  DerCursor bags(sc.value().content);
  if (Status s = bags.check_framing(); !s.ok()) return s;
  while (!bags.at_end()) {
    constexpr std::string_view kLabel = "PKCS#12 SafeBag";
    auto bag = bags.field(kTagSequence, kLabel);
    if (!bag.ok()) return bag.error();
    DerCursor f(bag.value().content);
    if (Status s = f.check_framing(); !s.ok()) return s;
    auto id = f.field(kTagOid, kLabel);
    if (!id.ok()) return id.error();
    auto wrapper = f.field(kTagContext0, kLabel);
    if (!wrapper.ok()) return wrapper.error();
    auto value_read = DerCursor(wrapper.value().content).next();
    if (!value_read.ok()) return value_read.error();
    const DerElement value = value_read.value();

    BagAttributes attributes;
    if (!f.at_end()) {
      auto set = f.field(kTagSet, "PKCS#12 bag attributes");
      if (!set.ok()) return set.error();
      Status s = read_bag_attributes(set.value(), attributes);
      if (!s.ok()) return s;
    }

    ByteView type = id.value().content;
    if (equal_bytes(type, kOidKeyBag) || equal_bytes(type, kOidShroudedKeyBag)) {
      if (Status s = check_der_tag(value, kTagSequence, "PKCS#12 key bag"); !s.ok()) return s;
      lists.key_bags.push_back(KeyBag{copy_of(value.encoded), std::move(attributes.friendly_name),
                                      std::move(attributes.local_key_id)});
    } else if (equal_bytes(type, kOidCertBag)) {
      constexpr std::string_view kCertLabel = "PKCS#12 CertBag";
      if (Status s = check_der_tag(value, kTagSequence, kCertLabel); !s.ok()) return s;
      DerCursor c(value.content);
      if (Status s = c.check_framing(); !s.ok()) return s;
      auto cert_id = c.field(kTagOid, kCertLabel);
      if (!cert_id.ok()) return cert_id.error();
      if (!equal_bytes(cert_id.value().content, kOidX509Certificate)) continue;
      auto w = c.field(kTagContext0, kCertLabel);
      if (!w.ok()) return w.error();
      auto inner = DerCursor(w.value().content).next();
      if (!inner.ok()) return inner.error();
      auto der = octet_string_bytes(inner.value());
      if (!der.ok()) return der.error();
      lists.cert_bags.push_back(
          CertBag{std::move(der.value()), std::move(attributes.local_key_id)});
    } else if (equal_bytes(type, kOidSafeContentsBag)) {
      Status s = walk_safe_contents(value.encoded, lists, depth + 1);
      if (!s.ok()) return s;
    }
  }
  return Unit{};
}

// ---- MAC check and the PKCS#12 key derivation ----

Bytes bmp_password(std::string_view text) {
  Bytes out = password_to_utf16be(text);
  out.insert(out.end(), {0, 0});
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

Status check_mac_data(ByteView mac_data_content, ByteView auth_safe,
                      std::string_view store_password) {
  DerCursor m(mac_data_content);
  if (Status s = m.check_framing(); !s.ok()) return s;
  auto mac = m.field(kTagSequence, "PKCS#12 MacData");
  if (!mac.ok()) return mac.error();
  DerCursor d(mac.value().content);
  if (Status s = d.check_framing(); !s.ok()) return s;
  auto algorithm = d.field(kTagSequence, "PKCS#12 MAC algorithm");
  if (!algorithm.ok()) return algorithm.error();
  DerCursor a(algorithm.value().content);
  if (Status s = a.check_framing(); !s.ok()) return s;
  auto oid = a.field(kTagOid, "PKCS#12 MAC algorithm");
  if (!oid.ok()) return oid.error();
  auto expected = d.field(kTagOctetString, "PKCS#12 MAC digest");
  if (!expected.ok()) return expected.error();
  auto salt = m.field(kTagOctetString, "PKCS#12 MAC salt");
  if (!salt.ok()) return salt.error();
  uint32_t iterations = 1;
  if (!m.at_end()) {
    auto count = m.u32_field("PKCS#12 MAC iteration count");
    if (!count.ok()) return count.error();
    iterations = count.value();
  }

  ByteView id = oid.value().content;
  DigestAlgorithm digest = kSha1;
  if (equal_bytes(id, kOidSha1)) {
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
  } else if (equal_bytes(id, kOidPbmac1)) {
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
    return Error{std::string(kIntegrityCheckFailed)};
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
  DerCursor elements(algorithm);
  if (Status s = elements.check_framing(); !s.ok()) return s.error();
  auto oid = elements.field(kTagOid, "PKCS#12 encryption algorithm");
  if (!oid.ok()) return oid.error();
  ByteView id = oid.value().content;
  if (!equal_bytes(id, kOidPbes2)) {
    if (has_prefix_and_one(id, kOidPkcs12PbePrefix))
      return Error{fmt::format(
          "legacy PKCS#12 encryption ({}) is not supported; re-encrypt with a modern tool, e.g. "
          "keytool -importkeystore -srckeystore <in> -destkeystore <out.p12> -deststoretype "
          "PKCS12 (JDK 12+)",
          legacy_pbe_name(id.back()))};
    return Error{"unsupported PKCS#12 encryption algorithm (only PBES2 is supported)"};
  }

  auto params = elements.field(kTagSequence, "PKCS#12 PBES2 parameters");
  if (!params.ok()) return params.error();
  DerCursor p(params.value().content);
  if (Status s = p.check_framing(); !s.ok()) return s.error();
  auto kdf = p.field(kTagSequence, "PKCS#12 PBES2 key derivation");
  if (!kdf.ok()) return kdf.error();
  DerCursor k(kdf.value().content);
  if (Status s = k.check_framing(); !s.ok()) return s.error();
  auto kdf_oid = k.field(kTagOid, "PKCS#12 PBES2 key derivation");
  if (!kdf_oid.ok()) return kdf_oid.error();
  if (!equal_bytes(kdf_oid.value().content, kOidPbkdf2))
    return Error{"unsupported PBES2 key derivation function (only PBKDF2 is supported)"};
  auto kdf_params = k.field(kTagSequence, "PKCS#12 PBKDF2 parameters");
  if (!kdf_params.ok()) return kdf_params.error();
  DerCursor kp(kdf_params.value().content);
  if (Status s = kp.check_framing(); !s.ok()) return s.error();

  auto salt = kp.field(kTagOctetString, "PKCS#12 PBKDF2 salt");
  if (!salt.ok()) return salt.error();
  if (kp.at_end()) return Error{"malformed PKCS#12: PBKDF2 iteration count missing"};
  auto iterations = kp.u32_field("PKCS#12 PBKDF2 iteration count");
  if (!iterations.ok()) return iterations.error();
  if (iterations.value() == 0) return Error{"malformed PKCS#12: PBKDF2 iteration count is 0"};
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // As for the MAC: a fuzzed count would only make the derivation slow.
  if (iterations.value() > 1000) return Error{"fuzzing: PBKDF2 iteration count capped"};
#endif

  std::optional<uint32_t> key_length;
  DigestAlgorithm prf = kSha1;
  while (!kp.at_end()) {
    const std::optional<uint8_t> tag = kp.peek_tag();
    if (tag == kTagInteger) {
      auto len = kp.u32_field("PKCS#12 PBKDF2 key length");
      if (!len.ok()) return len.error();
      key_length = len.value();
    } else if (tag == kTagSequence) {
      auto prf_sequence = kp.next();
      if (!prf_sequence.ok()) return prf_sequence.error();
      DerCursor prf_elements(prf_sequence.value().content);
      if (Status s = prf_elements.check_framing(); !s.ok()) return s.error();
      auto prf_oid = prf_elements.field(kTagOid, "PKCS#12 PBKDF2 PRF");
      if (!prf_oid.ok()) return prf_oid.error();
      auto chosen = prf_digest(prf_oid.value().content);
      if (!chosen.ok()) return chosen.error();
      prf = chosen.value();
    } else {
      return Error{"malformed PKCS#12 PBKDF2 parameters"};
    }
  }

  auto scheme = p.field(kTagSequence, "PKCS#12 PBES2 encryption scheme");
  if (!scheme.ok()) return scheme.error();
  DerCursor scheme_fields(scheme.value().content);
  if (Status s = scheme_fields.check_framing(); !s.ok()) return s.error();
  auto scheme_oid = scheme_fields.field(kTagOid, "PKCS#12 PBES2 encryption scheme");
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
  auto iv = scheme_fields.field(kTagOctetString, "PKCS#12 AES IV");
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
  cleanse(key);
  if (!decrypted.ok()) return decrypted.error();

  uint8_t pad = plain.back();
  bool padded = pad >= 1 && pad <= 16;
  for (size_t i = 0; padded && i < pad; ++i)
    if (plain[plain.size() - 1 - i] != pad) padded = false;
  if (!padded) {
    cleanse(plain);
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
  auto seq = DerCursor(bag).next();
  if (!seq.ok()) return seq.error();
  if (Status s = check_der_tag(seq.value(), kTagSequence, "PKCS#12 key bag"); !s.ok())
    return s.error();
  DerCursor e(seq.value().content);
  if (Status s = e.check_framing(); !s.ok()) return s.error();
  // A PrivateKeyInfo starts with its version; an empty SEQUENCE reads as a missing field.
  if (e.peek_tag() == kTagInteger) return copy_of(bag);
  constexpr std::string_view kLabel = "PKCS#12 EncryptedPrivateKeyInfo";
  auto algorithm = e.field(kTagSequence, kLabel);
  if (!algorithm.ok()) return algorithm.error();
  auto data = e.field(kTagOctetString, kLabel);
  if (!data.ok()) return data.error();
  auto plain = pbes2_decrypt(algorithm.value().content, data.value().content, text_bytes(password));
  if (!plain.ok()) return plain.error();
  if (!plain.value()) return Error{"wrong key password"};
  Bytes& key = *plain.value();
  DerCursor info(key);
  auto sequence = info.next(kTagSequence);
  if (!sequence.ok() || !info.at_end()) {
    cleanse(key);
    return Error{"wrong key password"};
  }
  return std::move(key);
}

// ---- Signer certificate and chain order ----

namespace {

struct CertNames {
  ByteView issuer;
  ByteView subject;
  bool self_issued() const { return equal_bytes(issuer, subject); }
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
      if (j != i && equal_bytes(cj.issuer, ci.subject) && !cj.self_issued()) issued_other = true;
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
      if (!used[i] && equal_bytes(names[i].subject, last.issuer)) next = i;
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

namespace {

// check_mac_data running on a thread of its own, started by the constructor. The
// inputs must outlive the thread; the destructor joins a thread not yet joined.
class MacThread {
 public:
  MacThread(ByteView mac_data_content, ByteView auth_safe, const std::string& store_password) {
    scope_.spawn([this, mac_data_content, auth_safe, &store_password] {
      result_ = check_mac_data(mac_data_content, auth_safe, store_password);
    });
  }
  MacThread(const MacThread&) = delete;
  MacThread& operator=(const MacThread&) = delete;

  Status join() {
    scope_.join_all();
    return result_;
  }

 private:
  Status result_ = Unit{};
  ThreadScope scope_;  // after result_: joined before result_ goes away
};

// Waits for the MAC thread's result when there is one; otherwise `fallback`.
Status join_mac_check(MacThread* mac, Status fallback) {
  if (mac == nullptr) return fallback;
  return mac->join();
}

// The first pass over the AuthenticatedSafe: plain containers walked at once,
// encrypted ones kept for their threads.
Result<std::vector<AuthSafeContainer>> read_containers(ByteView auth_safe) {
  auto seq = DerCursor(auth_safe).next();
  if (!seq.ok()) return seq.error();
  if (Status s = check_der_tag(seq.value(), kTagSequence, "PKCS#12 AuthenticatedSafe"); !s.ok())
    return s.error();
  DerCursor children(seq.value().content);
  if (Status s = children.check_framing(); !s.ok()) return s.error();
  std::vector<AuthSafeContainer> containers;
  while (!children.at_end()) {
    auto child = children.next();
    if (!child.ok()) return child.error();
    auto info = parse_content_info(child.value());
    if (!info.ok()) return info.error();
    const DerElement& content = info.value().content;
    if (equal_bytes(info.value().content_type, kOidData)) {
      const auto octet_string =
          static_cast<uint8_t>((content.tag & kConstructed) | kTagOctetString);
      if (Status s = check_der_tag(content, octet_string, "PKCS#12 data"); !s.ok())
        return s.error();
      auto bytes = octet_string_bytes(content);
      if (!bytes.ok()) return bytes.error();
      PlainContainer plain;
      Status s = walk_safe_contents(bytes.value(), plain.bags, 0);
      if (!s.ok()) return s.error();
      containers.push_back(std::move(plain));
    } else if (equal_bytes(info.value().content_type, kOidEncryptedData)) {
      constexpr std::string_view kLabel = "PKCS#12 EncryptedContentInfo";
      if (Status s = check_der_tag(content, kTagSequence, "PKCS#12 EncryptedData"); !s.ok())
        return s.error();
      DerCursor data(content.content);
      if (Status s = data.check_framing(); !s.ok()) return s.error();
      if (auto version = data.field(kLabel); !version.ok()) return version.error();
      auto eci = data.field(kTagSequence, kLabel);
      if (!eci.ok()) return eci.error();
      DerCursor info_fields(eci.value().content);
      if (Status s = info_fields.check_framing(); !s.ok()) return s.error();
      if (auto type = info_fields.field(kLabel); !type.ok()) return type.error();
      auto algorithm = info_fields.field(kTagSequence, kLabel);
      if (!algorithm.ok()) return algorithm.error();
      if (info_fields.at_end()) continue;  // no encryptedContent: nothing to decrypt
      auto encrypted_read = info_fields.next();
      if (!encrypted_read.ok()) return encrypted_read.error();
      const DerElement& encrypted = encrypted_read.value();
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
  DerCursor whole(file);
  auto pfx = whole.next();
  if (!pfx.ok()) return pfx.error();
  if (Status s = check_der_tag(pfx.value(), kTagSequence, "PKCS#12 PFX"); !s.ok()) return s.error();
  if (!whole.at_end()) return Error{"malformed PKCS#12: trailing data after the PFX"};
  DerCursor fields(pfx.value().content);
  if (Status s = fields.check_framing(); !s.ok()) return s.error();
  auto version = fields.u32_field("PKCS#12 PFX version");
  if (!version.ok()) return version.error();
  if (version.value() != 3) return Error{"unsupported PKCS#12 version"};
  auto auth_safe = fields.field(kTagSequence, "PKCS#12 authSafe");
  if (!auth_safe.ok()) return auth_safe.error();
  auto info = parse_content_info(auth_safe.value());
  if (!info.ok()) return info.error();
  if (!equal_bytes(info.value().content_type, kOidData))
    return Error{"PKCS#12 files with public-key integrity (signed authSafe) are not supported"};
  const DerElement& content = info.value().content;
  const auto octet_string = static_cast<uint8_t>((content.tag & kConstructed) | kTagOctetString);
  if (Status s = check_der_tag(content, octet_string, "PKCS#12 authSafe"); !s.ok())
    return s.error();
  auto auth_safe_bytes = octet_string_bytes(content);
  if (!auth_safe_bytes.ok()) return auth_safe_bytes.error();
  std::optional<DerElement> mac_data;
  if (!fields.at_end()) {
    auto mac = fields.field(kTagSequence, "PKCS#12 MacData");
    if (!mac.ok()) return mac.error();
    mac_data = mac.value();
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
