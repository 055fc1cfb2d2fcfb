#include "main.h"

namespace brelvantix {

// Replaced by the real signer once the key layer's signatures are available.
Result<Bytes> sign_and_verify(const KeyMaterial&, ByteView) {
  return Error{"RSA signing failed"};
}

}  // namespace brelvantix
