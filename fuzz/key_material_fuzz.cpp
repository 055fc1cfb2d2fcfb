// build_key_material from arbitrary key and certificate bytes. Input: one byte choosing
// the key block's label, a 16-bit big-endian key length, the key bytes, then the
// certificate file, split into DER elements the way a DER certificate file is.
#include <array>
#include <optional>
#include <string>

#include "der.h"
#include "fuzz_util.h"
#include "key_material.h"
#include "keystore.h"
#include "password.h"
#include "pem.h"

using namespace brelvantix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const std::array<std::optional<std::string>, 4> kLabels = {
      std::nullopt, std::string("PRIVATE KEY"), std::string("RSA PRIVATE KEY"),
      std::string("EC PRIVATE KEY")};
  const std::optional<std::string>& label = kLabels[data[0] % kLabels.size()];
  size_t key_len = size_t{data[1]} << 8 | data[2];
  ByteView rest = fuzz::view(data + 3, size - 3);
  if (key_len > rest.size()) return 0;
  ByteView key = rest.first(key_len);
  ByteView certs = rest.subspan(key_len);

  std::vector<Bytes> chain;
  size_t pos = 0;
  while (pos < certs.size()) {
    Result<DerHeader> header = read_der_header(certs, pos);
    if (!header.ok()) break;
    chain.emplace_back(certs.begin() + static_cast<ptrdiff_t>(pos),
                       certs.begin() + static_cast<ptrdiff_t>(header.value().end()));
    pos = header.value().end();
  }
  if (chain.empty()) chain.emplace_back(certs.begin(), certs.end());

  std::vector<KeyBlock> blocks;
  blocks.push_back(KeyBlock{label, Bytes(key.begin(), key.end())});
  if (data[0] & 0x80) blocks.push_back(KeyBlock{std::nullopt, Bytes(key.begin(), key.end())});
  Result<KeyMaterial> material = build_key_material(std::move(blocks), chain);
  if (material.ok()) {
    const KeyMaterial& m = material.value();
    FUZZ_CHECK(m.cert_chain.size() == chain.size());
    FUZZ_CHECK(!m.spki.empty() && !m.description.empty());
    FUZZ_CHECK(m.signature_algorithm_id == 0x0103 || m.signature_algorithm_id == 0x0104 ||
               m.signature_algorithm_id == 0x0201);
  }
  // The certificate readers the signer and the PKCS#12 chain order use.
  (void)cert_issuer_and_subject(chain.front());
  (void)spki_public_key(chain.front());
  return 0;
}
