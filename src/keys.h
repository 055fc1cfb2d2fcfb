// Key material: password sources, the DER reader and PEM parser, private keys and
// certificates, and the loading of the signing key into the process-wide KeyCell.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crypto.h"
#include "result.h"
#include "utf8.h"

namespace brelvantix {

// ---- The DER reader ----
//
// The one reader under all of our ASN.1: a header at a position of a byte string,
// returned only when the element's whole content lies inside that string. Callers
// pass the content range of an enclosing element so that a child cannot run past it.

struct DerHeader {
  size_t content_start = 0;  // position of the first content byte
  uint8_t tag = 0;           // identifier byte as stored
  size_t content_len = 0;    // at most 2^32 - 1

  size_t end() const { return content_start + content_len; }
  ByteView content(ByteView bytes) const { return bytes.subspan(content_start, content_len); }
};

// The header of the element whose tag byte is at `pos`. Messages: "truncated or
// malformed DER", "multi-byte DER tags are not supported", "unsupported DER length
// encoding".
Result<DerHeader> read_der_header(ByteView bytes, size_t pos);

// read_der_header, and the tag must be `tag`, else "expected DER tag 0x30, found
// 0x02 at offset 0" (the form of the message).
Result<DerHeader> expect_der_tag(ByteView bytes, size_t pos, uint8_t tag);

// The position just past the element at `pos`.
Result<size_t> skip_der_element(ByteView bytes, size_t pos);

// ---- The PEM parser ----

struct PemBlock {
  std::string label;  // of the BEGIN line, e.g. "CERTIFICATE"
  Bytes data;         // decoded base64
};

// The completed blocks in the order of their END lines (possibly none). Messages:
// "PEM file is not valid UTF-8", "PEM END without BEGIN", "invalid base64 character
// '*'" (the form of the last).
Result<std::vector<PemBlock>> parse_pem(ByteView bytes);


// ---- Password sources ----

// Turns a password source ("pass:<pw>", "env:<VAR>", "file:<path>", "stdin") into the
// password. `option` ("--ks-pass" or "--key-pass") goes in front of every message.
// "stdin" reads one line through the process-wide buffered reader of standard
// input, so a second "stdin" source gets the second line.
Result<std::string> resolve_password(std::string_view source, std::string_view option);

// The text without every carriage return and line feed at its end.
std::string_view strip_line_ending(std::string_view text);

// "{option}: stdin: {error}".
std::string format_stdin_error(std::string_view option, std::string_view error);

// ---- Certificates and private keys ----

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

// ---- Where the key comes from (built from the command line) ----

struct KeySourceFiles {
  std::string key_path;
  std::string cert_path;
};

struct KeySourceKeystore {
  std::string path;
  std::optional<std::string> store_pass;  // password source text, as typed
  std::optional<std::string> alias;
  std::optional<std::string> key_pass;  // password source text, as typed
};

using KeySource = std::variant<KeySourceFiles, KeySourceKeystore>;

// ---- The signing key ----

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

// ---- PKCS#12 bags (read by the PKCS#12 reader, matched here) ----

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

// ---- Key loading ----

// Key, certificate and keystore files above this many bytes are refused.
inline constexpr size_t kMaxKeyFileLen = size_t{64} << 20;

// The whole file, read in a loop until its end, so that pipes and character devices
// work as well as plain files; its size is never consulted. Messages (no path in
// front): "larger than 64 MiB" once more than kMaxKeyFileLen bytes have arrived, else
// the system's error text.
Result<Bytes> read_key_file(const std::string& path);

// What the run hands the loader beside the source.
struct KeyLoadInputs {
  // The keystore file as the run read it (its bytes, or the error of reading it), so
  // that a keystore given through a pipe is read once; absent: the loader reads it.
  std::optional<Result<Bytes>> keystore_file;
  // The most threads that decrypt a PKCS#12 keystore at once, besides its MAC check.
  size_t decrypt_workers = 1;
};

// The keystore file read whole with read_key_file when `source` names a keystore and
// a store password source; absent otherwise, since without --ks-pass the loader reads
// nothing at all.
std::optional<Result<Bytes>> read_keystore_ahead(const KeySource& source);

// Files: PEM or DER key and certificate files. Keystore: passwords, then the file
// (`inputs.keystore_file` when present), its type by the first four bytes, its
// entries, then select_key_entry.
Result<KeyMaterial> load_key_material(const KeySource& source, const KeyLoadInputs& inputs = {});

// ---- The process-wide once-cells of key loading ----

// A value that goes from empty to set exactly once. Waiting blocks until it is set.
template <typename T>
class OnceCell {
 public:
  // Sets the value if the cell is empty; a value offered to a set cell is discarded.
  void set(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
  }
  // The value if set, else nullptr; never blocks. The value never changes once set.
  const T* get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_ ? &*value_ : nullptr;
  }
  const T& wait() const {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    return *value_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::optional<T> value_;
};

struct KeyCell {
  OnceCell<Result<KeyMaterial>> key;
  OnceCell<std::chrono::nanoseconds> load_time;
};

// Runs load_key_material once and sets both cells (key first, then the load time);
// afterwards both are set, also when loading failed.
void load_key_into_cell(KeyCell& cell, const KeySource& source, const KeyLoadInputs& inputs = {});

}  // namespace brelvantix
