// Key loading (read, parse, validate) and signing, per key kind.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "crypto.h"
#include "der.h"
#include "key_material.h"
#include "keystore.h"
#include "password.h"
#include "pem.h"

namespace {

using brelvantix::KeySourceFiles;

// Run from the source tree, or set BRELVANTIX_SOURCE_DIR.
std::string fixture(const std::string& name) {
  const char* dir = std::getenv("BRELVANTIX_SOURCE_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : ".") + "/tests/data/keys/" + name;
}

void load(benchmark::State& state, const std::string& key, const std::string& cert) {
  const KeySourceFiles source{fixture(key), fixture(cert)};
  for (auto _ : state) {
    auto material = brelvantix::load_key_material(source);
    if (!material.ok()) state.SkipWithError(material.error().message.c_str());
    benchmark::DoNotOptimize(material);
  }
}

void sign(benchmark::State& state, const std::string& key, const std::string& cert) {
  auto material = brelvantix::load_key_material(KeySourceFiles{fixture(key), fixture(cert)});
  if (!material.ok()) {
    state.SkipWithError(material.error().message.c_str());
    return;
  }
  const brelvantix::Bytes message(4096, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(brelvantix::sign(material.value().key, message));
}

BENCHMARK_CAPTURE(load, rsa2048, "rsa2048.pk8.pem", "rsa2048.crt.pem");
BENCHMARK_CAPTURE(load, rsa4096, "rsa4096.pk8.pem", "rsa4096.crt.pem");
BENCHMARK_CAPTURE(load, rsa8192, "rsa8192.pk8.pem", "rsa8192.crt.pem");
BENCHMARK_CAPTURE(load, p256_pkcs8, "p256.pk8.pem", "p256.crt.pem");
BENCHMARK_CAPTURE(load, p256_sec1, "p256.sec1.pem", "p256.crt.pem");
BENCHMARK_CAPTURE(sign, rsa2048, "rsa2048.pk8.pem", "rsa2048.crt.pem");
BENCHMARK_CAPTURE(sign, rsa4096, "rsa4096.pk8.pem", "rsa4096.crt.pem");
BENCHMARK_CAPTURE(sign, p256, "p256.pk8.pem", "p256.crt.pem");

}  // namespace

BENCHMARK_MAIN();
