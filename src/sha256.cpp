#include "sha256.h"

#include "result.h"

// Set by the build only for x86-64 targets (and only while BRELVANTIX_SHA_EXTENSIONS is on):
// the intrinsics and cpuid.h exist nowhere else.
#if BRELVANTIX_HAVE_SHA_EXTENSIONS

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "result.h"

// Only the compression routines carry the target attribute, so the rest of the build
// stays generic x86-64 and nothing here runs on a processor that lacks the features.
#define BRELVANTIX_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#define BRELVANTIX_SHA_INLINE __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

namespace brelvantix {
namespace {

alignas(16) constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

bool detect_sha_ni() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  if ((ebx & (1u << 29)) == 0) return false;  // SHA extensions
  __cpuid(1, eax, ebx, ecx, edx);
  if ((ecx & (1u << 19)) == 0) return false;  // SSE4.1
  if ((ecx & (1u << 9)) == 0) return false;   // SSSE3
  return true;
}

// sha256rnds2 works on the state split as ABEF and CDGH; H0..H7 are stored as ABCD EFGH.
struct Halves {
  __m128i abef;
  __m128i cdgh;
};

BRELVANTIX_SHA_INLINE Halves load_state(const Sha256State& state) {
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  return {_mm_alignr_epi8(cdab, efgh, 8), _mm_blend_epi16(efgh, cdab, 0xF0)};
}

BRELVANTIX_SHA_INLINE void store_state(Sha256State& state, Halves h) {
  __m128i feba = _mm_shuffle_epi32(h.abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(h.cdgh, 0xB1);
  __m128i dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  __m128i hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), hgfe);
}

// One stream's message schedule: four groups of four words, W[4g..4g+3] in m[g % 4].
struct Schedule {
  __m128i m[4];
};

BRELVANTIX_SHA_INLINE __m128i byte_swap_mask() {
  return _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
}

// Four rounds (group G) of one stream, with the schedule work that belongs to them:
// group G+1 is finished by sha256msg2 and group G-1 started by sha256msg1 for later use.
template <int G>
BRELVANTIX_SHA_INLINE void quad_rounds(Halves& h, Schedule& s, const uint8_t* block) {
  if constexpr (G < 4) {
    s.m[G] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * G)),
                              byte_swap_mask());
  }
  __m128i wk = _mm_add_epi32(
      s.m[G % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * G])));
  h.cdgh = _mm_sha256rnds2_epu32(h.cdgh, h.abef, wk);
  if constexpr (G >= 3 && G <= 14) {
    __m128i carried = _mm_alignr_epi8(s.m[G % 4], s.m[(G + 3) % 4], 4);
    s.m[(G + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(s.m[(G + 1) % 4], carried), s.m[G % 4]);
  }
  h.abef = _mm_sha256rnds2_epu32(h.abef, h.cdgh, _mm_shuffle_epi32(wk, 0x0E));
  if constexpr (G >= 1 && G <= 12) {
    s.m[(G + 3) % 4] = _mm_sha256msg1_epu32(s.m[(G + 3) % 4], s.m[G % 4]);
  }
}

template <int... G>
BRELVANTIX_SHA_INLINE void all_rounds(Halves& h, Schedule& s, const uint8_t* block,
                                      std::integer_sequence<int, G...>) {
  (quad_rounds<G>(h, s, block), ...);
}

// The two streams take turns group by group, so each stream's sha256rnds2 chain has
// the other stream's independent work to overlap its latency.
template <int... G>
BRELVANTIX_SHA_INLINE void all_rounds_x2(Halves& ha, Schedule& sa, const uint8_t* block_a,
                                         Halves& hb, Schedule& sb, const uint8_t* block_b,
                                         std::integer_sequence<int, G...>) {
  ((quad_rounds<G>(ha, sa, block_a), quad_rounds<G>(hb, sb, block_b)), ...);
}

}  // namespace

bool sha_ni_available() {
  static const bool available = detect_sha_ni();
  return available;
}

BRELVANTIX_SHA_TARGET void sha256_compress(Sha256State& state, const uint8_t* data, size_t blocks) {
  // A caller that skipped the processor test gets this message rather than SIGILL.
  CHECK(sha_ni_available());
  if (blocks == 0) return;
  Halves h = load_state(state);
  for (; blocks != 0; --blocks, data += 64) {
    const Halves start = h;
    Schedule s;
    all_rounds(h, s, data, std::make_integer_sequence<int, 16>());
    h.abef = _mm_add_epi32(h.abef, start.abef);
    h.cdgh = _mm_add_epi32(h.cdgh, start.cdgh);
  }
  store_state(state, h);
}

BRELVANTIX_SHA_TARGET void sha256_compress_x2(Sha256State& a, Sha256State& b, const uint8_t* data_a,
                                              const uint8_t* data_b, size_t blocks) {
  CHECK(sha_ni_available());
  if (blocks == 0) return;
  Halves ha = load_state(a);
  Halves hb = load_state(b);
  for (size_t i = 0; i < blocks; ++i) {
    const Halves start_a = ha;
    const Halves start_b = hb;
    Schedule sa, sb;
    all_rounds_x2(ha, sa, data_a + 64 * i, hb, sb, data_b + 64 * i,
                  std::make_integer_sequence<int, 16>());
    ha.abef = _mm_add_epi32(ha.abef, start_a.abef);
    ha.cdgh = _mm_add_epi32(ha.cdgh, start_a.cdgh);
    hb.abef = _mm_add_epi32(hb.abef, start_b.abef);
    hb.cdgh = _mm_add_epi32(hb.cdgh, start_b.cdgh);
  }
  store_state(a, ha);
  store_state(b, hb);
}

void sha256_update(Sha256Context& context, ByteView bytes) {
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  context.total += left;
  if (context.buffered > 0) {
    size_t take = std::min<size_t>(64 - context.buffered, left);
    if (take > 0) std::memcpy(context.buffer.data() + context.buffered, p, take);
    context.buffered += take;
    p += take;
    left -= take;
    if (context.buffered < 64) return;
    sha256_compress(context.state, context.buffer.data(), 1);
    context.buffered = 0;
  }
  // Whole blocks straight from the caller's bytes: only a trailing partial block is copied.
  size_t whole = left / 64;
  sha256_compress(context.state, p, whole);
  p += whole * 64;
  left -= whole * 64;
  if (left > 0) std::memcpy(context.buffer.data(), p, left);
  context.buffered = left;
}

Sha256Digest sha256_finish(Sha256Context& context) {
  uint8_t padding[72] = {0x80};
  const size_t pad_len = (55 - context.buffered % 64 + 64) % 64 + 9;
  const uint64_t bits = context.total * 8;
  for (int i = 0; i < 8; ++i) padding[pad_len - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  sha256_update(context, ByteView(padding, pad_len));
  Sha256Digest out;
  for (size_t i = 0; i < 8; ++i) {
    for (size_t j = 0; j < 4; ++j)
      out[4 * i + j] = static_cast<uint8_t>(context.state[i] >> (24 - 8 * j));
  }
  return out;
}

// ---- PBKDF2-HMAC-SHA256 ----

namespace {

void store_be(const Sha256State& state, uint8_t* out) {
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(state[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(state[i]);
  }
}

}  // namespace

void pbkdf2_hmac_sha256(ByteView password, ByteView salt, uint32_t iterations,
                        std::span<uint8_t> out) {
  alignas(16) uint8_t key_block[64] = {};
  if (password.size() > 64) {
    Sha256Context hashed;
    sha256_update(hashed, password);
    Sha256Digest d = sha256_finish(hashed);
    std::memcpy(key_block, d.data(), d.size());
  } else if (!password.empty()) {
    std::memcpy(key_block, password.data(), password.size());
  }
  // The keyed HMAC states are fixed for the whole call: every HMAC starts from copies.
  Sha256State inner = kSha256InitialState;
  Sha256State outer = kSha256InitialState;
  alignas(16) uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = key_block[i] ^ 0x36;
  sha256_compress(inner, pad, 1);
  for (int i = 0; i < 64; ++i) pad[i] = key_block[i] ^ 0x5c;
  sha256_compress(outer, pad, 1);

  size_t done = 0;
  for (uint32_t index = 1; done < out.size(); ++index) {
    alignas(16) uint8_t block[64] = {};
    Sha256Context first;
    first.state = inner;
    first.total = 64;
    const uint8_t counter[4] = {static_cast<uint8_t>(index >> 24),
                                static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 8),
                                static_cast<uint8_t>(index)};
    sha256_update(first, salt);
    sha256_update(first, ByteView(counter, 4));
    Sha256Digest u = sha256_finish(first);
    Sha256Context second;
    second.state = outer;
    second.total = 64;
    sha256_update(second, u);
    u = sha256_finish(second);
    std::memcpy(block, u.data(), 32);

    uint8_t t[32];
    std::memcpy(t, block, 32);
    // The finished padding of a 32-byte message after a 64-byte key block: 768 bits.
    block[32] = 0x80;
    std::memset(block + 33, 0, 29);
    block[62] = 0x03;
    block[63] = 0x00;
    for (uint32_t r = 1; r < iterations; ++r) {
      Sha256State s = inner;
      sha256_compress(s, block, 1);
      store_be(s, block);
      s = outer;
      sha256_compress(s, block, 1);
      store_be(s, block);
      for (int i = 0; i < 32; ++i) t[i] ^= block[i];
    }
    size_t take = std::min<size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, t, take);
    done += take;
  }
}

}  // namespace brelvantix

#else  // no SHA-extension code in this build

namespace brelvantix {

// The callers use libcrypto's SHA-256 whenever this says no, so the functions below are
// never reached; if one is, a bug skipped the test, and the process stops with that.
bool sha_ni_available() { return false; }

void sha256_compress(Sha256State&, const uint8_t*, size_t) {
  check_failed("sha_ni_available()", __FILE__, __LINE__);
}

void sha256_compress_x2(Sha256State&, Sha256State&, const uint8_t*, const uint8_t*, size_t) {
  check_failed("sha_ni_available()", __FILE__, __LINE__);
}

void sha256_update(Sha256Context&, ByteView) {
  check_failed("sha_ni_available()", __FILE__, __LINE__);
}

Sha256Digest sha256_finish(Sha256Context&) {
  check_failed("sha_ni_available()", __FILE__, __LINE__);
}

void pbkdf2_hmac_sha256(ByteView, ByteView, uint32_t, std::span<uint8_t>) {
  check_failed("sha_ni_available()", __FILE__, __LINE__);
}

}  // namespace brelvantix

#endif
