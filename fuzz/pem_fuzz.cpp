// parse_pem on arbitrary bytes, and the UTF-8 test it relies on.
#include "der.h"
#include "fuzz_util.h"
#include "key_material.h"
#include "keystore.h"
#include "password.h"
#include "pem.h"
#include "utf8.h"

using namespace brelvantix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView bytes = fuzz::view(data, size);
  Result<std::vector<PemBlock>> blocks = parse_pem(bytes);
  if (blocks.ok()) {
    // Base64 never grows: every decoded block is shorter than the file.
    for (const PemBlock& block : blocks.value()) FUZZ_CHECK(block.data.size() < size);
    FUZZ_CHECK(is_valid_utf8(bytes));
  }
  return 0;
}
