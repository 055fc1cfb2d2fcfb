// read_pkcs12_keystore with fixed passwords, with and without an alias.
#include <optional>
#include <string>

#include "fuzz_util.h"
#include "pkcs12.h"

using namespace brelvantix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kPassword = "android";  // the fixtures' password
  ByteView file = fuzz::view(data, size);
  std::optional<std::string> alias;
  if (size > 0 && (data[size - 1] & 1)) alias = "key";
  Result<std::vector<KeyEntry>> entries = read_pkcs12_keystore(file, kPassword, kPassword, alias);
  if (entries.ok()) {
    for (const KeyEntry& entry : entries.value()) {
      FUZZ_CHECK(entry.kind == KeyEntryKind::Plain || entry.kind == KeyEntryKind::Failed ||
                 entry.kind == KeyEntryKind::Protected);
      if (entry.kind == KeyEntryKind::Protected)
        (void)decrypt_key_bag(entry.protected_key, kPassword);
    }
  }
  return 0;
}
