#include "crypto.h"

#include <openssl/evp.h>

namespace brelvantix {

const EVP_MD* evp_md(const DigestAlgorithm& algorithm) {
  switch (algorithm.id) {
    case DigestId::Sha1:
      return EVP_sha1();
    case DigestId::Sha256:
      return EVP_sha256();
    case DigestId::Sha384:
      return EVP_sha384();
    case DigestId::Sha512:
      return EVP_sha512();
  }
  CHECK(false);
  return nullptr;
}

DigestContext::DigestContext(const DigestAlgorithm& algorithm)
    : algorithm_(algorithm), ctx_(EVP_MD_CTX_new()) {
  CHECK(ctx_ != nullptr);
  CHECK(EVP_DigestInit_ex(ctx_, evp_md(algorithm), nullptr) == 1);
}

DigestContext::DigestContext(DigestContext&& other) noexcept
    : algorithm_(other.algorithm_), ctx_(std::exchange(other.ctx_, nullptr)) {}

DigestContext& DigestContext::operator=(DigestContext&& other) noexcept {
  std::swap(algorithm_, other.algorithm_);
  std::swap(ctx_, other.ctx_);
  return *this;
}

DigestContext::~DigestContext() { EVP_MD_CTX_free(ctx_); }

void DigestContext::update(ByteView data) { update(data.data(), data.size()); }

void DigestContext::update(const void* data, size_t len) {
  CHECK(ctx_ != nullptr);
  if (len != 0) CHECK(EVP_DigestUpdate(ctx_, data, len) == 1);
}

void DigestContext::finish(uint8_t* out) {
  CHECK(ctx_ != nullptr);
  unsigned int len = 0;
  CHECK(EVP_DigestFinal_ex(ctx_, out, &len) == 1);
  CHECK(len == algorithm_.output_len);
}

Bytes DigestContext::finish() {
  Bytes out(algorithm_.output_len);
  finish(out.data());
  return out;
}

Bytes digest(const DigestAlgorithm& algorithm, ByteView data) {
  DigestContext ctx(algorithm);
  ctx.update(data);
  return ctx.finish();
}

}  // namespace brelvantix
