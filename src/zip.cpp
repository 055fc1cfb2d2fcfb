#include "zip.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "byte_reader.h"
#include "text.h"

namespace brelvantix {
namespace {

// The text of a positional read past the input, also inside read_local_header's message.
constexpr std::string_view kReadPastEnd = "read past end of buffer";

// File offsets are u64 and go to the reader as they are: a size_t narrower than that
// would cut a huge offset down to one that fits.
static_assert(sizeof(size_t) >= sizeof(uint64_t));

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Only the rest of a name directly under META-INF/ is lowered, and only A to Z:
// names are raw bytes, not text in some locale.
bool is_v1_signature_file(std::string_view rest) {
  if (rest.find('/') != std::string_view::npos) return false;
  const std::string lowered = ascii_lower(rest);
  std::string_view l = lowered;
  return l == "manifest.mf" || ends_with(l, ".sf") || ends_with(l, ".rsa") ||
         ends_with(l, ".dsa") || ends_with(l, ".ec") || l.starts_with("sig-");
}

EntryClass classify(std::string_view name) {
  if (name.empty()) return EntryClass::Keep;
  if (name == "pinlist.meta" || name == "stamp-cert-sha256") return EntryClass::StaleSkipped;
  if (name.back() == '/') return EntryClass::Stale;
  constexpr std::string_view kMetaInf = "META-INF/";
  if (name.starts_with(kMetaInf)) {
    return is_v1_signature_file(name.substr(kMetaInf.size())) ? EntryClass::Stale
                                                              : EntryClass::Keep;
  }
  return EntryClass::Keep;
}

}  // namespace

Result<CentralDirectory> parse_central_directory(ByteView central_directory) {
  CentralDirectory out;
  // The most records that can fit, so the vector never regrows on a large APK.
  out.entries.reserve(central_directory.size() / kCentralRecordSize);
  ByteReader cd(central_directory);
  while (cd.remaining() > 0) {
    const uint64_t offset = cd.offset();
    ByteReader record = cd.sub(kCentralRecordSize);
    const uint32_t signature = record.u32le();
    if (!record.ok() || signature != kCentralDirectorySignature)
      return Error{fmt::format("malformed Central Directory entry at offset {}", offset)};
    record.skip(4);  // versions made by and needed
    const uint16_t flags = record.u16le();
    const uint16_t method = record.u16le();
    record.skip(8);  // time, date, CRC-32
    const uint32_t compressed_size = record.u32le();
    record.skip(4);  // uncompressed size
    // Widened before the sum, so three 0xffff lengths cannot wrap.
    const uint64_t name_len = record.u16le();
    const uint64_t extra_len = record.u16le();
    const uint64_t comment_len = record.u16le();
    record.skip(8);  // disk, internal and external attributes
    const uint32_t local_header_offset = record.u32le();
    CHECK(record.ok() && record.remaining() == 0);
    cd.skip(name_len + extra_len + comment_len);
    if (!cd.ok())
      return Error{
          fmt::format("Central Directory entry at offset {} overruns the directory", offset)};
    const uint64_t name_start = offset + kCentralRecordSize;
    out.entries.push_back(CentralDirectoryEntry{
        .record_start = offset,
        .record_end = cd.offset(),
        .name_start = name_start,
        .name_end = name_start + name_len,
        .local_header_offset = local_header_offset,
        .compressed_size = compressed_size,
        .method = method,
        .flags = flags,
    });
  }
  out.classes.reserve(out.entries.size());
  const char* names = reinterpret_cast<const char*>(central_directory.data());
  for (const CentralDirectoryEntry& entry : out.entries) {
    std::string_view name(names + entry.name_start, entry.name_end - entry.name_start);
    out.classes.push_back(classify(name));
  }
  return out;
}

Status read_buffer_at(ByteView input, uint64_t offset, std::span<uint8_t> destination) {
  ByteReader r(input);
  r.skip(offset);
  ByteView source = r.bytes(destination.size());
  if (!r.ok()) return Error{std::string(kReadPastEnd)};
  if (!source.empty()) std::memcpy(destination.data(), source.data(), source.size());
  return Unit{};
}

Result<uint32_t> read_local_header(ByteView input, uint64_t offset) {
  ByteReader r(input);
  r.skip(offset);
  ByteReader header = r.sub(kLocalHeaderSize);
  const uint32_t signature = header.u32le();
  if (!header.ok())
    return Error{fmt::format("read local file header at {}: {}", offset, kReadPastEnd)};
  if (signature != kLocalHeaderSignature)
    return Error{fmt::format("no local file header at offset {}", offset)};
  header.skip(22);        // version to uncompressed size
  return header.u32le();  // name length, then extra length
}

EocdRecord read_eocd(ByteView eocd) {
  CHECK(eocd.size() >= kEocdSize);
  ByteReader r(eocd);
  // The signature is passed over unchecked: every caller found the record by it.
  r.skip(kEocdDisk);
  EocdRecord record;
  record.disk = r.u16le();
  record.cd_disk = r.u16le();
  record.disk_entries = r.u16le();
  record.total_entries = r.u16le();
  record.cd_size = r.u32le();
  record.cd_offset = r.u32le();
  record.comment_length = r.u16le();
  return record;
}

EocdCopies make_eocd_copies(uint64_t entries_end, uint64_t cd_size, ByteView eocd,
                            uint64_t entry_count) {
  CHECK(eocd.size() >= kEocdCommentLength);
  EocdCopies copies;
  copies.eocd.assign(eocd.begin(), eocd.end());
  store_u16le(copies.eocd.data() + kEocdDiskEntries, static_cast<uint16_t>(entry_count));
  store_u16le(copies.eocd.data() + kEocdTotalEntries, static_cast<uint16_t>(entry_count));
  store_u32le(copies.eocd.data() + kEocdCdSize, static_cast<uint32_t>(cd_size));
  copies.pad = padding_to_block_alignment(entries_end);
  copies.block_offset = entries_end + copies.pad;
  copies.digest_eocd = copies.eocd;
  store_u32le(copies.digest_eocd.data() + kEocdCdOffset,
              static_cast<uint32_t>(copies.block_offset));
  return copies;
}

}  // namespace brelvantix
