#include "main.h"

namespace brelvantix {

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
