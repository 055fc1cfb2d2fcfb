// SHA-256 on the x86-64 SHA extensions: a processor test, the block compression for
// one and for two independent streams, and an incremental context on top of them.
// There is no portable code here: callers ask sha_ni_available() first and use
// libcrypto's SHA-256 when it says no. Both give the same bytes. A build without this
// code (not x86-64, or BRELVANTIX_SHA_EXTENSIONS off) always says no, and its other
// functions stop the process with an internal error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bytes.h"

namespace brelvantix {

inline constexpr std::array<uint32_t, 8> kSha256InitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

using Sha256State = std::array<uint32_t, 8>;  // H0..H7 as native integers
using Sha256Digest = std::array<uint8_t, 32>;

// The running state of one SHA-256. A caller may start from another chaining value
// (a precomputed HMAC state) by setting `state` and `total`, with `buffered` 0.
struct Sha256Context {
  std::array<uint8_t, 64> buffer{};  // valid in its first `buffered` bytes
  Sha256State state = kSha256InitialState;
  uint64_t buffered = 0;  // 0 to 63 between calls
  uint64_t total = 0;     // message bytes fed so far
};

// True when the processor has the SHA extensions, SSE4.1 and SSSE3. Detected once per
// process; any thread may call it.
bool sha_ni_available();

// Compresses `blocks` consecutive 64-byte blocks of `data` into `state`.
// Only after sha_ni_available() said yes.
void sha256_compress(Sha256State& state, const uint8_t* data, size_t blocks);

// The same as sha256_compress(a, data_a, blocks) and then sha256_compress(b, data_b, blocks),
// with the rounds of the two streams interleaved. Only after sha_ni_available() said yes.
void sha256_compress_x2(Sha256State& a, Sha256State& b, const uint8_t* data_a,
                        const uint8_t* data_b, size_t blocks);

// Feeds bytes into the context. Only after sha_ni_available() said yes.
void sha256_update(Sha256Context& context, ByteView bytes);

// Pads, compresses the rest and returns the digest; the context is used up.
Sha256Digest sha256_finish(Sha256Context& context);

// PBKDF2 (RFC 8018) with HMAC-SHA256, filling all of `out`; each iteration after the
// first is two compressions from the precomputed inner and outer key states.
// iterations 0 behaves like 1. Only after sha_ni_available() said yes.
void pbkdf2_hmac_sha256(ByteView password, ByteView salt, uint32_t iterations,
                        std::span<uint8_t> out);

}  // namespace brelvantix
