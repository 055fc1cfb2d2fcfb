// JKS keystores (the Java "JKS" format, versions 1 and 2): reading the entries,
// checking the store's SHA-1 integrity digest and removing the JKS key protection.
// Only the reading side exists; the tool never writes a keystore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "key_material.h"
#include "result.h"

namespace brelvantix {

// A position over the bytes of a JKS file. The readers below read through a ByteReader
// placed at `pos` and advance `pos` only when they succeed; each fails with "truncated
// keystore" when fewer bytes remain than it needs (a huge length too: nothing wraps).
// Views returned by them point into `bytes`.
struct JksReader {
  ByteView bytes;
  size_t pos = 0;
};

// The next 4 bytes as a big-endian unsigned number.
Result<uint32_t> jks_read_u32(JksReader& reader);
// A big-endian u16 length, then that many bytes decoded as UTF-8, every invalid
// sequence replaced by U+FFFD.
Result<std::string> jks_read_utf(JksReader& reader);
// The next n bytes (a view into the file).
Result<ByteView> jks_read_bytes(JksReader& reader, size_t n);

// Reads a whole JKS file (magic already compared by the caller) and checks its
// integrity digest with the store password. Gives one Protected KeyEntry per
// private-key entry, in file order (alias as stored, the protected key and the
// certificate chain copied, leaf first); trusted-certificate entries are dropped.
// Structural errors are found before the digest is compared.
Result<std::vector<KeyEntry>> parse_jks_keystore(ByteView file, std::string_view store_password);

// Removes the JKS key protection (algorithm 1.3.6.1.4.1.42.2.17.1.1) from a protected
// key, giving the PKCS#8 PrivateKeyInfo bytes (not parsed here). The unprotect
// operation of JKS entries for select_key_entry.
Result<Bytes> unprotect_jks_key(ByteView protected_key, std::string_view key_password);

}  // namespace brelvantix
