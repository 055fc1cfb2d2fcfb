// The content digest pass: throughput over an in-memory buffer by thread count, and the
// peak resident memory of a pass over a mapped 1 GiB file with and without page release.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "digest.h"
#include "mmap.h"

namespace brelvantix {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kBufferLen = 512 * kMiB;

Bytes eocd_record(uint64_t cd_len) {
  Bytes r(22, 0);
  r[0] = 0x50, r[1] = 0x4b, r[2] = 0x05, r[3] = 0x06;
  r[12] = static_cast<uint8_t>(cd_len);
  r[13] = static_cast<uint8_t>(cd_len >> 8);
  return r;
}

// Anonymous memory, on huge pages when the system grants them (as a mapped APK in the
// page cache often is), so the figures show the digest and not the page walks.
ByteView big_buffer() {
  static const ByteView buffer = [] {
    void* p =
        ::mmap(nullptr, kBufferLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    if (std::getenv("BENCH_NO_HUGEPAGE") == nullptr) ::madvise(p, kBufferLen, MADV_HUGEPAGE);
    uint8_t* b = static_cast<uint8_t*>(p);
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i + 8 <= kBufferLen; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      for (int j = 0; j < 8; ++j) b[i + j] = static_cast<uint8_t>(x >> (8 * j));
    }
    return ByteView(b, kBufferLen);
  }();
  return buffer;
}

// Arguments: thread count, 1 for the own SHA-256 code where available or 0 for libcrypto.
void BM_ContentDigest(benchmark::State& state) {
  ByteView input = big_buffer();
  const size_t threads = static_cast<size_t>(state.range(0));
  const Sha256Code code = state.range(1) == 1 ? Sha256Code::Auto : Sha256Code::Library;
  const uint64_t cd_len = 64 * 1024;
  const uint64_t entries_end = kBufferLen - cd_len;
  ByteView cd = input.subspan(entries_end, cd_len);
  const Bytes eocd = eocd_record(cd_len);
  ThreadsPerApk per_apk = [threads] { return threads; };
  for (auto _ : state) {
    ContentDigest d = compute_content_digest_using(code, input, entries_end, cd, eocd, 1000,
                                                   kSha256, per_apk, {});
    benchmark::DoNotOptimize(d.digest.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferLen));
}
BENCHMARK(BM_ContentDigest)
    ->ArgsProduct({{1, 2, 4, 8}, {1, 0}})
    ->ArgNames({"threads", "own_sha256"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Resets the process's peak resident size, so VmHWM afterwards is the peak of this pass.
bool reset_peak_rss() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

std::string make_big_file() {
  std::string path = "/tmp/brelvantix-digest-bench-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) std::abort();
  std::vector<uint8_t> block(8 * kMiB);
  uint32_t x = 1;
  for (uint8_t& b : block) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  for (uint64_t written = 0; written < 1024 * kMiB; written += block.size()) {
    block[0] = static_cast<uint8_t>(written >> 23);
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
  }
  ::close(fd);
  return path;
}

// A 1 GiB file in /tmp for the duration of the run.
struct BigFile {
  std::string path = make_big_file();
  ~BigFile() { ::unlink(path.c_str()); }
};

// Argument: 1 releases each hashed chunk's pages, 0 keeps them.
void BM_MappedFilePeakRss(benchmark::State& state) {
  const bool release = state.range(0) == 1;
  static const BigFile file;
  const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  long peak_kib = 0, baseline_kib = 0;
  for (auto _ : state) {
    auto mapped = open_mapped_input(fd);
    if (!mapped.ok() || !mapped.value().is_mapped()) {
      state.SkipWithError("could not map the file");
      break;
    }
    const MappedInput& input = mapped.value();
    ByteView bytes = input.bytes();
    const uint64_t cd_len = 4096;
    const uint64_t entries_end = bytes.size() - cd_len;
    const Bytes eocd = eocd_record(cd_len);
    ChunkHooks hooks;
    if (release) hooks.on_hashed = [&input](ByteView chunk) { release_chunk_pages(input, chunk); };
    ThreadsPerApk per_apk = [] { return size_t{8}; };
    if (!reset_peak_rss()) {
      state.SkipWithError("cannot reset the peak resident size");
      break;
    }
    baseline_kib = status_kib("VmRSS:");
    ContentDigest d = compute_content_digest(bytes, entries_end, bytes.subspan(entries_end, cd_len),
                                             eocd, 1, kSha256, per_apk, hooks);
    benchmark::DoNotOptimize(d.digest.data());
    peak_kib = std::max(peak_kib, status_kib("VmHWM:"));
  }
  ::close(fd);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024;
  state.counters["rss_before_MiB"] = static_cast<double>(baseline_kib) / 1024;
  state.counters["pass_added_MiB"] = static_cast<double>(peak_kib - baseline_kib) / 1024;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1024 * kMiB));
}
BENCHMARK(BM_MappedFilePeakRss)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("release")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace brelvantix

BENCHMARK_MAIN();
