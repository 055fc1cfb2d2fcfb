// A thin layer over libcrypto: exactly the facilities the tool needs, with the
// acceptance rules it promises its users. libcrypto's own refusal reasons never
// leave this layer; its error queue is cleared after every refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "result.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;
typedef struct evp_pkey_st EVP_PKEY;

namespace brelvantix {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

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

// A private signing key the tool accepts: RSA (PKCS#1 v1.5, SHA-256 or SHA-512) or
// ECDSA P-256 with SHA-256 and DER signatures. Copies share the same key; signing is
// safe from several threads at once.
class SigningKey {
 public:
  SigningKey() = default;
  SigningKey(std::shared_ptr<EVP_PKEY> pkey, KeyKind kind, bool sha512, unsigned bits)
      : pkey_(std::move(pkey)), kind_(kind), sha512_(sha512), bits_(bits) {}

  KeyKind kind() const { return kind_; }
  bool sha512() const { return sha512_; }
  unsigned bits() const { return bits_; }  // RSA modulus length rounded up to whole bytes
  EVP_PKEY* pkey() const { return pkey_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
  KeyKind kind_ = KeyKind::Rsa;
  bool sha512_ = false;
  unsigned bits_ = 0;
};

}  // namespace brelvantix
