// The APK Signing Block and the v2/v3 signer blocks: their encodings, the signers
// (each signature verified against the certificate before it is used) and the block.
#pragma once

#include <cstdint>
#include <vector>

#include "bytes.h"
#include "key_material.h"
#include "result.h"
#include "zip.h"

namespace brelvantix {

inline constexpr uint32_t kV2BlockId = 0x7109871a;
inline constexpr uint32_t kV3BlockId = 0xf05368c0;
inline constexpr uint32_t kPaddingBlockId = 0x42726577;
inline constexpr uint32_t kStrippingProtectionId = 0xbeeff00d;
inline constexpr uint32_t kV3MinSdk = 24;
inline constexpr uint32_t kV3MaxSdk = 0x7fffffff;

// What both signers read; borrowed, never changed.
struct SignerInput {
  ByteView content_digest;
  const std::vector<Bytes>& cert_chain;  // DER, leaf first
  ByteView public_key;                   // the leaf's whole SubjectPublicKeyInfo
  uint32_t signature_algorithm_id = 0;
};

struct SigningBlockPair {
  uint32_t id = 0;
  Bytes value;
};

Bytes encode_length_prefixed(ByteView x);
Bytes encode_id_value(uint32_t id, ByteView x);
Bytes encode_three_prefixed(ByteView a, ByteView b, ByteView c);
Bytes encode_four_prefixed(ByteView a, ByteView b, ByteView c, ByteView d);
Bytes encode_signer_sequence(ByteView x);

// Each fails only with sign_and_verify's message.
Result<Bytes> build_v2_signer(const SignerInput& input, bool v3_also, const KeyMaterial& key);
Result<Bytes> build_v3_signer(const SignerInput& input, const KeyMaterial& key);

// The pair holding one signer: encode_signer_sequence(signer) under the scheme's id.
SigningBlockPair scheme_pair(uint32_t id, Bytes signer);

// The whole block, a multiple of 4096 bytes long.
Bytes build_signing_block(std::vector<SigningBlockPair> pairs);

// Signs `message` with the key and checks the signature against the certificate's
// public key before handing it back.
Result<Bytes> sign_and_verify(const KeyMaterial& key, ByteView message);

}  // namespace brelvantix
