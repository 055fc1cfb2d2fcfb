#include "signing_block.h"

#include <cstring>

namespace brelvantix {

namespace {

void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_bytes(Bytes& out, ByteView x) { out.insert(out.end(), x.begin(), x.end()); }

// Every element a signer holds (a digest, a chain, a signature, a key) is far below
// 4 GiB; a longer one would be a broken caller.
uint32_t len32(size_t n) {
  CHECK(n <= 0xffffffffu - 12);
  return static_cast<uint32_t>(n);
}

Bytes certificates_field(const std::vector<Bytes>& chain) {
  Bytes out;
  for (const Bytes& cert : chain) {
    put_u32(out, len32(cert.size()));
    put_bytes(out, cert);
  }
  return out;
}

}  // namespace

Bytes encode_length_prefixed(ByteView x) {
  Bytes out;
  out.reserve(4 + x.size());
  put_u32(out, len32(x.size()));
  put_bytes(out, x);
  return out;
}

Bytes encode_id_value(uint32_t id, ByteView x) {
  Bytes out;
  out.reserve(12 + x.size());
  put_u32(out, len32(x.size()) + 8);
  put_u32(out, id);
  put_u32(out, len32(x.size()));
  put_bytes(out, x);
  return out;
}

Bytes encode_three_prefixed(ByteView a, ByteView b, ByteView c) {
  Bytes out;
  out.reserve(12 + a.size() + b.size() + c.size());
  for (ByteView x : {a, b, c}) {
    put_u32(out, len32(x.size()));
    put_bytes(out, x);
  }
  return out;
}

Bytes encode_four_prefixed(ByteView a, ByteView b, ByteView c, ByteView d) {
  Bytes out;
  out.reserve(16 + a.size() + b.size() + c.size() + d.size());
  for (ByteView x : {a, b, c, d}) {
    put_u32(out, len32(x.size()));
    put_bytes(out, x);
  }
  return out;
}

Bytes encode_signer_sequence(ByteView x) {
  Bytes out;
  out.reserve(8 + x.size());
  put_u32(out, len32(x.size()) + 4);
  put_u32(out, len32(x.size()));
  put_bytes(out, x);
  return out;
}

Result<Bytes> build_v2_signer(const SignerInput& input, bool v3_also, const KeyMaterial& key) {
  Bytes digests = encode_id_value(input.signature_algorithm_id, input.content_digest);
  Bytes certificates = certificates_field(input.cert_chain);
  Bytes attributes;
  if (v3_also) {
    // Tells a v2 verifier that a v3 signature exists, so stripping it is detected.
    put_u32(attributes, 8);
    put_u32(attributes, kStrippingProtectionId);
    put_u32(attributes, 3);
  }
  Bytes signed_data = encode_four_prefixed(digests, certificates, attributes, {});
  Result<Bytes> signature = sign_and_verify(key, signed_data);
  if (!signature.ok()) return signature.error();
  Bytes signatures = encode_id_value(input.signature_algorithm_id, signature.value());
  return encode_three_prefixed(signed_data, signatures, input.public_key);
}

Result<Bytes> build_v3_signer(const SignerInput& input, const KeyMaterial& key) {
  Bytes digests = encode_id_value(input.signature_algorithm_id, input.content_digest);
  Bytes certificates = certificates_field(input.cert_chain);
  Bytes signed_data = encode_length_prefixed(digests);
  put_bytes(signed_data, encode_length_prefixed(certificates));
  put_u32(signed_data, kV3MinSdk);
  put_u32(signed_data, kV3MaxSdk);
  put_u32(signed_data, 0);  // no additional attributes
  Result<Bytes> signature = sign_and_verify(key, signed_data);
  if (!signature.ok()) return signature.error();
  Bytes signatures = encode_id_value(input.signature_algorithm_id, signature.value());
  Bytes out = encode_length_prefixed(signed_data);
  put_u32(out, kV3MinSdk);
  put_u32(out, kV3MaxSdk);
  put_bytes(out, encode_length_prefixed(signatures));
  put_bytes(out, encode_length_prefixed(input.public_key));
  return out;
}

SigningBlockPair scheme_pair(uint32_t id, Bytes signer) {
  return SigningBlockPair{id, encode_signer_sequence(signer)};
}

Bytes build_signing_block(std::vector<SigningBlockPair> pairs) {
  uint64_t total = 32;
  for (const SigningBlockPair& pair : pairs) total += 12 + pair.value.size();
  uint64_t pad = padding_to_block_alignment(total);
  // The padding pair needs at least its own length and id.
  if (pad != 0 && pad < 12) pad += kSigningBlockAlignment;
  uint64_t t = total + pad;
  Bytes block;
  block.reserve(t);
  put_u64(block, t - 8);
  for (const SigningBlockPair& pair : pairs) {
    put_u64(block, 4 + pair.value.size());
    put_u32(block, pair.id);
    put_bytes(block, pair.value);
  }
  if (pad > 0) {
    put_u64(block, pad - 8);
    put_u32(block, kPaddingBlockId);
    block.resize(block.size() + (pad - 12), 0);
  }
  put_u64(block, t - 8);
  block.insert(block.end(), kSigningBlockMagic.begin(), kSigningBlockMagic.end());
  CHECK(block.size() == t);
  return block;
}

Result<Bytes> sign_and_verify(const KeyMaterial& key, ByteView message) {
  // The certificate's key is read first, so a certificate that cannot be used fails
  // before anything is signed.
  Result<ByteView> public_key = spki_public_key(key.spki);
  if (!public_key.ok()) return public_key.error();
  const bool ecdsa = key.key.kind() == KeyKind::Ecdsa;
  Result<Bytes> signature = sign(key.key, message);
  if (!signature.ok()) return Error{ecdsa ? "ECDSA signing failed" : "RSA signing failed"};
  if (!ecdsa) CHECK(signature.value().size() * 8 == key.key.bits());
  // A private key that does not belong to the certificate would yield an APK no
  // verifier accepts; catch it here.
  if (!verify_signature(signature_algorithm(key.key), public_key.value(), message,
                        signature.value())) {
    return Error{ecdsa ? "generated ECDSA signature does not verify with the certificate's "
                         "public key (key/cert mismatch?)"
                       : "generated RSA signature does not verify with the certificate's "
                         "public key (key/cert mismatch?)"};
  }
  return signature;
}

}  // namespace brelvantix
