// SHA-256 throughput: libcrypto against the own compression, one and two streams.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto.h"
#include "sha256.h"

namespace brelvantix {
namespace {

constexpr size_t kMessageLen = 1 << 20;

const std::vector<uint8_t>& message(int which) {
  static const std::vector<std::vector<uint8_t>> messages = [] {
    std::vector<std::vector<uint8_t>> m(2, std::vector<uint8_t>(kMessageLen));
    uint32_t x = 12345;
    for (auto& bytes : m) {
      for (uint8_t& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
      }
    }
    return m;
  }();
  return messages[which];
}

bool require_sha_ni(benchmark::State& state) {
  if (sha_ni_available()) return true;
  state.SkipWithError("no SHA extensions on this processor or in this build");
  return false;
}

void BM_LibcryptoSha256(benchmark::State& state) {
  const auto& m = message(0);
  for (auto _ : state) {
    Bytes d = digest(kSha256, m);
    benchmark::DoNotOptimize(d.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageLen));
}
BENCHMARK(BM_LibcryptoSha256);

void BM_Sha256Compress(benchmark::State& state) {
  if (!require_sha_ni(state)) return;
  const auto& m = message(0);
  Sha256State s = kSha256InitialState;
  for (auto _ : state) {
    sha256_compress(s, m.data(), kMessageLen / 64);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageLen));
}
BENCHMARK(BM_Sha256Compress);

// The whole digest through the context (padding included), as a chunk digest uses it.
void BM_Sha256UpdateFinish(benchmark::State& state) {
  if (!require_sha_ni(state)) return;
  const auto& m = message(0);
  for (auto _ : state) {
    Sha256Context context;
    sha256_update(context, m);
    Sha256Digest d = sha256_finish(context);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageLen));
}
BENCHMARK(BM_Sha256UpdateFinish);

// Bytes of both streams together, so the rate compares directly with BM_Sha256Compress.
void BM_Sha256CompressX2(benchmark::State& state) {
  if (!require_sha_ni(state)) return;
  const auto& a = message(0);
  const auto& b = message(1);
  Sha256State sa = kSha256InitialState, sb = kSha256InitialState;
  for (auto _ : state) {
    sha256_compress_x2(sa, sb, a.data(), b.data(), kMessageLen / 64);
    benchmark::DoNotOptimize(sa);
    benchmark::DoNotOptimize(sb);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kMessageLen));
}
BENCHMARK(BM_Sha256CompressX2);

}  // namespace
}  // namespace brelvantix

BENCHMARK_MAIN();
