#include "key_material.h"

#include <fmt/core.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "der.h"
#include "utf8.h"

namespace brelvantix {

// ---- Aliases ----

std::string unicode_lower_case(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_len = 0;
  u_strFromUTF8WithSub(nullptr, 0, &utf16_len, text.data(), static_cast<int32_t>(text.size()),
                       0xfffd, nullptr, &status);
  std::u16string utf16(static_cast<size_t>(utf16_len), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), utf16_len, nullptr, text.data(),
                       static_cast<int32_t>(text.size()), 0xfffd, nullptr, &status);
  CHECK(U_SUCCESS(status));
  // The root locale: the language-neutral full mapping (final sigma included).
  status = U_ZERO_ERROR;
  int32_t lower_len = u_strToLower(nullptr, 0, utf16.data(), utf16_len, "", &status);
  std::u16string lower(static_cast<size_t>(lower_len), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), lower_len, utf16.data(), utf16_len, "", &status);
  CHECK(U_SUCCESS(status));
  status = U_ZERO_ERROR;
  int32_t utf8_len = 0;
  u_strToUTF8(nullptr, 0, &utf8_len, lower.data(), lower_len, &status);
  std::string out(static_cast<size_t>(utf8_len), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), utf8_len, nullptr, lower.data(), lower_len, &status);
  CHECK(U_SUCCESS(status));
  return out;
}

// ---- Key-entry selection ----

namespace {
std::string alias_list(const std::vector<KeyEntry>& entries) {
  std::string out;
  for (const KeyEntry& e : entries) {
    if (!out.empty()) out += ", ";
    out += e.alias;
  }
  return out;
}
}  // namespace

Result<KeyMaterial> select_key_entry(std::vector<KeyEntry> entries,
                                     const std::optional<std::string>& alias,
                                     const std::string& key_password,
                                     const UnprotectKey& unprotect_key, const std::string& path) {
  size_t index = 0;
  if (!alias) {
    if (entries.empty()) return Error{fmt::format("{}: keystore contains no key entries", path)};
    if (entries.size() > 1) {
      return Error{
          fmt::format("{}: keystore has {} key entries, --ks-key-alias is required (available: {})",
                      path, entries.size(), alias_list(entries))};
    }
  } else {
    const std::string wanted = unicode_lower_case(*alias);
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const KeyEntry& e) { return e.alias == wanted; });
    if (it == entries.end()) {
      return Error{fmt::format("{}: key alias {} not found (available: {})", path, *alias,
                               alias_list(entries))};
    }
    index = static_cast<size_t>(it - entries.begin());
  }
  KeyEntry& entry = entries[index];
  Bytes key;
  switch (entry.kind) {
    case KeyEntryKind::Plain:
      key = std::move(entry.payload);
      break;
    case KeyEntryKind::Failed:
      return Error{fmt::format("{}: alias {}: {}", path, entry.alias,
                               std::string_view(reinterpret_cast<const char*>(entry.payload.data()),
                                                entry.payload.size()))};
    case KeyEntryKind::Protected: {
      auto unprotected = unprotect_key(entry.protected_key, key_password);
      if (!unprotected.ok()) {
        return Error{
            fmt::format("{}: alias {}: {}", path, entry.alias, unprotected.error().message)};
      }
      key = std::move(unprotected).value();
      break;
    }
  }
  if (entry.chain.empty()) {
    return Error{fmt::format("{}: alias {} has no certificate chain", path, entry.alias)};
  }
  std::vector<KeyBlock> blocks;
  blocks.push_back(KeyBlock{std::string("PRIVATE KEY"), std::move(key)});
  auto material = build_key_material(std::move(blocks), std::move(entry.chain));
  if (!material.ok()) {
    return Error{fmt::format("{}: alias {}: {}", path, entry.alias, material.error().message)};
  }
  return material;
}

// ---- Certificates ----

Result<ByteView> spki_public_key(ByteView spki) {
  auto outer = expect_der_tag(spki, 0, 0x30);
  if (!outer.ok()) return outer.error();
  auto after_algorithm = skip_der_element(spki, outer.value().content_start);
  if (!after_algorithm.ok()) return after_algorithm.error();
  auto bits = expect_der_tag(spki, after_algorithm.value(), 0x03);
  if (!bits.ok()) return bits.error();
  ByteView content = bits.value().content(spki);
  if (content.empty() || content[0] != 0) {
    return Error{"unexpected BIT STRING padding in SubjectPublicKeyInfo"};
  }
  return content.subspan(1);
}

namespace {

// The position of the TBSCertificate's first field after the optional version.
Result<size_t> tbs_fields_start(ByteView cert) {
  auto certificate = expect_der_tag(cert, 0, 0x30);
  if (!certificate.ok()) return certificate.error();
  auto tbs = expect_der_tag(cert, certificate.value().content_start, 0x30);
  if (!tbs.ok()) return tbs.error();
  size_t pos = tbs.value().content_start;
  auto first = read_der_header(cert, pos);
  if (!first.ok()) return first.error();
  if (first.value().tag == 0xa0) pos = first.value().end();
  return pos;
}

// The leaf's SubjectPublicKeyInfo element, header included.
Result<ByteView> locate_spki(ByteView cert) {
  auto pos = tbs_fields_start(cert);
  if (!pos.ok()) return pos.error();
  size_t p = pos.value();
  // serial number, signature algorithm, issuer, validity, subject
  for (int i = 0; i < 5; ++i) {
    auto next = skip_der_element(cert, p);
    if (!next.ok()) return next.error();
    p = next.value();
  }
  auto spki = expect_der_tag(cert, p, 0x30);
  if (!spki.ok()) return spki.error();
  return cert.subspan(p, spki.value().end() - p);
}

}  // namespace

Result<IssuerAndSubject> cert_issuer_and_subject(ByteView cert) {
  auto pos = tbs_fields_start(cert);
  if (!pos.ok()) return pos.error();
  size_t p = pos.value();
  for (int i = 0; i < 2; ++i) {  // serial number, signature algorithm
    auto next = skip_der_element(cert, p);
    if (!next.ok()) return next.error();
    p = next.value();
  }
  auto issuer = read_der_header(cert, p);
  if (!issuer.ok()) return issuer.error();
  ByteView issuer_bytes = cert.subspan(p, issuer.value().end() - p);
  auto after_validity = skip_der_element(cert, issuer.value().end());
  if (!after_validity.ok()) return after_validity.error();
  p = after_validity.value();
  auto subject = read_der_header(cert, p);
  if (!subject.ok()) return subject.error();
  return IssuerAndSubject{issuer_bytes, cert.subspan(p, subject.value().end() - p)};
}

// ---- Private keys and key material ----

namespace {

constexpr size_t kEcScalarLen = 32;

constexpr std::string_view kEcMismatch =
    "EC private key does not match the certificate's public key, or is not P-256";
constexpr std::string_view kEncryptedKey =
    "encrypted PKCS#8 keys are not supported; decrypt with `openssl pkcs8 -in key.pem -out "
    "key.pk8 -nocrypt`";
constexpr std::string_view kUnsupportedKey =
    "unsupported private key: expected unencrypted PKCS#8 (or PKCS#1) RSA 2048..8192-bit, or "
    "PKCS#8 / SEC1 EC P-256";

// The private key of a SEC1 ECPrivateKey element, or nothing.
std::optional<ByteView> ec_private_key_octets(ByteView ec) {
  auto sequence = expect_der_tag(ec, 0, 0x30);
  if (!sequence.ok()) return std::nullopt;
  auto after_version = skip_der_element(ec, sequence.value().content_start);
  if (!after_version.ok()) return std::nullopt;
  auto key = expect_der_tag(ec, after_version.value(), 0x04);
  if (!key.ok()) return std::nullopt;
  return key.value().content(ec);
}

// Our own reading of SEC1 and PKCS#8 EC keys, for the keys libcrypto's strict
// PKCS#8 reader refuses (such as those without the public key): the scalar only,
// brought to 32 bytes. Nothing when the block is not such a key.
std::optional<std::array<uint8_t, kEcScalarLen>> ec_scalar(ByteView block) {
  auto outer = expect_der_tag(block, 0, 0x30);
  if (!outer.ok()) return std::nullopt;
  auto second_pos = skip_der_element(block, outer.value().content_start);
  if (!second_pos.ok()) return std::nullopt;
  auto second = read_der_header(block, second_pos.value());
  if (!second.ok()) return std::nullopt;
  std::optional<ByteView> key;
  if (second.value().tag == 0x04) {
    key = ec_private_key_octets(block);  // SEC1
  } else if (second.value().tag == 0x30) {
    // PKCS#8: the AlgorithmIdentifier, then the ECPrivateKey in an OCTET STRING.
    auto oid = expect_der_tag(block, second.value().content_start, 0x06);
    if (!oid.ok() || !equal_bytes(oid.value().content(block), kIdEcPublicKeyOid)) {
      return std::nullopt;
    }
    auto curve = read_der_header(block, oid.value().end());
    if (curve.ok() && curve.value().tag == 0x06 &&
        !equal_bytes(curve.value().content(block), kPrime256v1Oid)) {
      return std::nullopt;
    }
    auto wrapped = expect_der_tag(block, second.value().end(), 0x04);
    if (!wrapped.ok()) return std::nullopt;
    key = ec_private_key_octets(wrapped.value().content(block));
  }
  if (!key) return std::nullopt;
  ByteView octets = *key;
  while (octets.size() > kEcScalarLen) {
    if (octets[0] != 0) return std::nullopt;
    octets = octets.subspan(1);
  }
  std::array<uint8_t, kEcScalarLen> scalar{};
  std::copy(octets.begin(), octets.end(), scalar.end() - static_cast<ptrdiff_t>(octets.size()));
  return scalar;
}

// One key block: a key pair, or the message of this block.
Result<SigningKey> key_from_block(const KeyBlock& block, ByteView cert_public_key) {
  if (auto rsa = rsa_key_from_pkcs8(block.der); rsa.ok()) return rsa;
  if (auto rsa = rsa_key_from_pkcs1(block.der); rsa.ok()) return rsa;
  if (auto ec = ecdsa_p256_key_from_pkcs8(block.der); ec.ok()) return ec;
  if (auto scalar = ec_scalar(block.der)) {
    auto ec = ecdsa_p256_key_from_scalar(*scalar, cert_public_key);
    if (ec.ok()) return ec;
    return Error{std::string(kEcMismatch)};
  }
  if (block.label == "ENCRYPTED PRIVATE KEY") return Error{std::string(kEncryptedKey)};
  return Error{std::string(kUnsupportedKey)};
}

}  // namespace

Result<KeyMaterial> build_key_material(std::vector<KeyBlock> blocks, std::vector<Bytes> chain) {
  CHECK(!chain.empty());
  auto spki = locate_spki(chain.front());
  if (!spki.ok()) {
    return Error{"cannot locate SubjectPublicKeyInfo in certificate: " + spki.error().message};
  }
  auto cert_public_key = spki_public_key(spki.value());
  if (!cert_public_key.ok()) return cert_public_key.error();

  std::optional<SigningKey> key;
  Error last{"no key found"};
  for (const KeyBlock& block : blocks) {
    auto attempt = key_from_block(block, cert_public_key.value());
    if (attempt.ok()) {
      key = std::move(attempt).value();
      break;
    }
    last = attempt.error();
  }
  if (!key) return last;

  KeyMaterial material;
  material.spki.assign(spki.value().begin(), spki.value().end());
  if (key->kind() == KeyKind::Rsa) {
    const bool sha512 = key->bits() >= 3073;
    material.key = key->with_sha512(sha512);
    material.digest_algorithm = sha512 ? kSha512 : kSha256;
    material.signature_algorithm_id = sha512 ? 0x0104 : 0x0103;
    material.description =
        fmt::format("RSA-{} / PKCS#1 v1.5 / {}", key->bits(), sha512 ? "SHA-512" : "SHA-256");
  } else {
    material.key = *key;
    material.digest_algorithm = kSha256;
    material.signature_algorithm_id = 0x0201;
    material.description = "ECDSA P-256 / SHA-256";
  }
  material.cert_chain = std::move(chain);
  return material;
}

}  // namespace brelvantix
