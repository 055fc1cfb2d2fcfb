#include "jks.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "byte_reader.h"
#include "der.h"
#include "password.h"
#include "utf8.h"

namespace brelvantix {
namespace {

constexpr std::string_view kTruncated = "truncated keystore";
constexpr uint32_t kPrivateKeyTag = 1;
constexpr uint32_t kTrustedCertTag = 2;
constexpr size_t kDateLen = 8;
constexpr size_t kSha1Len = 20;

// Every JKS writer mixes this phrase into the store digest after the password.
constexpr std::string_view kIntegrityPhrase = "Mighty Aphrodite";
static_assert(kIntegrityPhrase.size() == 16);

// 1.3.6.1.4.1.42.2.17.1.1: Sun's proprietary key protection.
constexpr std::array<uint8_t, 10> kJksKeyProtectionOid = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                                          0x2A, 0x02, 0x11, 0x01, 0x01};

// JksReader keeps its position as a plain number; each read runs on a ByteReader placed
// there, and the position moves only when every part of the read was there.
template <typename Read>
auto read_committed(JksReader& reader, Read read)
    -> Result<decltype(read(std::declval<ByteReader&>()))> {
  CHECK(reader.pos <= reader.bytes.size());
  ByteReader r(reader.bytes);
  r.skip(reader.pos);
  auto value = read(r);
  if (!r.ok()) return Error{std::string(kTruncated)};
  reader.pos = r.offset();
  return value;
}

}  // namespace

Result<ByteView> jks_read_bytes(JksReader& reader, size_t n) {
  return read_committed(reader, [n](ByteReader& r) { return r.bytes(n); });
}

Result<uint32_t> jks_read_u32(JksReader& reader) {
  return read_committed(reader, [](ByteReader& r) { return r.u32be(); });
}

Result<std::string> jks_read_utf(JksReader& reader) {
  auto text = read_committed(reader, [](ByteReader& r) { return r.bytes(r.u16be()); });
  if (!text.ok()) return text.error();
  std::string out;
  out.reserve(text.value().size());
  decode_utf8(text.value(), [&](char32_t cp) { append_utf8(out, cp); });
  return out;
}

Result<std::vector<KeyEntry>> parse_jks_keystore(ByteView file, std::string_view store_password) {
  ByteReader head(file);
  head.skip(4);  // the magic, compared by the caller
  const uint32_t version = head.u32be();
  if (!head.ok()) return Error{std::string(kTruncated)};
  // Before the count is read, so an 8-byte file with a bad version names the version.
  if (version != 1 && version != 2)
    return Error{fmt::format("unsupported JKS version {}", version)};
  const uint32_t count = head.u32be();
  if (!head.ok()) return Error{std::string(kTruncated)};
  JksReader r{file, head.offset()};

  // Nothing is reserved from `count`: a forged count must end in "truncated keystore",
  // not in a huge allocation.
  std::vector<KeyEntry> entries;
  for (uint32_t i = 0; i < count; ++i) {
    auto tag = jks_read_u32(r);
    if (!tag.ok()) return tag.error();
    auto alias = jks_read_utf(r);
    if (!alias.ok()) return alias.error();
    if (auto date = jks_read_bytes(r, kDateLen); !date.ok()) return date.error();

    if (tag.value() == kPrivateKeyTag) {
      KeyEntry entry;
      entry.kind = KeyEntryKind::Protected;
      entry.alias = std::move(alias.value());
      auto key_len = jks_read_u32(r);
      if (!key_len.ok()) return key_len.error();
      auto key = jks_read_bytes(r, key_len.value());
      if (!key.ok()) return key.error();
      entry.protected_key.assign(key.value().begin(), key.value().end());
      auto cert_count = jks_read_u32(r);
      if (!cert_count.ok()) return cert_count.error();
      for (uint32_t c = 0; c < cert_count.value(); ++c) {
        if (version == 2) {
          auto type = jks_read_utf(r);
          if (!type.ok()) return type.error();
          if (type.value() != "X.509")
            return Error{fmt::format("unsupported certificate type {} in keystore", type.value())};
        }
        auto cert_len = jks_read_u32(r);
        if (!cert_len.ok()) return cert_len.error();
        auto cert = jks_read_bytes(r, cert_len.value());
        if (!cert.ok()) return cert.error();
        entry.chain.emplace_back(cert.value().begin(), cert.value().end());
      }
      entries.push_back(std::move(entry));
    } else if (tag.value() == kTrustedCertTag) {
      // Trusted certificates cannot sign: read over them, whatever their type.
      if (version == 2) {
        if (auto type = jks_read_utf(r); !type.ok()) return type.error();
      }
      auto cert_len = jks_read_u32(r);
      if (!cert_len.ok()) return cert_len.error();
      if (auto cert = jks_read_bytes(r, cert_len.value()); !cert.ok()) return cert.error();
    } else {
      return Error{fmt::format("unknown JKS entry tag {}", tag.value())};
    }
  }

  size_t digest_pos = r.pos;
  auto stored = jks_read_bytes(r, kSha1Len);
  if (!stored.ok()) return stored.error();

  DigestContext sha1(kSha1);
  sha1.update(password_to_utf16be(store_password));
  sha1.update(text_bytes(kIntegrityPhrase));
  sha1.update(file.first(digest_pos));
  std::array<uint8_t, kSha1Len> computed;
  sha1.finish(computed.data());
  if (!equal_bytes(computed, stored.value())) return Error{std::string(kIntegrityCheckFailed)};
  return entries;
}

Result<Bytes> unprotect_jks_key(ByteView protected_key, std::string_view key_password) {
  // Every element is read against the whole protected key, as the format's own
  // reader does; what follows the OCTET STRING is never looked at.
  auto info = expect_der_tag(protected_key, 0, 0x30);
  if (!info.ok()) return info.error();
  auto algorithm = expect_der_tag(protected_key, info.value().content_start, 0x30);
  if (!algorithm.ok()) return algorithm.error();
  auto oid = expect_der_tag(protected_key, algorithm.value().content_start, 0x06);
  if (!oid.ok()) return oid.error();
  ByteView oid_bytes = oid.value().content(protected_key);
  if (!equal_bytes(oid_bytes, kJksKeyProtectionOid))
    return Error{"key is not protected with the JKS algorithm (JCEKS or PKCS#12 entry?)"};
  auto octets = expect_der_tag(protected_key, algorithm.value().end(), 0x04);
  if (!octets.ok()) return octets.error();
  ByteView e = octets.value().content(protected_key);
  const size_t len = e.size();
  if (len <= 2 * kSha1Len) return Error{"protected key too short"};
  ByteView salt = e.first(kSha1Len);
  ByteView encrypted = e.subspan(kSha1Len, len - 2 * kSha1Len);
  ByteView check = e.last(kSha1Len);

  Bytes pw = password_to_utf16be(key_password);
  Bytes plain(encrypted.size());
  std::array<uint8_t, kSha1Len> block;
  std::copy(salt.begin(), salt.end(), block.begin());
  for (size_t at = 0; at < plain.size(); at += kSha1Len) {
    DigestContext sha1(kSha1);
    sha1.update(pw);
    sha1.update(block.data(), block.size());
    sha1.finish(block.data());
    size_t n = std::min(kSha1Len, plain.size() - at);
    for (size_t k = 0; k < n; ++k) plain[at + k] = encrypted[at + k] ^ block[k];
  }

  DigestContext sha1(kSha1);
  sha1.update(pw);
  sha1.update(plain);
  std::array<uint8_t, kSha1Len> expected;
  sha1.finish(expected.data());
  if (!equal_bytes(expected, check)) return Error{"wrong key password"};
  return plain;
}

}  // namespace brelvantix
