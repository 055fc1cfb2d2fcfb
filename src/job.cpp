#include "job.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>

#include "byte_reader.h"
#include "output.h"
#include "pipeline.h"
#include "utf8.h"

namespace brelvantix {

namespace {

// 22 bytes of record plus the longest comment.
constexpr uint64_t kMaxEocdSearch = 22 + 65535;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;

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
    ByteReader record(ByteView(window).subspan(s));
    if (record.u32le() != kEocdSignature) continue;
    record.skip(kEocdCommentLength - 4);
    if (record.u16le() != i) continue;
    EocdFound found;
    found.eocd.assign(window.begin() + static_cast<ptrdiff_t>(s), window.end());
    found.eocd_offset = input.size() - w + s;
    found.zip64_locator =
        s >= 20 && ByteReader(ByteView(window).subspan(s - 20)).u32le() == kZip64LocatorSignature;
    return found;
  }
  return Error{"ZIP End of Central Directory record not found"};
}

Status check_eocd_fields(const EocdFound& found) {
  const EocdRecord e = read_eocd(found.eocd);
  if (e.disk != 0 || e.cd_disk != 0 || e.disk_entries != e.total_entries) {
    return Error{"multi-disk ZIP archives are not supported"};
  }
  if (e.disk_entries == 0xFFFF || e.cd_size == 0xFFFFFFFF || e.cd_offset == 0xFFFFFFFF) {
    return Error{"Zip64 archives are not supported"};
  }
  if (found.zip64_locator) return Error{"Zip64 archives are not supported (zip64 locator present)"};
  if (uint64_t{e.cd_offset} + e.cd_size != found.eocd_offset) {
    return Error{fmt::format(
        "ZIP Central Directory is not immediately followed by the EOCD (cd_off={} cd_size={} "
        "eocd_off={})",
        e.cd_offset, e.cd_size, found.eocd_offset)};
  }
  return Unit{};
}

// An earlier APK Signing Block right in front of the central directory; a footer that
// does not hold together simply means there is none.
Result<OldSigningBlock> probe_old_block(ByteView input, uint64_t cd_offset) {
  OldSigningBlock block;
  if (cd_offset < 32) return block;
  uint8_t footer_bytes[24];
  Status read = read_buffer_at(input, cd_offset - 24, footer_bytes);
  if (!read.ok()) return read.error().context("read sig block footer");
  ByteReader footer(footer_bytes);
  const uint64_t p = footer.le(8);
  if (!std::ranges::equal(footer.bytes(kSigningBlockMagic.size()),
                          text_bytes(kSigningBlockMagic))) {
    return block;
  }
  if (p < 24 || p > cd_offset - 8) return block;
  uint8_t head[8];
  Status read_head = read_buffer_at(input, cd_offset - p - 8, head);
  if (!read_head.ok()) return read_head.error().context("read sig block head");
  if (ByteReader(head).le(8) != p) return block;
  block.present = true;
  block.offset = cd_offset - p - 8;
  block.size = p + 8;
  return block;
}

// Opens and maps input `index` into `apk`: the file the plan found at its path, or the
// APK fails as one whose input changed. It is opened through the kernel's link rules
// once; in place it is then written where that open led (the entry found for it, its
// directory held from now on), and a planned output goes where the plan looked.
Status open_input(const JobContext& context, size_t index, ApkInput& apk) {
  apk.path = context.inputs[index];
  const std::optional<PlannedOutput>& planned = context.plan.outputs[index];
  // Non-blocking: opening a FIFO read-only would otherwise wait for a writer forever.
  // Regular files ignore the flag.
  const int access = planned ? O_RDONLY : O_RDWR;
  apk.file = Fd(::open(apk.path.c_str(), access | O_CLOEXEC | O_NONBLOCK));
  if (!apk.file.valid()) return errno_error();
  const std::optional<FileId> opened = open_file_id(apk.file.get());
  if (!opened || opened != context.plan.input_files[index]) {
    return Error{std::string(kInputChanged)};
  }
  if (planned) {
    apk.output_path = planned->path;
    apk.destination = planned->entry;
    apk.planned_file = planned->file;
  } else {
    Result<std::optional<DirEntry>> located = locate_file(apk.path, *opened);
    if (!located.ok()) return located.error();
    if (!located.value()) {
      // The path still leads to the file, but through no name it has (a file removed
      // since it was opened, through /proc/self/fd): there is no name to write through.
      if (file_id(apk.path) == opened) return Error{"no path leads to the file it names"};
      return Error{std::string(kInputChanged)};  // its name led away
    }
    apk.destination = std::move(*located.value());
  }
  Result<MappedInput> mapped = open_mapped_input(apk.file.get());
  if (!mapped.ok()) return mapped.error().context("map");
  apk.mapped = std::move(mapped.value());
  return Unit{};
}

// Locates the archive in the mapped bytes and, in Check mode, orders the local headers
// for the scan.
Status locate_input(ZipalignMode zipalign, ApkInput& apk) {
  Result<LocatedArchive> located = locate_archive(apk.mapped.bytes());
  if (!located.ok()) return located.error();
  apk.archive = std::move(located.value());
  if (zipalign != ZipalignMode::Check) return Unit{};
  const std::vector<CentralDirectoryEntry>& entries = apk.archive.entries;
  Result<std::vector<size_t>> order =
      order_entries_by_offset(entries, entries.size(), apk.archive.layout.entries_end);
  if (!order.ok()) return order.error();
  apk.header_scan = make_header_scan(entries, std::move(order.value()));
  return Unit{};
}

Result<std::string> locate_and_sign(const JobContext& context, ApkInput& apk, PhaseTimer& timer) {
  Status located = locate_input(context.options.zipalign, apk);
  if (!located.ok()) return located.error();
  mark_phase(timer, "parse");
  const std::function<bool(FileId)> is_run_input = [&inputs = context.inputs](FileId id) {
    return std::ranges::any_of(inputs, [id](const std::string& path) {
      return file_id(path) == id || link_file_id(path) == id;
    });
  };
  // Ends (its head copy joined) before the caller's `apk` releases the mapping and
  // closes the file.
  ThreadScope scope;
  ApkContext apk_context{.options = context.options,
                         .input = apk,
                         .key_cell = context.key_cell,
                         .threads = context.threads,
                         .is_run_input = is_run_input,
                         .phase_timer = timer};
  return sign_apk(apk_context, scope);
}

Result<std::string> sign_input(const JobContext& context, size_t index) {
  PhaseTimer timer;
  timer.start = MonotonicClock::now();
  ApkInput apk;
  Status opened = open_input(context, index, apk);
  if (!opened.ok()) return opened.error();
  Result<std::string> signed_apk = locate_and_sign(context, apk, timer);
  // Whatever failed because the input changed under us (a record read from a vanished
  // page, a short copy, a step that saw another length) is reported as that, unless
  // the failure came after our own in-place write.
  if (!signed_apk.ok() && !apk.written_in_place && apk.file.valid() &&
      !input_unchanged(apk.mapped, apk.file.get())) {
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
  const EocdRecord record = read_eocd(eocd);
  layout.file_len = input.size();
  layout.cd_offset = record.cd_offset;
  layout.cd_size = record.cd_size;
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
  CHECK(index < context.plan.input_files.size());
  CHECK(index < context.plan.outputs.size());
  Result<std::string> outcome = sign_input(context, index);
  JobResult result;
  result.index = index;
  result.failed = !outcome.ok();
  result.text = outcome.ok() ? std::move(outcome.value()) : outcome.error().message;
  context.results.push(std::move(result));
}

}  // namespace brelvantix
