// PBKDF2-HMAC-SHA256 on the own SHA-256 against libcrypto's, and the load of a
// keytool-made PKCS#12 keystore as a whole.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crypto.h"
#include "der.h"
#include "key_material.h"
#include "keystore.h"
#include "password.h"
#include "pem.h"
#include "pkcs12.h"
#include "sha256.h"

namespace brelvantix {
namespace {

constexpr uint32_t kIterations = 100000;
const std::string kPassword = "correct horse battery staple";
const std::vector<uint8_t> kSalt(16, 0x5a);

void BM_Pbkdf2HmacSha256Own(benchmark::State& state) {
  if (!sha_ni_available()) {
    state.SkipWithError("no SHA extensions on this processor or in this build");
    return;
  }
  uint8_t out[32];
  ByteView password(reinterpret_cast<const uint8_t*>(kPassword.data()), kPassword.size());
  for (auto _ : state) {
    pbkdf2_hmac_sha256(password, kSalt, kIterations, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2HmacSha256Own)->Unit(benchmark::kMillisecond);

void BM_Pbkdf2HmacSha256Libcrypto(benchmark::State& state) {
  uint8_t out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()), kSalt.data(),
                      static_cast<int>(kSalt.size()), kIterations, EVP_sha256(), 32, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2HmacSha256Libcrypto)->Unit(benchmark::kMillisecond);

// The PKCS#12 MAC key at keytool's 10000 iterations, with and without the fast path.
void BM_Pkcs12MacKeyOwn(benchmark::State& state) {
  Bytes password = bmp_password(kPassword);
  for (auto _ : state)
    benchmark::DoNotOptimize(derive_pkcs12_mac_key(kSha256, password, kSalt, 10000, 32));
}
BENCHMARK(BM_Pkcs12MacKeyOwn)->Unit(benchmark::kMillisecond);

void BM_Pkcs12MacKeyPortable(benchmark::State& state) {
  Bytes password = bmp_password(kPassword);
  for (auto _ : state)
    benchmark::DoNotOptimize(derive_pkcs12_mac_key_portable(kSha256, password, kSalt, 10000, 32));
}
BENCHMARK(BM_Pkcs12MacKeyPortable)->Unit(benchmark::kMillisecond);

// A whole keytool (JDK 17) keystore: MAC, certificate container and key bag, each
// deriving with 10000 iterations, then the key material.
void BM_LoadKeytoolKeystore(benchmark::State& state) {
  const char* dir = std::getenv("BRELVANTIX_SOURCE_DIR");
  std::string path = std::string(dir ? dir : ".") + "/tests/data/pkcs12/keytool-rsa2048.p12";
  KeySource source = KeySourceKeystore{path, "pass:android", std::nullopt, std::nullopt};
  for (auto _ : state) {
    auto material = load_key_material(source);
    if (!material.ok()) {
      state.SkipWithError(material.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(material);
  }
}
BENCHMARK(BM_LoadKeytoolKeystore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brelvantix

BENCHMARK_MAIN();
