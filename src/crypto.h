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

}  // namespace brelvantix
