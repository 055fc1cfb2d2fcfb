// Realigning a 512 MiB archive with 8 threads, beside the two floors it is measured
// against: `cp` of the same file and Debian's `zipalign -f -p 4`.
// The archive is made once per run in $BRELVANTIX_BENCH_DIR (default /tmp) and read
// once before timing, so every run starts with the page cache warm; each benchmark runs
// once untimed first, and the previous output is removed outside the timed part.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "align.h"

namespace brelvantix {
namespace {

constexpr uint64_t kArchiveSize = 512ull << 20;

std::string bench_dir() {
  const char* dir = std::getenv("BRELVANTIX_BENCH_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

void put16(Bytes& b, uint16_t v) { b.push_back(v & 0xff), b.push_back(v >> 8); }
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct BenchArchive {
  std::string path;
  Bytes central_directory;
  uint64_t entries_end = 0;
};

// Stored entries of 1 KiB to 1 MiB (some .so files) at misaligned offsets, a few
// compressed-labelled ones, and some v1 signature files the rewrite drops. CRCs are not
// computed: nothing here extracts the data.
const BenchArchive& archive() {
  static const BenchArchive made = [] {
    BenchArchive a;
    a.path = bench_dir() + "/brelvantix-rewrite-bench.zip";
    std::FILE* f = std::fopen(a.path.c_str(), "wb");
    CHECK(f != nullptr);
    std::mt19937_64 rng(42);
    Bytes data(1 << 20);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    uint64_t offset = 0;
    uint16_t count = 0;
    for (int i = 0; offset < kArchiveSize; ++i, ++count) {
      const uint32_t size = 1024 + static_cast<uint32_t>(rng() % ((1 << 20) - 1024));
      const int kind = static_cast<int>(rng() % 20);
      std::string name = kind == 0   ? "lib/arm64-v8a/lib" + std::to_string(i) + ".so"
                         : kind == 1 ? "META-INF/S" + std::to_string(i) + ".SF"
                                     : "res/raw/f" + std::to_string(i) + ".bin";
      const uint16_t method = kind == 2 ? 8 : 0;
      Bytes header;
      put32(header, kLocalHeaderSignature);
      put16(header, 20), put16(header, 0), put16(header, method), put16(header, 0),
          put16(header, 0x21);
      put32(header, 0), put32(header, size), put32(header, size);
      put16(header, static_cast<uint16_t>(name.size())), put16(header, 1);
      header.insert(header.end(), name.begin(), name.end());
      header.push_back(0);  // a one-byte extra tail: misaligns most data starts
      Bytes& cd = a.central_directory;
      put32(cd, kCentralDirectorySignature);
      put16(cd, 20), put16(cd, 20), put16(cd, 0), put16(cd, method), put16(cd, 0), put16(cd, 0x21);
      put32(cd, 0), put32(cd, size), put32(cd, size);
      put16(cd, static_cast<uint16_t>(name.size())), put16(cd, 0), put16(cd, 0), put16(cd, 0);
      put16(cd, 0), put32(cd, 0), put32(cd, static_cast<uint32_t>(offset));
      cd.insert(cd.end(), name.begin(), name.end());
      CHECK(std::fwrite(header.data(), 1, header.size(), f) == header.size());
      CHECK(std::fwrite(data.data(), 1, size, f) == size);
      offset += header.size() + size;
    }
    a.entries_end = offset;
    const Bytes& cd = a.central_directory;
    Bytes eocd;
    put32(eocd, kEocdSignature);
    put16(eocd, 0), put16(eocd, 0), put16(eocd, count), put16(eocd, count);
    put32(eocd, static_cast<uint32_t>(cd.size())), put32(eocd, static_cast<uint32_t>(offset));
    put16(eocd, 0);
    CHECK(std::fwrite(cd.data(), 1, cd.size(), f) == cd.size());
    CHECK(std::fwrite(eocd.data(), 1, eocd.size(), f) == eocd.size());
    CHECK(std::fclose(f) == 0);
    std::atexit([] {
      ::unlink((bench_dir() + "/brelvantix-rewrite-bench.zip").c_str());
      ::unlink((bench_dir() + "/brelvantix-rewrite-bench.out").c_str());
    });
    std::system(("cat '" + a.path + "' > /dev/null").c_str());  // warm the page cache
    return a;
  }();
  return made;
}

std::string output_path() { return bench_dir() + "/brelvantix-rewrite-bench.out"; }

void BM_Rewrite(benchmark::State& state) {
  const BenchArchive& a = archive();
  const size_t threads = static_cast<size_t>(state.range(0));
  ThreadsPerApk threads_per_apk = [threads] { return threads; };
  const int in = ::open(a.path.c_str(), O_RDONLY);
  CHECK(in >= 0);
  std::string stats;
  auto once = [&] {
    const int out = ::open(output_path().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(out >= 0);
    RewriteInput input{[] { return Result<DigestAlgorithm>(kSha256); },
                       a.central_directory,
                       in,
                       a.entries_end,
                       16384,
                       threads_per_apk};
    auto outcome = rewrite_entries(input, out);
    CHECK(outcome.ok());
    ::close(out);
    stats = outcome.value().stats_line;
  };
  ::unlink(output_path().c_str());
  once();  // untimed: the first write of a fresh 512 MiB file also allocates its blocks
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(output_path().c_str());
    state.ResumeTiming();
    once();
  }
  ::close(in);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * a.entries_end));
  state.SetLabel(stats);
}

void run_tool(benchmark::State& state, const std::string& command) {
  const BenchArchive& a = archive();
  auto once = [&] {
    ::unlink(output_path().c_str());
    return std::system(command.c_str()) == 0;
  };
  if (!once()) {
    state.SkipWithError(("failed: " + command).c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(output_path().c_str());
    state.ResumeTiming();
    CHECK(std::system(command.c_str()) == 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * a.entries_end));
}

void BM_Cp(benchmark::State& state) {
  run_tool(state, "cp '" + archive().path + "' '" + output_path() + "'");
}

void BM_Zipalign(benchmark::State& state) {
  run_tool(state, "zipalign -f -p 4 '" + archive().path + "' '" + output_path() + "'");
}

BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Rewrite)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Zipalign)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace brelvantix

BENCHMARK_MAIN();
