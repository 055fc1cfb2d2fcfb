// parse_jks_keystore and unprotect_jks_key. A mutated file almost never keeps its
// integrity digest, so each input is also tried with its last 20 bytes replaced by the
// digest it needs (for the fixtures' password); then every private-key entry found is
// unprotected.
#include <string_view>

#include "fuzz_util.h"
#include "jks.h"
#include "password.h"

using namespace brelvantix;

namespace {

constexpr std::string_view kPassword = "storepass";  // the fixtures' password

void parse_and_unprotect(ByteView file) {
  Result<std::vector<KeyEntry>> entries = parse_jks_keystore(file, kPassword);
  if (!entries.ok()) return;
  for (const KeyEntry& entry : entries.value()) {
    FUZZ_CHECK(entry.kind == KeyEntryKind::Protected);
    Result<Bytes> key = unprotect_jks_key(entry.protected_key, kPassword);
    if (key.ok()) FUZZ_CHECK(key.value().size() < entry.protected_key.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView file = fuzz::view(data, size);
  parse_and_unprotect(file);
  (void)unprotect_jks_key(file, kPassword);
  if (size < 20) return 0;
  Bytes fixed(file.begin(), file.end());
  DigestContext sha1(kSha1);
  sha1.update(password_to_utf16be(kPassword));
  static constexpr std::string_view kPhrase = "Mighty Aphrodite";
  sha1.update(kPhrase.data(), kPhrase.size());
  sha1.update(file.first(size - 20));
  sha1.finish(fixed.data() + size - 20);
  parse_and_unprotect(fixed);
  return 0;
}
