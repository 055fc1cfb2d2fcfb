// Private keys and certificates: the signing key built from key blocks and a chain,
// the certificate fields the signers and the PKCS#12 chain order need, and the key
// entries a keystore yields with the selection of one of them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "crypto.h"
#include "result.h"

namespace brelvantix {

// The subjectPublicKey bytes of a SubjectPublicKeyInfo element (a view into `spki`,
// without the unused-bits byte): an RSAPublicKey for RSA, the encoded point for EC.
Result<ByteView> spki_public_key(ByteView spki);

struct IssuerAndSubject {
  ByteView issuer;  // whole Name elements, views into the certificate
  ByteView subject;
};

Result<IssuerAndSubject> cert_issuer_and_subject(ByteView cert);

// Unicode lower case (full mapping, final sigma included) of UTF-8 text: how
// aliases and PKCS#12 friendly names are compared.
std::string unicode_lower_case(std::string_view text);

// One private-key input of build_key_material.
struct KeyBlock {
  std::optional<std::string> label;  // PEM label; absent for DER; "PRIVATE KEY" from a keystore
  Bytes der;
};

// Built once per process, then read-only and shared by every job and thread.
struct KeyMaterial {
  std::vector<Bytes> cert_chain;  // DER, leaf first
  Bytes spki;                     // the leaf's SubjectPublicKeyInfo element, header included
  std::string description;        // "RSA-2048 / PKCS#1 v1.5 / SHA-256", ...
  SigningKey key;                 // RSA (with its SHA-512 flag) or ECDSA P-256
  DigestAlgorithm digest_algorithm = kSha256;
  uint32_t signature_algorithm_id = 0;
};

// Builds the key material from the private-key blocks (tried in order; the first
// usable one wins) and the certificate chain (leaf first; must not be empty). The
// message is the leaf certificate's, or that of the last key block tried.
Result<KeyMaterial> build_key_material(std::vector<KeyBlock> blocks, std::vector<Bytes> chain);

// ---- Keystore entries ----

// What both keystore formats report when their integrity check fails.
inline constexpr std::string_view kIntegrityCheckFailed =
    "keystore integrity check failed: wrong keystore password, or the file was tampered with";

enum class KeyEntryKind : uint8_t { Plain = 0, Failed = 1, Protected = 2 };

// One candidate signing key of a keystore, in file order.
struct KeyEntry {
  KeyEntryKind kind = KeyEntryKind::Protected;
  Bytes payload;  // Plain: PKCS#8 PrivateKeyInfo; Failed: the error text
  std::string alias;
  Bytes protected_key;       // the key as stored, for the format's unprotect operation
  std::vector<Bytes> chain;  // DER certificates, leaf first; may be empty
};

// A keystore format's unprotect operation: (protected key bytes, key password) to
// the PKCS#8 PrivateKeyInfo bytes, or a message.
using UnprotectKey =
    std::function<Result<Bytes>(ByteView protected_key, const std::string& password)>;

// Chooses the entry by alias (lower-cased; an entry alias is compared as stored) or,
// without one, the single entry; unprotects it and builds its key material. Every
// message starts with `path`.
Result<KeyMaterial> select_key_entry(std::vector<KeyEntry> entries,
                                     const std::optional<std::string>& alias,
                                     const std::string& key_password,
                                     const UnprotectKey& unprotect_key, const std::string& path);

}  // namespace brelvantix
