#include "zip.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace brelvantix {
namespace {

// Both ends of a range are computed without wrapping: a huge offset must fail the
// bounds test rather than come back as a small end.
uint64_t saturating_end(uint64_t offset, uint64_t len) {
  return offset > std::numeric_limits<uint64_t>::max() - len ? std::numeric_limits<uint64_t>::max()
                                                             : offset + len;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Only the rest of a name directly under META-INF/ is lowered, and only A to Z:
// names are raw bytes, not text in some locale.
bool is_v1_signature_file(std::string_view rest) {
  if (rest.find('/') != std::string_view::npos) return false;
  std::string lowered(rest);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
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
  const uint8_t* cd = central_directory.data();
  const uint64_t total = central_directory.size();
  CentralDirectory out;
  // The most records that can fit, so the vector never regrows on a large APK.
  out.entries.reserve(total / kCentralRecordSize);
  uint64_t offset = 0;
  while (offset < total) {
    if (total - offset < kCentralRecordSize ||
        load_u32le(cd + offset) != kCentralDirectorySignature)
      return Error{fmt::format("malformed Central Directory entry at offset {}", offset)};
    const uint8_t* record = cd + offset;
    uint64_t name_len = load_u16le(record + 28);
    uint64_t extra_len = load_u16le(record + 30);
    uint64_t comment_len = load_u16le(record + 32);
    uint64_t variable_len = name_len + extra_len + comment_len;
    if (variable_len > total - offset - kCentralRecordSize)
      return Error{
          fmt::format("Central Directory entry at offset {} overruns the directory", offset)};
    CentralDirectoryEntry entry;
    entry.record_start = offset;
    entry.record_end = offset + kCentralRecordSize + variable_len;
    entry.name_start = offset + kCentralRecordSize;
    entry.name_end = entry.name_start + name_len;
    entry.local_header_offset = load_u32le(record + 42);
    entry.compressed_size = load_u32le(record + 20);
    entry.method = load_u16le(record + 10);
    entry.flags = load_u16le(record + 8);
    out.entries.push_back(entry);
    offset = entry.record_end;
  }
  out.classes.reserve(out.entries.size());
  for (const CentralDirectoryEntry& entry : out.entries) {
    std::string_view name(reinterpret_cast<const char*>(cd + entry.name_start),
                          entry.name_end - entry.name_start);
    out.classes.push_back(classify(name));
  }
  return out;
}

Status read_buffer_at(ByteView input, uint64_t offset, std::span<uint8_t> destination) {
  if (saturating_end(offset, destination.size()) > input.size())
    return Error{"read past end of buffer"};
  if (!destination.empty())
    std::memcpy(destination.data(), input.data() + offset, destination.size());
  return Unit{};
}

Result<uint32_t> read_local_header(ByteView input, uint64_t offset) {
  if (saturating_end(offset, kLocalHeaderSize) > input.size())
    return Error{
        fmt::format("read local file header at {}: {}", offset, "read past end of buffer")};
  const uint8_t* header = input.data() + offset;
  if (load_u32le(header) != kLocalHeaderSignature)
    return Error{fmt::format("no local file header at offset {}", offset)};
  return load_u32le(header + 26);
}

EocdCopies make_eocd_copies(uint64_t entries_end, uint64_t cd_size, ByteView eocd,
                            uint64_t entry_count) {
  CHECK(eocd.size() >= 20);
  EocdCopies copies;
  copies.eocd.assign(eocd.begin(), eocd.end());
  store_u16le(copies.eocd.data() + 8, static_cast<uint16_t>(entry_count));
  store_u16le(copies.eocd.data() + 10, static_cast<uint16_t>(entry_count));
  store_u32le(copies.eocd.data() + 12, static_cast<uint32_t>(cd_size));
  copies.pad = padding_to_block_alignment(entries_end);
  copies.block_offset = entries_end + copies.pad;
  copies.digest_eocd = copies.eocd;
  store_u32le(copies.digest_eocd.data() + 16, static_cast<uint32_t>(copies.block_offset));
  return copies;
}

}  // namespace brelvantix
