// PKCS#12 keystores: SafeContents and bags, the MAC check with the PKCS#12 key
// derivation, PBES2 decryption of containers and key bags, the signer certificate and
// chain order, and the reader that turns a PFX into KeyEntry records. Every structure is
// read with DerCursor (der.h); its messages name the structure as "PKCS#12 {label}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto.h"
#include "der.h"
#include "key_material.h"
#include "result.h"

namespace brelvantix {

// ---- Bags as read, and their matching with the key-entry selection ----

// One keyBag or pkcs8ShroudedKeyBag.
struct KeyBag {
  Bytes der;  // the whole bag value: PrivateKeyInfo or EncryptedPrivateKeyInfo
  std::optional<std::string> friendly_name;
  std::optional<Bytes> local_key_id;
};

// One certBag of type x509Certificate.
struct CertBag {
  Bytes der;  // the certificate
  std::optional<Bytes> local_key_id;
};

// A key bag decrypted ahead of selection.
struct KeyBagResult {
  Bytes der;             // copy of the KeyBag.der it was made from
  Result<Bytes> result;  // the PKCS#8 PrivateKeyInfo, or the message
};

// No alias: every bag; else bags with a friendly name equal to the alias, both lower-cased.
bool key_bag_matches_alias(const KeyBag& bag, const std::optional<std::string>& alias);

// The first result made from bytes equal to `der`, or nullptr.
const KeyBagResult* find_decrypted_bag(const std::vector<KeyBagResult>& results, ByteView der);

// The index of the first cert bag whose local key id is present and equal to `key_id`.
std::optional<size_t> find_cert_bag_by_key_id(const std::vector<CertBag>& bags, ByteView key_id);

// Plain with a copy of the key, or Failed with a copy of the message.
std::pair<KeyEntryKind, Bytes> decrypted_bag_to_entry(const KeyBagResult& result);

// ---- Structures every level shares ----

// The content of an OCTET STRING, joined from its pieces when constructed (0x20 set);
// the pieces' tags are not checked. The caller checks the outer tag. Constructed strings
// nested more than 16 deep are refused ("malformed PKCS#12: OCTET STRING nested too
// deeply"), so no input can exhaust the stack.
Result<Bytes> octet_string_bytes(const DerElement& element);

struct ContentInfo {
  ByteView content_type;  // content bytes of the contentType OID
  DerElement content;     // the element inside the [0] EXPLICIT wrapper
};

// A ContentInfo SEQUENCE (label "PKCS#12 ContentInfo"); the content type is not judged.
Result<ContentInfo> parse_content_info(const DerElement& element);

// ---- SafeContents and bags ----

struct BagLists {
  std::vector<KeyBag> key_bags;
  std::vector<CertBag> cert_bags;
};

// The outermost SafeContents is level 0; safeContentsBags may nest to this level.
inline constexpr int kMaxSafeContentsDepth = 4;

// Appends the bags of the SafeContents at offset 0 of `bytes` to `lists`. On failure the
// lists keep what was appended before it; callers drop them.
Status walk_safe_contents(ByteView bytes, BagLists& lists, int depth);

// ---- MAC check and the PKCS#12 key derivation ----

// The password as the MAC key derivation takes it: password_to_utf16be (password.h)
// followed by 00 00 (an empty password gives 00 00).
Bytes bmp_password(std::string_view text);

// RFC 7292 appendix B.2 with ID 3 (MAC key): `out_len` bytes. `iterations` >= 1.
Bytes derive_pkcs12_mac_key(const DigestAlgorithm& digest, ByteView password, ByteView salt,
                            uint32_t iterations, size_t out_len);

// The same derivation without the SHA-256 fast path: the library's digest every time.
Bytes derive_pkcs12_mac_key_portable(const DigestAlgorithm& digest, ByteView password,
                                     ByteView salt, uint32_t iterations, size_t out_len);

// Reads the MacData content, derives the MAC key from the store password and verifies
// the HMAC over the whole AuthenticatedSafe bytes; a mismatch is kIntegrityCheckFailed
// (key_material.h).
Status check_mac_data(ByteView mac_data_content, ByteView auth_safe,
                      std::string_view store_password);

// ---- PBES2 and key bags ----

// The plaintext of pbes2_decrypt, or nothing when the padding test failed (a wrong
// password, as callers report it).
using Pbes2Plaintext = std::optional<Bytes>;

// `algorithm` is the content of a PBES2 AlgorithmIdentifier; `password` its bytes as
// given (no BMPString conversion). Only PBKDF2 with AES-128/192/256-CBC is accepted.
Result<Pbes2Plaintext> pbes2_decrypt(ByteView algorithm, ByteView ciphertext, ByteView password);

// CBC decryption in place with AES-128/192/256 by key length. `buffer` holds whole
// blocks. An IV that is not 16 bytes: "malformed PKCS#12: bad AES IV length".
Status aes_cbc_decrypt(ByteView key, ByteView iv, std::span<uint8_t> buffer);

// The PKCS#8 PrivateKeyInfo of a key bag (`bag` is KeyBag::der): an unencrypted one as
// it is, an EncryptedPrivateKeyInfo decrypted with the password's UTF-8 bytes.
Result<Bytes> decrypt_key_bag(ByteView bag, const std::string& password);

// ---- Signer certificate and chain order ----

// The position of the signer's certificate bag: the key-id match when there is one,
// else, for a file with exactly one key bag, the single certificate that issued no
// other non-self-issued certificate; else none. Never fails.
std::optional<size_t> choose_signer_cert(std::optional<size_t> key_id_match, bool single_key_bag,
                                         std::span<const CertBag> cert_bags);

// The chain from the leaf by issuer names (raw bytes), leaf first, each position at most
// once. Fails when any bag's names cannot be read.
Result<std::vector<Bytes>> order_cert_chain(std::span<const CertBag> cert_bags, size_t leaf);

// ---- Container ----

struct PlainContainer {
  BagLists bags;
};

struct EncryptedContainer {
  Bytes ciphertext;
  DerElement algorithm;  // contentEncryptionAlgorithm, a view into the AuthenticatedSafe
};

using AuthSafeContainer = std::variant<PlainContainer, EncryptedContainer>;

struct AuthSafeOutcome {
  std::vector<AuthSafeContainer> containers;
  std::vector<Result<Pbes2Plaintext>> container_results;  // one per EncryptedContainer
  std::vector<KeyBagResult> key_bag_results;              // admitted bags, in bag order
};

// The AuthenticatedSafe level: MAC check on its own thread, plain containers walked at
// once, then the encrypted containers and the admitted key bags decrypted by at most
// `decrypt_workers` threads (at least one; never more than there are decryptions).
// Results are in container order and bag order whatever the worker count. A MAC
// failure outranks every other finding.
Result<AuthSafeOutcome> process_authenticated_safe(std::optional<DerElement> mac_data,
                                                   ByteView auth_safe,
                                                   const std::string& store_password,
                                                   const std::string& key_password,
                                                   const std::optional<std::string>& alias,
                                                   size_t decrypt_workers);

// The key entries of a PFX file, in key-bag order, or a message (without the path).
// `decrypt_workers` as for process_authenticated_safe.
Result<std::vector<KeyEntry>> read_pkcs12_keystore(ByteView file, const std::string& store_password,
                                                   const std::string& key_password,
                                                   const std::optional<std::string>& alias,
                                                   size_t decrypt_workers = 1);

}  // namespace brelvantix
