// Owned and borrowed byte strings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace brelvantix {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Whether the two hold the same bytes. Not constant-time: for secrets compared against
// what an attacker chose, use hmac_verify (crypto.h).
inline bool equal_bytes(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

}  // namespace brelvantix
