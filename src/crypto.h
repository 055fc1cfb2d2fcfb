// A thin layer over libcrypto: exactly the facilities the tool needs, with the
// acceptance rules it promises its users. libcrypto's own refusal reasons never
// leave this layer; its error queue is cleared after every refusal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "bytes.h"
#include "result.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace brelvantix {

enum class DigestId : uint8_t { Sha1, Sha256, Sha384, Sha512 };

// A digest descriptor: which hash, its output length and its block length.
struct DigestAlgorithm {
  DigestId id;
  size_t output_len;
  size_t block_len;

  bool operator==(const DigestAlgorithm& other) const { return id == other.id; }
};

inline constexpr DigestAlgorithm kSha1{DigestId::Sha1, 20, 64};
inline constexpr DigestAlgorithm kSha256{DigestId::Sha256, 32, 64};
inline constexpr DigestAlgorithm kSha384{DigestId::Sha384, 48, 128};
inline constexpr DigestAlgorithm kSha512{DigestId::Sha512, 64, 128};
inline constexpr size_t kMaxDigestLen = 64;

// libcrypto's descriptor for the algorithm.
const EVP_MD* evp_md(const DigestAlgorithm& algorithm);

// An incremental digest. Never fails: a libcrypto failure here is a broken invariant.
class DigestContext {
 public:
  explicit DigestContext(const DigestAlgorithm& algorithm);
  DigestContext(DigestContext&&) noexcept;
  DigestContext& operator=(DigestContext&&) noexcept;
  ~DigestContext();

  void update(ByteView data);
  void update(const void* data, size_t len);
  // Writes output_len bytes to out; the context is used up afterwards.
  void finish(uint8_t* out);
  Bytes finish();
  const DigestAlgorithm& algorithm() const { return algorithm_; }

 private:
  DigestAlgorithm algorithm_;
  EVP_MD_CTX* ctx_;
};

// One-shot digest of data.
Bytes digest(const DigestAlgorithm& algorithm, ByteView data);

enum class KeyKind : uint8_t { Rsa = 0, Ecdsa = 1 };

// The object identifiers (content bytes) of an EC key on P-256: id-ecPublicKey and
// prime256v1.
inline constexpr std::array<uint8_t, 7> kIdEcPublicKeyOid = {0x2a, 0x86, 0x48, 0xce,
                                                             0x3d, 0x02, 0x01};
inline constexpr std::array<uint8_t, 8> kPrime256v1Oid = {0x2a, 0x86, 0x48, 0xce,
                                                          0x3d, 0x03, 0x01, 0x07};

// A private signing key the tool accepts: RSA (PKCS#1 v1.5, SHA-256 or SHA-512) or
// ECDSA P-256 with SHA-256 and DER signatures. Copies share the same key; signing is
// safe from several threads at once.
class SigningKey {
 public:
  SigningKey() = default;
  SigningKey(std::shared_ptr<EVP_PKEY> pkey, KeyKind kind, bool sha512, unsigned bits)
      : pkey_(std::move(pkey)), kind_(kind), sha512_(sha512), bits_(bits) {}

  KeyKind kind() const { return kind_; }
  // The same key pair with the SHA-512 flag set as given (RSA only).
  SigningKey with_sha512(bool sha512) const { return SigningKey(pkey_, kind_, sha512, bits_); }
  bool sha512() const { return sha512_; }
  unsigned bits() const { return bits_; }  // RSA modulus length rounded up to whole bytes
  EVP_PKEY* pkey() const { return pkey_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
  KeyKind kind_ = KeyKind::Rsa;
  bool sha512_ = false;
  unsigned bits_ = 0;
};

// ---- Key pairs ----
//
// Each constructor gives a key pair or a refusal whose text is only a hint for
// developers: callers replace it with their own message. The accepted inputs:
// - RSA: a modulus whose bit length rounded up to whole bytes is 2048 to 8192 bits,
//   two primes each exactly half that length, that half a multiple of 512 bits,
//   a public exponent of at least 65537, and components consistent with each other.
//   The SHA-512 flag is left clear; bits() is the rounded modulus length.
// - ECDSA P-256: SHA-256 with ASN.1 DER signatures.

// A PKCS#8 PrivateKeyInfo of version 0 holding an rsaEncryption key (NULL parameters).
Result<SigningKey> rsa_key_from_pkcs8(ByteView der);
// A PKCS#1 RSAPrivateKey (two primes).
Result<SigningKey> rsa_key_from_pkcs1(ByteView der);
// A PKCS#8 PrivateKeyInfo of version 0, id-ecPublicKey on prime256v1, whose SEC1
// ECPrivateKey (version 1, 32-byte key) carries the public key matching the scalar.
Result<SigningKey> ecdsa_p256_key_from_pkcs8(ByteView der);
// A 32-byte big-endian scalar and its public key as an uncompressed point (65 bytes);
// refused when the point is not the scalar's public key or the scalar is out of range.
Result<SigningKey> ecdsa_p256_key_from_scalar(ByteView scalar, ByteView public_point);

// ---- Signatures ----

// RSA: PKCS#1 v1.5 with SHA-256 (SHA-512 with the flag set), exactly modulus-length
// bytes. ECDSA P-256: SHA-256, ASN.1 DER (at most 72 bytes), fresh random nonces.
// Safe to call from several threads with the same key.
Result<Bytes> sign(const SigningKey& key, ByteView message);

enum class SignatureAlgorithm : uint8_t { RsaPkcs1Sha256, RsaPkcs1Sha512, EcdsaP256Sha256 };

// The algorithm a key signs with.
SignatureAlgorithm signature_algorithm(const SigningKey& key);

// Verifies `signature` over `message` with a raw public key: for RSA a DER
// RSAPublicKey (nothing after it) with a modulus of 2048 (rounded up to whole
// bytes) to 8192 bits; for ECDSA an uncompressed P-256 point (0x04 || X || Y) on
// the curve and a DER signature. Anything unreadable counts as rejected.
bool verify_signature(SignatureAlgorithm algorithm, ByteView public_key, ByteView message,
                      ByteView signature);

// ---- HMAC, PBKDF2, AES, wiping ----

Bytes hmac(const DigestAlgorithm& algorithm, ByteView key, ByteView message);

// True when the HMAC of `message` equals `expected` (compared in constant time;
// a tag of another length is simply not equal).
bool hmac_verify(const DigestAlgorithm& algorithm, ByteView key, ByteView message,
                 ByteView expected);

// PBKDF2 (RFC 8018) with HMAC over `algorithm`, filling `out` (any length, including 0).
// iterations must be at least 1.
void pbkdf2_hmac(const DigestAlgorithm& algorithm, ByteView password, ByteView salt,
                 uint32_t iterations, std::span<uint8_t> out);

inline constexpr size_t kAesBlockLen = 16;

// An AES-128/192/256 decryption key (by the key's length: 16, 24 or 32 bytes) for
// single blocks; chaining modes are the caller's. Not for use by several threads at once.
class AesDecryptKey {
 public:
  // CHECKs that the key is 16, 24 or 32 bytes long.
  explicit AesDecryptKey(ByteView key);
  AesDecryptKey(AesDecryptKey&& other) noexcept;
  AesDecryptKey& operator=(AesDecryptKey&& other) noexcept;
  AesDecryptKey(const AesDecryptKey&) = delete;
  AesDecryptKey& operator=(const AesDecryptKey&) = delete;
  ~AesDecryptKey();

  // Decrypts one 16-byte block; `in` and `out` may be the same buffer.
  void decrypt_block(const uint8_t* in, uint8_t* out);
  // Decrypts in.size() / 16 independent blocks (ECB) into out; in.size() must be a
  // multiple of 16; in and out may be the same buffer.
  void decrypt_blocks(ByteView in, uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// Overwrites the bytes with zeros in a way the compiler may not leave out as a dead
// store: for keys and plaintexts that are no longer needed.
void cleanse(std::span<uint8_t> bytes);

}  // namespace brelvantix
