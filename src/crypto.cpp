#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "der.h"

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

// ---- Ownership of libcrypto objects ----

namespace {

template <auto Free>
struct Deleter {
  void operator()(auto* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;

std::shared_ptr<EVP_PKEY> share_pkey(EVP_PKEY* pkey) {
  return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

// Every refusal leaves libcrypto's per-thread error queue empty, so that no stale
// reason can surface later; the reason itself is dropped.
Error refuse(const char* what) {
  ERR_clear_error();
  return Error{what};
}

// An element with a short-form length, put together at compile time from its content.
template <size_t... N>
constexpr auto der_element(uint8_t tag, const std::array<uint8_t, N>&... parts) {
  constexpr size_t kLen = (N + ... + 0);
  static_assert(kLen < 0x80);
  std::array<uint8_t, 2 + kLen> out{tag, static_cast<uint8_t>(kLen)};
  auto at = out.begin() + 2;
  ((at = std::copy(parts.begin(), parts.end(), at)), ...);
  return out;
}

constexpr uint8_t kRsaEncryptionAlgorithm[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                               0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
constexpr auto kPrime256v1Element = der_element(0x06, kPrime256v1Oid);
constexpr auto kEcP256Algorithm =
    der_element(0x30, der_element(0x06, kIdEcPublicKeyOid), kPrime256v1Element);
constexpr uint8_t kVersion0[] = {0x02, 0x01, 0x00};
constexpr uint8_t kVersion1[] = {0x02, 0x01, 0x01};

// The content of the single element that fills `der` exactly, with the given tag.
std::optional<ByteView> whole_element(ByteView der, uint8_t tag) {
  DerCursor c(der);
  auto element = c.next(tag);
  if (!element.ok() || !c.at_end()) return std::nullopt;
  return element.value().content;
}

// A positive DER INTEGER in minimal form.
BnPtr positive_integer(ByteView content) {
  if (content.empty() || (content[0] & 0x80) != 0) return nullptr;
  if (content.size() > 1 && content[0] == 0 && (content[1] & 0x80) == 0) return nullptr;
  return BnPtr(BN_bin2bn(content.data(), static_cast<int>(content.size()), nullptr));
}

BnPtr pkey_bn(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return nullptr;
  return BnPtr(bn);
}

constexpr unsigned kRsaMinBits = 2048;
constexpr unsigned kRsaMaxBits = 8192;
constexpr uint64_t kRsaMaxExponent = (uint64_t{1} << 33) - 1;

bool exponent_in_range(const BIGNUM* e, uint64_t min) {
  if (BN_num_bits(e) > 33 || !BN_is_odd(e)) return false;
  BnPtr low(BN_new());
  BnPtr high(BN_new());
  CHECK(low && high);
  CHECK(BN_set_word(low.get(), min) == 1 && BN_set_word(high.get(), kRsaMaxExponent) == 1);
  return BN_cmp(e, low.get()) >= 0 && BN_cmp(e, high.get()) <= 0;
}

// (a * b) mod m == 1
bool product_is_one(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx) {
  BnPtr r(BN_new());
  CHECK(r != nullptr);
  if (BN_mod_mul(r.get(), a, b, m, ctx) != 1) return false;
  return BN_is_one(r.get());
}

// The size rules and the consistency of the private components of a decoded key.
Result<SigningKey> checked_rsa_key(EVP_PKEY* raw) {
  std::shared_ptr<EVP_PKEY> pkey = share_pkey(raw);
  BnPtr n = pkey_bn(raw, OSSL_PKEY_PARAM_RSA_N), e = pkey_bn(raw, OSSL_PKEY_PARAM_RSA_E),
        d = pkey_bn(raw, OSSL_PKEY_PARAM_RSA_D), p = pkey_bn(raw, OSSL_PKEY_PARAM_RSA_FACTOR1),
        q = pkey_bn(raw, OSSL_PKEY_PARAM_RSA_FACTOR2),
        dp = pkey_bn(raw, OSSL_PKEY_PARAM_RSA_EXPONENT1),
        dq = pkey_bn(raw, OSSL_PKEY_PARAM_RSA_EXPONENT2),
        qinv = pkey_bn(raw, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  if (!n || !e || !d || !p || !q || !dp || !dq || !qinv) return refuse("incomplete RSA key");
  if (BnPtr third = pkey_bn(raw, OSSL_PKEY_PARAM_RSA_FACTOR3)) return refuse("multi-prime RSA key");
  const unsigned bits = (static_cast<unsigned>(BN_num_bits(n.get())) + 7) / 8 * 8;
  if (bits < kRsaMinBits || bits > kRsaMaxBits) return refuse("RSA modulus size");
  const unsigned half = bits / 2;
  if (half % 512 != 0 || static_cast<unsigned>(BN_num_bits(p.get())) != half ||
      static_cast<unsigned>(BN_num_bits(q.get())) != half) {
    return refuse("RSA prime sizes");
  }
  if (!exponent_in_range(e.get(), 65537)) return refuse("RSA public exponent");

  BnCtxPtr ctx(BN_CTX_new());
  BnPtr t(BN_new()), p1(BN_dup(p.get())), q1(BN_dup(q.get()));
  CHECK(ctx && t && p1 && q1);
  CHECK(BN_sub_word(p1.get(), 1) == 1 && BN_sub_word(q1.get(), 1) == 1);
  bool consistent =
      BN_cmp(p.get(), q.get()) != 0 && BN_mul(t.get(), p.get(), q.get(), ctx.get()) == 1 &&
      BN_cmp(t.get(), n.get()) == 0 && !BN_is_zero(d.get()) && BN_cmp(d.get(), n.get()) < 0 &&
      // d mod (p-1) and d mod (q-1) are the CRT exponents...
      BN_mod(t.get(), d.get(), p1.get(), ctx.get()) == 1 && BN_cmp(t.get(), dp.get()) == 0 &&
      BN_mod(t.get(), d.get(), q1.get(), ctx.get()) == 1 && BN_cmp(t.get(), dq.get()) == 0 &&
      // ...which invert e modulo p-1 and q-1,
      product_is_one(e.get(), dp.get(), p1.get(), ctx.get()) &&
      product_is_one(e.get(), dq.get(), q1.get(), ctx.get()) &&
      // and qInv inverts q modulo p.
      !BN_is_zero(qinv.get()) && BN_cmp(qinv.get(), p.get()) < 0 &&
      product_is_one(qinv.get(), q.get(), p.get(), ctx.get());
  if (!consistent) return refuse("inconsistent RSA key");
  ERR_clear_error();
  return SigningKey(std::move(pkey), KeyKind::Rsa, false, bits);
}

EVP_PKEY* decode_private_key(ByteView der, const char* structure, const char* type) {
  EVP_PKEY* pkey = nullptr;
  DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, type, EVP_PKEY_KEYPAIR,
                                                   nullptr, nullptr));
  if (!dctx) return nullptr;
  const unsigned char* data = der.data();
  size_t len = der.size();
  if (OSSL_DECODER_from_data(dctx.get(), &data, &len) != 1 || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pkey;
}

// Public keys are built from their numbers, so nothing but the bytes we checked reach libcrypto.
std::shared_ptr<EVP_PKEY> pkey_from_params(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) != 1) return nullptr;
  return share_pkey(pkey);
}

constexpr size_t kP256ScalarLen = 32;
constexpr size_t kP256PointLen = 65;

std::shared_ptr<EVP_PKEY> p256_pkey(ByteView public_point, const BIGNUM* scalar) {
  if (public_point.size() != kP256PointLen || public_point[0] != 0x04) return nullptr;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  CHECK(bld != nullptr);
  static const char kGroup[] = "prime256v1";
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, public_point.data(),
                                       public_point.size()) != 1) {
    return nullptr;
  }
  if (scalar != nullptr &&
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1) {
    return nullptr;
  }
  return pkey_from_params("EC", bld.get(),
                          scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

}  // namespace

// ---- Key pairs ----

Result<SigningKey> rsa_key_from_pkcs1(ByteView der) {
  auto content = whole_element(der, 0x30);
  if (!content) return refuse("not an RSAPrivateKey");
  // Version 0 (two primes), then exactly the eight numbers n, e, d, p, q, dP, dQ, qInv.
  DerCursor c(*content);
  auto version = c.next(0x02);
  if (!version.ok() || !equal_bytes(version.value().encoded, kVersion0)) {
    return refuse("not a two-prime RSAPrivateKey");
  }
  for (int i = 0; i < 8; ++i) {
    if (!c.next(0x02).ok()) return refuse("not an RSAPrivateKey");
  }
  if (!c.at_end()) return refuse("trailing data in RSAPrivateKey");
  EVP_PKEY* pkey = decode_private_key(der, "type-specific", "RSA");
  if (pkey == nullptr) return refuse("undecodable RSAPrivateKey");
  return checked_rsa_key(pkey);
}

// The privateKey OCTET STRING's content of a version-0 PrivateKeyInfo whose
// AlgorithmIdentifier element is exactly `algorithm`.
Result<ByteView> pkcs8_private_key(ByteView der, ByteView algorithm_element,
                                   const char* wrong_algorithm) {
  auto content = whole_element(der, 0x30);
  if (!content) return refuse("not a PrivateKeyInfo");
  DerCursor c(*content);
  auto version = c.next(0x02);
  auto algorithm = c.next(0x30);
  if (!version.ok() || !equal_bytes(version.value().encoded, kVersion0) || !algorithm.ok() ||
      !equal_bytes(algorithm.value().encoded, algorithm_element)) {
    return refuse(wrong_algorithm);
  }
  auto key = c.next(0x04);
  if (!key.ok()) return refuse("no private key");
  if (c.peek_tag() == uint8_t{0xa0}) (void)c.next(0xa0);  // attributes are of no interest
  if (!c.at_end()) return refuse("trailing data in PrivateKeyInfo");
  return key.value().content;
}

Result<SigningKey> rsa_key_from_pkcs8(ByteView der) {
  Result<ByteView> key = pkcs8_private_key(der, kRsaEncryptionAlgorithm,
                                           "not a version-0 rsaEncryption PrivateKeyInfo");
  if (!key.ok()) return key.error();
  return rsa_key_from_pkcs1(key.value());
}

Result<SigningKey> ecdsa_p256_key_from_scalar(ByteView scalar, ByteView public_point) {
  if (scalar.size() != kP256ScalarLen) return refuse("P-256 scalar length");
  BnPtr priv(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  CHECK(priv != nullptr);
  std::shared_ptr<EVP_PKEY> pkey = p256_pkey(public_point, priv.get());
  if (!pkey) return refuse("not a P-256 key");
  // Range of the scalar, the point on the curve, and the point being scalar times G.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  CHECK(ctx != nullptr);
  if (EVP_PKEY_check(ctx.get()) != 1) return refuse("inconsistent P-256 key");
  ERR_clear_error();
  return SigningKey(std::move(pkey), KeyKind::Ecdsa, false, 256);
}

Result<SigningKey> ecdsa_p256_key_from_pkcs8(ByteView der) {
  Result<ByteView> key =
      pkcs8_private_key(der, kEcP256Algorithm, "not a version-0 P-256 PrivateKeyInfo");
  if (!key.ok()) return key.error();

  auto ec_content = whole_element(key.value(), 0x30);
  if (!ec_content) return refuse("not an ECPrivateKey");
  DerCursor e(*ec_content);
  auto ec_version = e.next(0x02);
  auto scalar = e.next(0x04);
  if (!ec_version.ok() || !equal_bytes(ec_version.value().encoded, kVersion1) || !scalar.ok()) {
    return refuse("not a version-1 ECPrivateKey");
  }
  if (e.peek_tag() == uint8_t{0xa0}) {
    auto parameters = e.next(0xa0);
    if (!parameters.ok() || !equal_bytes(parameters.value().content, kPrime256v1Element)) {
      return refuse("not P-256");
    }
  }
  // The public key is optional in SEC1, but we only take keys that carry it.
  auto public_key = e.next(0xa1);
  if (!public_key.ok()) return refuse("ECPrivateKey without public key");
  auto bit_string = whole_element(public_key.value().content, 0x03);
  if (!bit_string || bit_string->empty() || (*bit_string)[0] != 0 || !e.at_end()) {
    return refuse("malformed ECPrivateKey public key");
  }
  return ecdsa_p256_key_from_scalar(scalar.value().content, bit_string->subspan(1));
}

// ---- Signatures ----

SignatureAlgorithm signature_algorithm(const SigningKey& key) {
  if (key.kind() == KeyKind::Ecdsa) return SignatureAlgorithm::EcdsaP256Sha256;
  return key.sha512() ? SignatureAlgorithm::RsaPkcs1Sha512 : SignatureAlgorithm::RsaPkcs1Sha256;
}

namespace {
const EVP_MD* signature_md(SignatureAlgorithm algorithm) {
  return algorithm == SignatureAlgorithm::RsaPkcs1Sha512 ? EVP_sha512() : EVP_sha256();
}
}  // namespace

Result<Bytes> sign(const SigningKey& key, ByteView message) {
  CHECK(key.pkey() != nullptr);
  const bool rsa = key.kind() == KeyKind::Rsa;
  const char* failure = rsa ? "RSA signing failed" : "ECDSA signing failed";
  MdCtxPtr ctx(EVP_MD_CTX_new());
  CHECK(ctx != nullptr);
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx.get(), &pctx, signature_md(signature_algorithm(key)), nullptr,
                         key.pkey()) != 1) {
    return refuse(failure);
  }
  if (rsa && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return refuse(failure);
  size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
    return refuse(failure);
  }
  Bytes signature(len);
  if (EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1) {
    return refuse(failure);
  }
  signature.resize(len);
  if (rsa) {
    // Always the modulus length, leading zero bytes included.
    const size_t modulus_len = key.bits() / 8;
    if (signature.size() > modulus_len) return refuse(failure);
    signature.insert(signature.begin(), modulus_len - signature.size(), 0);
  }
  return signature;
}

namespace {

std::shared_ptr<EVP_PKEY> rsa_public_key(ByteView der) {
  auto content = whole_element(der, 0x30);
  if (!content) return nullptr;
  DerCursor c(*content);
  auto n_element = c.next(0x02);
  auto e_element = c.next(0x02);
  if (!n_element.ok() || !e_element.ok() || !c.at_end()) return nullptr;
  BnPtr n = positive_integer(n_element.value().content);
  BnPtr e = positive_integer(e_element.value().content);
  if (!n || !e || !BN_is_odd(n.get())) return nullptr;
  const unsigned exact_bits = static_cast<unsigned>(BN_num_bits(n.get()));
  if ((exact_bits + 7) / 8 * 8 < kRsaMinBits || exact_bits > kRsaMaxBits) return nullptr;
  if (!exponent_in_range(e.get(), 3)) return nullptr;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  CHECK(bld != nullptr);
  if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  return pkey_from_params("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
}

}  // namespace

bool verify_signature(SignatureAlgorithm algorithm, ByteView public_key, ByteView message,
                      ByteView signature) {
  const bool rsa = algorithm != SignatureAlgorithm::EcdsaP256Sha256;
  std::shared_ptr<EVP_PKEY> pkey =
      rsa ? rsa_public_key(public_key) : p256_pkey(public_key, nullptr);
  if (!pkey) {
    ERR_clear_error();
    return false;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  CHECK(ctx != nullptr);
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok =
      EVP_DigestVerifyInit(ctx.get(), &pctx, signature_md(algorithm), nullptr, pkey.get()) == 1 &&
      (!rsa || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1) &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                       message.size()) == 1;
  ERR_clear_error();
  return ok;
}

// ---- HMAC, PBKDF2, AES ----

Bytes hmac(const DigestAlgorithm& algorithm, ByteView key, ByteView message) {
  static const uint8_t kEmpty = 0;
  Bytes out(algorithm.output_len);
  unsigned int len = 0;
  CHECK(HMAC(evp_md(algorithm), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
             message.empty() ? &kEmpty : message.data(), message.size(), out.data(),
             &len) != nullptr);
  CHECK(len == algorithm.output_len);
  return out;
}

bool hmac_verify(const DigestAlgorithm& algorithm, ByteView key, ByteView message,
                 ByteView expected) {
  Bytes actual = hmac(algorithm, key, message);
  return expected.size() == actual.size() &&
         CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) == 0;
}

void pbkdf2_hmac(const DigestAlgorithm& algorithm, ByteView password, ByteView salt,
                 uint32_t iterations, std::span<uint8_t> out) {
  CHECK(iterations >= 1);
  if (out.empty()) return;
  static uint8_t empty = 0;
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr));
  CHECK(kdf != nullptr);
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
  CHECK(ctx != nullptr);
  uint64_t iter = iterations;
  int pkcs5 = 1;  // no SP 800-132 minimums: keystores use short salts and any counts
  const char* md_name = EVP_MD_get0_name(evp_md(algorithm));
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_PASSWORD,
          password.empty() ? &empty : const_cast<uint8_t*>(password.data()), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        salt.empty() ? &empty : const_cast<uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(md_name), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  CHECK(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1);
}

AesDecryptKey::AesDecryptKey(ByteView key) : ctx_(EVP_CIPHER_CTX_new()) {
  CHECK(ctx_ != nullptr);
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                             : key.size() == 32 ? EVP_aes_256_ecb()
                                                : nullptr;
  CHECK(cipher != nullptr);
  CHECK(EVP_DecryptInit_ex(ctx_, cipher, nullptr, key.data(), nullptr) == 1);
  CHECK(EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1);
}

AesDecryptKey::AesDecryptKey(AesDecryptKey&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)) {}

AesDecryptKey& AesDecryptKey::operator=(AesDecryptKey&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

AesDecryptKey::~AesDecryptKey() { EVP_CIPHER_CTX_free(ctx_); }

void AesDecryptKey::decrypt_block(const uint8_t* in, uint8_t* out) {
  decrypt_blocks(ByteView(in, kAesBlockLen), out);
}

void AesDecryptKey::decrypt_blocks(ByteView in, uint8_t* out) {
  CHECK(ctx_ != nullptr);
  CHECK(in.size() % kAesBlockLen == 0);
  if (in.empty()) return;
  int len = 0;
  CHECK(EVP_DecryptUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) == 1);
  CHECK(static_cast<size_t>(len) == in.size());
}

void cleanse(std::span<uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace brelvantix
