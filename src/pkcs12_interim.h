// INTERIM: stand-ins for what the keys and zipdigest branches deliver; removed on merge.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto.h"
#include "result.h"

namespace brelvantix {

struct DerHeader {
  size_t content_start = 0;
  uint8_t tag = 0;
  size_t content_len = 0;
};

inline Result<DerHeader> read_der_header(ByteView bytes, size_t pos) {
  size_t n = bytes.size();
  if (pos >= n) return Error{"truncated or malformed DER"};
  uint8_t t = bytes[pos];
  if ((t & 0x1F) == 0x1F) return Error{"multi-byte DER tags are not supported"};
  if (pos + 1 >= n) return Error{"truncated or malformed DER"};
  uint8_t l = bytes[pos + 1];
  size_t len = l, start = pos + 2;
  if (l >= 0x80) {
    size_t k = l & 0x7F;
    if (k == 0 || k > 4) return Error{"unsupported DER length encoding"};
    if (k > n - pos - 2) return Error{"truncated or malformed DER"};
    len = 0;
    for (size_t i = 0; i < k; ++i) len = len << 8 | bytes[pos + 2 + i];
    start = pos + 2 + k;
  }
  if (len > n - start) return Error{"truncated or malformed DER"};
  return DerHeader{start, t, len};
}

struct IssuerAndSubject {
  ByteView issuer;
  ByteView subject;
};

inline Result<IssuerAndSubject> cert_issuer_and_subject(ByteView cert) {
  auto enter = [&](ByteView b, size_t pos, uint8_t tag) -> Result<DerHeader> {
    auto h = read_der_header(b, pos);
    if (!h.ok()) return h;
    if (h.value().tag != tag) return Error{"expected DER tag"};
    return h;
  };
  auto outer = enter(cert, 0, 0x30);
  if (!outer.ok()) return outer.error();
  ByteView c = cert.subspan(outer.value().content_start, outer.value().content_len);
  auto tbs = enter(c, 0, 0x30);
  if (!tbs.ok()) return tbs.error();
  ByteView t = c.subspan(tbs.value().content_start, tbs.value().content_len);
  size_t pos = 0;
  auto skip = [&]() -> Result<DerHeader> {
    auto h = read_der_header(t, pos);
    if (h.ok()) pos = h.value().content_start + h.value().content_len;
    return h;
  };
  auto first = read_der_header(t, 0);
  if (!first.ok()) return first.error();
  if (first.value().tag == 0xA0) (void)skip();
  if (auto h = skip(); !h.ok()) return h.error();
  if (auto h = skip(); !h.ok()) return h.error();
  size_t issuer_at = pos;
  auto issuer = skip();
  if (!issuer.ok()) return issuer.error();
  ByteView issuer_view = t.subspan(issuer_at, pos - issuer_at);
  if (auto h = skip(); !h.ok()) return h.error();
  size_t subject_at = pos;
  auto subject = skip();
  if (!subject.ok()) return subject.error();
  return IssuerAndSubject{issuer_view, t.subspan(subject_at, pos - subject_at)};
}

enum class KeyEntryKind : uint8_t { Plain = 0, Failed = 1, Protected = 2 };

struct KeyEntry {
  KeyEntryKind kind = KeyEntryKind::Protected;
  Bytes payload;
  std::string alias;
  Bytes protected_key;
  std::vector<Bytes> chain;
};

inline bool hmac_verify(const DigestAlgorithm& digest, ByteView key, ByteView data, ByteView expected) {
  const char* names[] = {"SHA1", "SHA256", "SHA384", "SHA512"};
  Bytes out(digest.output_len);
  size_t len = 0;
  CHECK(EVP_Q_mac(nullptr, "HMAC", nullptr, names[static_cast<int>(digest.id)], nullptr,
                  key.data(), key.size(), data.data(), data.size(), out.data(), out.size(),
                  &len) != nullptr);
  return expected.size() == out.size() && CRYPTO_memcmp(expected.data(), out.data(), out.size()) == 0;
}

inline void pbkdf2_hmac(const DigestAlgorithm& digest, ByteView password, ByteView salt,
                        uint32_t iterations, std::span<uint8_t> out) {
  CHECK(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                          static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations),
                          evp_md(digest), static_cast<int>(out.size()), out.data()) == 1);
}

class AesDecryptKey {
 public:
  explicit AesDecryptKey(ByteView key) : ctx_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_ecb()
                          : key.size() == 24 ? EVP_aes_192_ecb()
                                             : EVP_aes_256_ecb();
    CHECK(key.size() == 16 || key.size() == 24 || key.size() == 32);
    CHECK(EVP_DecryptInit_ex(ctx_, c, nullptr, key.data(), nullptr) == 1);
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~AesDecryptKey() { EVP_CIPHER_CTX_free(ctx_); }
  void decrypt_blocks(ByteView in, uint8_t* out) {
    int len = 0;
    CHECK(EVP_DecryptUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) == 1);
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

struct KeyBag {
  Bytes der;
  std::optional<std::string> friendly_name;
  std::optional<Bytes> local_key_id;
};

struct CertBag {
  Bytes der;
  std::optional<Bytes> local_key_id;
};

struct KeyBagResult {
  Bytes der;
  Result<Bytes> result;
};

std::string unicode_lower_case(std::string_view text);

}  // namespace brelvantix
