#include "job.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "output.h"
#include "pipeline.h"
#include "utf8.h"

namespace brelvantix {

namespace {

// 22 bytes of record plus the longest comment.
constexpr uint64_t kMaxEocdSearch = 22 + 65535;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;

uint64_t load_u64le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

struct EocdFound {
  Bytes eocd;  // record and comment
  uint64_t eocd_offset = 0;
  bool zip64_locator = false;
};

// The record nearest the end whose comment length matches the bytes after it exactly.
Result<EocdFound> find_eocd(ByteView input) {
  uint64_t w = std::min<uint64_t>(input.size(), kMaxEocdSearch);
  Bytes window(w);
  Status read = read_buffer_at(input, input.size() - w, window);
  if (!read.ok()) return read.error().context("read tail");
  for (uint64_t i = 0; i + kEocdSize <= w; ++i) {
    uint64_t s = w - kEocdSize - i;
    if (load_u32le(&window[s]) != kEocdSignature) continue;
    if (load_u16le(&window[s + 20]) != i) continue;
    EocdFound found;
    found.eocd.assign(window.begin() + static_cast<ptrdiff_t>(s), window.end());
    found.eocd_offset = input.size() - w + s;
    found.zip64_locator = s >= 20 && load_u32le(&window[s - 20]) == kZip64LocatorSignature;
    return found;
  }
  return Error{"ZIP End of Central Directory record not found"};
}

Status check_eocd_fields(const EocdFound& found) {
  const uint8_t* e = found.eocd.data();
  uint16_t disk = load_u16le(e + 4), cd_disk = load_u16le(e + 6);
  uint16_t disk_entries = load_u16le(e + 8), total_entries = load_u16le(e + 10);
  uint32_t cd_size = load_u32le(e + 12), cd_offset = load_u32le(e + 16);
  if (disk != 0 || cd_disk != 0 || disk_entries != total_entries) {
    return Error{"multi-disk ZIP archives are not supported"};
  }
  if (disk_entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    return Error{"Zip64 archives are not supported"};
  }
  if (found.zip64_locator) return Error{"Zip64 archives are not supported (zip64 locator present)"};
  if (uint64_t{cd_offset} + cd_size != found.eocd_offset) {
    return Error{fmt::format(
        "ZIP Central Directory is not immediately followed by the EOCD (cd_off={} cd_size={} "
        "eocd_off={})",
        cd_offset, cd_size, found.eocd_offset)};
  }
  return Unit{};
}

// An earlier APK Signing Block right in front of the central directory; a footer that
// does not hold together simply means there is none.
Result<OldSigningBlock> probe_old_block(ByteView input, uint64_t cd_offset) {
  OldSigningBlock block;
  if (cd_offset < 32) return block;
  uint8_t footer[24];
  Status read = read_buffer_at(input, cd_offset - 24, footer);
  if (!read.ok()) return read.error().context("read sig block footer");
  if (std::memcmp(footer + 8, kSigningBlockMagic.data(), kSigningBlockMagic.size()) != 0)
    return block;
  uint64_t p = load_u64le(footer);
  if (p < 24 || p > cd_offset - 8) return block;
  uint8_t head[8];
  Status read_head = read_buffer_at(input, cd_offset - p - 8, head);
  if (!read_head.ok()) return read_head.error().context("read sig block head");
  if (load_u64le(head) != p) return block;
  block.present = true;
  block.offset = cd_offset - p - 8;
  block.size = p + 8;
  return block;
}

// Everything the job owns while sign_apk runs, over the open and mapped input that the
// caller keeps: the thread scope declared here ends (its head copy joined) before the
// mapping is released and the file closed.
Result<std::string> sign_mapped(const JobContext& context, size_t index, PhaseTimer& timer,
                                const std::string& open_path, Fd& input_file,
                                const MappedInput& mapped_input, bool& input_written) {
  const std::string& input_path = context.inputs[index];
  const std::optional<std::string>& output_path = context.outputs[index];
  const JobOptions& options = context.options;
  ByteView input = mapped_input.bytes();
  Result<LocatedArchive> located = locate_archive(input);
  if (!located.ok()) return located.error();
  const Bytes& eocd = located.value().eocd;
  const ApkLayout& layout = located.value().layout;
  const OldSigningBlock& old_block = located.value().old_block;
  std::vector<CentralDirectoryEntry>& entries = located.value().entries;
  CurrentCentralDirectory& central_directory = located.value().central_directory;
  const std::vector<std::string>& removed_names = located.value().removed_names;
  uint64_t entry_count = entries.size();
  ByteView input_cd = input.subspan(layout.cd_offset, layout.cd_size);

  const std::function<bool(FileId)> is_run_input = [&inputs = context.inputs](FileId id) {
    return std::ranges::any_of(inputs, [id](const std::string& path) {
      return file_id(path) == id || link_file_id(path) == id;
    });
  };
  KeyCell& key_cell = context.key_cell;
  RewriteInput rewrite_input{[&key_cell] { return wait_for_digest_algorithm(key_cell); },
                             input_cd,
                             input_file.get(),
                             layout.entries_end,
                             options.lib_page_size,
                             context.threads};

  HeaderScan header_scan;
  std::optional<std::vector<CentralDirectoryEntry>> check_entries;
  if (options.zipalign == ZipalignMode::Check) {
    Result<std::vector<size_t>> order =
        order_entries_by_offset(entries, entries.size(), layout.entries_end);
    if (!order.ok()) return order.error();
    header_scan = make_header_scan(entries, std::move(order.value()));
    check_entries = std::move(entries);
  } else {
    entries.clear();
    entries.shrink_to_fit();
  }

  uint64_t entries_end = layout.entries_end;
  mark_phase(timer, "parse");

  ThreadScope scope;
  ApkContext apk{
      std::move(header_scan),
      options.v2,
      options.v3,
      options.timing,
      options.zipalign,
      output_path ? *output_path : open_path,
      rewrite_input,
      layout,
      old_block,
      eocd,
      central_directory,
      entry_count,
      entries_end,
      timer,
      check_entries,
      input,
      options.lib_page_size,
      output_path,
      input_file,
      mapped_input,
      context.key_cell,
      context.threads,
      input_path,
      removed_names,
      is_run_input,
  };
  Result<std::string> signed_apk = sign_apk(apk, scope);
  input_written = apk.input_written;
  return signed_apk;
}

// Where an in-place job writes: the input as typed, so messages show the user's own
// path; but a symbolic link stays a link, and its target is what is signed (a rewrite's
// temporary file then goes beside the target). The link is resolved once, here.
std::string in_place_path(const std::string& input_path) {
  struct stat st {};
  if (::lstat(input_path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return input_path;
  return canonical_path(input_path).value_or(input_path);
}

Result<std::string> sign_input(const JobContext& context, size_t index) {
  PhaseTimer timer;
  timer.start = MonotonicClock::now();
  const std::string& input_path = context.inputs[index];
  const std::optional<std::string>& output_path = context.outputs[index];
  const std::string open_path = output_path ? input_path : in_place_path(input_path);
  // Non-blocking: opening a FIFO read-only would otherwise wait for a writer forever.
  // Regular files ignore the flag.
  int flags = (output_path ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK;
  Fd input_file(::open(open_path.c_str(), flags));
  if (!input_file.valid()) return errno_error();

  Result<MappedInput> mapped = open_mapped_input(input_file.get());
  if (!mapped.ok()) return mapped.error().context("map");
  bool input_written = false;
  Result<std::string> signed_apk =
      sign_mapped(context, index, timer, open_path, input_file, mapped.value(), input_written);
  // Whatever failed because the input changed under us (a record read from a vanished
  // page, a short copy, a step that saw another length) is reported as that, unless
  // the failure came after our own in-place write.
  if (!signed_apk.ok() && !input_written && input_file.valid() &&
      !input_unchanged(mapped.value(), input_file.get())) {
    return Error{std::string(kInputChanged)};
  }
  return signed_apk;
}

}  // namespace

// ---- Locating the archive's records (kept apart so that it can be fuzzed on bytes) ----

Result<LocatedArchive> locate_archive(ByteView input) {
  if (input.size() < kEocdSize) return Error{"file too small to be a ZIP"};

  Result<EocdFound> found = find_eocd(input);
  if (!found.ok()) return found.error();
  Status fields = check_eocd_fields(found.value());
  if (!fields.ok()) return fields.error();
  LocatedArchive archive;
  archive.eocd = std::move(found.value().eocd);
  const Bytes& eocd = archive.eocd;

  ApkLayout& layout = archive.layout;
  layout.file_len = input.size();
  layout.cd_offset = load_u32le(eocd.data() + 16);
  layout.cd_size = load_u32le(eocd.data() + 12);
  layout.eocd_offset = found.value().eocd_offset;
  Result<OldSigningBlock> old = probe_old_block(input, layout.cd_offset);
  if (!old.ok()) return old.error();
  archive.old_block = old.value();
  const OldSigningBlock& old_block = archive.old_block;
  layout.entries_end = old_block.present ? old_block.offset : layout.cd_offset;

  ByteView input_cd = input.subspan(layout.cd_offset, layout.cd_size);
  Result<CentralDirectory> parsed = parse_central_directory(input_cd);
  if (!parsed.ok()) return parsed.error();
  std::vector<CentralDirectoryEntry>& entries = archive.entries;
  entries = std::move(parsed.value().entries);
  std::vector<EntryClass>& classes = parsed.value().classes;

  // Stale entries leave the central directory; their local records stay where they are.
  CurrentCentralDirectory& central_directory = archive.central_directory;
  central_directory.bytes = input_cd;
  std::vector<std::string>& removed_names = archive.removed_names;
  bool all_kept = std::all_of(classes.begin(), classes.end(),
                              [](EntryClass c) { return c == EntryClass::Keep; });
  if (!all_kept) {
    Bytes kept;
    kept.reserve(layout.cd_size);
    size_t next = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      CentralDirectoryEntry entry = entries[i];
      if (classes[i] != EntryClass::Keep) {
        removed_names.push_back(
            lossy_utf8(input_cd.subspan(entry.name_start, entry.name_end - entry.name_start)));
        continue;
      }
      uint64_t new_start = kept.size();
      kept.insert(kept.end(), input_cd.begin() + static_cast<ptrdiff_t>(entry.record_start),
                  input_cd.begin() + static_cast<ptrdiff_t>(entry.record_end));
      uint64_t shift = entry.record_start - new_start;
      entry.record_start -= shift;
      entry.record_end -= shift;
      entry.name_start -= shift;
      entry.name_end -= shift;
      entries[next++] = entry;
    }
    entries.resize(next);
    central_directory.own(std::move(kept));
  }
  classes.clear();
  classes.shrink_to_fit();
  // The written EOCD counts records in 16 bits.
  if (entries.size() > kMaxZipEntries) {
    return Error{"more than 65535 entries needs Zip64, which is not supported"};
  }
  return archive;
}

void run_job(const JobContext& context, size_t index) {
  CHECK(index < context.inputs.size());
  CHECK(index < context.outputs.size());
  Result<std::string> outcome = sign_input(context, index);
  JobResult result;
  result.index = index;
  result.failed = !outcome.ok();
  result.text = outcome.ok() ? std::move(outcome.value()) : outcome.error().message;
  context.results.push(std::move(result));
}

}  // namespace brelvantix
