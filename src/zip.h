// The ZIP records the tool reads and writes: central-directory parsing and entry
// classes, local headers, positional reads and the two EOCD copies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "result.h"

namespace brelvantix {

inline constexpr uint32_t kEocdSignature = 0x06054b50;
inline constexpr uint32_t kCentralDirectorySignature = 0x02014b50;
inline constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
inline constexpr size_t kEocdSize = 22;
inline constexpr size_t kCentralRecordSize = 46;
inline constexpr size_t kLocalHeaderSize = 30;

// One central-directory record. Offsets are relative to the parsed central-directory bytes.
struct CentralDirectoryEntry {
  uint64_t record_start = 0;
  uint64_t record_end = 0;
  uint64_t name_start = 0;
  uint64_t name_end = 0;
  uint64_t local_header_offset = 0;
  uint64_t compressed_size = 0;
  uint16_t method = 0;
  uint16_t flags = 0;
};

enum class EntryClass : uint8_t { Keep = 0, Stale = 1, StaleSkipped = 2 };

struct CentralDirectory {
  std::vector<CentralDirectoryEntry> entries;
  std::vector<EntryClass> classes;  // same length as entries
};

struct EocdCopies {
  Bytes eocd;         // to write: counts and central-directory size updated
  Bytes digest_eocd;  // to digest: central-directory offset set to block_offset
  uint64_t pad = 0;   // (-entries_end) mod 4096
  uint64_t block_offset = 0;
};

// Where the fields of the end-of-central-directory record lie, after its signature.
inline constexpr size_t kEocdDisk = 4;            // u16: the number of this disk
inline constexpr size_t kEocdCdDisk = 6;          // u16: the disk the directory starts on
inline constexpr size_t kEocdDiskEntries = 8;     // u16: records on this disk
inline constexpr size_t kEocdTotalEntries = 10;   // u16: records in all
inline constexpr size_t kEocdCdSize = 12;         // u32: the central directory's size
inline constexpr size_t kEocdCdOffset = 16;       // u32: its offset
inline constexpr size_t kEocdCommentLength = 20;  // u16: the comment's length

// The fields of an end-of-central-directory record.
struct EocdRecord {
  uint16_t disk = 0;
  uint16_t cd_disk = 0;
  uint16_t disk_entries = 0;
  uint16_t total_entries = 0;
  uint32_t cd_size = 0;
  uint32_t cd_offset = 0;
  uint16_t comment_length = 0;
};

// The fields of the record at the start of `eocd`, which holds at least kEocdSize bytes.
// The signature is not checked: the caller has found the record by it.
EocdRecord read_eocd(ByteView eocd);

// Little-endian stores into ZIP records (the caller has checked the bounds).
inline void store_u16le(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The APK Signing Block starts on a multiple of this after the entries (behind zero
// padding), and its length is a multiple of it too.
inline constexpr uint64_t kSigningBlockAlignment = 4096;

// The last 16 bytes of an APK Signing Block.
inline constexpr std::string_view kSigningBlockMagic = "APK Sig Block 42";

// The zero bytes that bring `offset` up to the next multiple of kSigningBlockAlignment.
inline constexpr uint64_t padding_to_block_alignment(uint64_t offset) {
  return (kSigningBlockAlignment - offset % kSigningBlockAlignment) % kSigningBlockAlignment;
}

// Where the archive's parts lie in the input file.
struct ApkLayout {
  uint64_t file_len = 0;
  uint64_t entries_end = 0;  // old signing block's offset when present, else cd_offset
  uint64_t cd_offset = 0;
  uint64_t cd_size = 0;
  uint64_t eocd_offset = 0;
};

// An APK Signing Block found in front of the central directory.
struct OldSigningBlock {
  bool present = false;
  uint64_t offset = 0;  // its first byte (the leading size field)
  uint64_t size = 0;    // total length, leading size field included
};

// The most central-directory records the end-of-central-directory record can count.
inline constexpr uint64_t kMaxZipEntries = 65535;

Result<CentralDirectory> parse_central_directory(ByteView central_directory);

// The u32 at offset + 26 of a valid local header: low 16 bits the name length,
// high 16 bits the extra-field length.
Result<uint32_t> read_local_header(ByteView input, uint64_t offset);

// Fills `destination` from input[offset...]; fails with "read past end of buffer".
Status read_buffer_at(ByteView input, uint64_t offset, std::span<uint8_t> destination);

EocdCopies make_eocd_copies(uint64_t entries_end, uint64_t cd_size, ByteView eocd,
                            uint64_t entry_count);

}  // namespace brelvantix
