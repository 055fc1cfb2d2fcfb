#include "job.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

// The file open at `fd` must be `expected`: another one is an input that changed (its
// path led elsewhere since it was looked at). A look that fails says why.
Status opened_file_is(int fd, std::optional<FileId> expected) {
  Result<FileId> id = open_file_id(fd);
  if (!id.ok()) return id.error();
  if (id.value() != expected) return Error{std::string(kInputChanged)};
  return Unit{};
}

// The file an input's path leads to, opened: only a regular file, and only the one
// `found` there (or a directory, which fails as it always did). It is opened at the entry
// it lives at, without following a link there, so that what is opened is what was looked
// at; the entry comes back in `entry` (none for a file that has no name and is only read).
Result<Fd> open_found(const std::string& path, FileId found, int access, DirEntry& entry) {
  if (found.type == S_IFDIR) {
    // Nothing to sign; but opening a directory has no side effect, and it fails as it
    // always has (in place: "Is a directory"; read-only, at its mapping).
    Fd directory(::open(path.c_str(), access | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
    if (!directory.valid()) return errno_error();
    return directory;
  }
  if (found.type != S_IFREG) return Error{"not a regular file"};
  Result<std::optional<DirEntry>> located = locate_file(path, found);
  if (!located.ok()) return located.error();
  if (!located.value()) {
    // The path may still lead to the file, but through no name it has (a file removed
    // since it was opened, a memfd, through /proc/PID/fd). Signed in place, there is no
    // name to write through; only read, none is needed: the file is opened through a look
    // of its own, which opens nothing, and only once that look found the file.
    Fd looked(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!looked.valid()) {
      if (errno == ENOENT || errno == ENOTDIR) return Error{std::string(kInputChanged)};
      return errno_error();
    }
    if (Status same = opened_file_is(looked.get(), found); !same.ok()) return same.error();
    if (access != O_RDONLY) return Error{"no path leads to the file it names"};
    Fd file(::open(proc_fd_path(looked.get()).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return errno_error();
    return file;
  }
  entry = std::move(*located.value());
  // Non-blocking: should a FIFO take the name meanwhile, opening it must not wait for a
  // writer forever. Regular files ignore the flag.
  Fd file(::openat(entry.directory->get(), entry.name.c_str(),
                   access | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    // A link put at the name since it was looked at: not the file found.
    if (errno == ELOOP) return Error{std::string(kInputChanged)};
    return errno_error();
  }
  return file;
}

// Opens and maps input `index` into `apk`: the file the plan found at its path, or the
// APK fails as one whose input changed. The path is first only looked at (O_PATH: the
// kernel follows its links under its rules and opens nothing: no device is opened, no
// terminal acquired, no FIFO woken), and compared with the plan; only then is the file
// opened (open_found), and checked once more. In place it is then written where it was
// found (the entry's directory held from now on); a planned output goes where the plan
// looked.
Status open_input(const JobContext& context, size_t index, ApkInput& apk) {
  apk.path = context.inputs[index];
  const std::optional<PlannedOutput>& planned = context.plan.outputs[index];
  const std::optional<FileId>& found = context.plan.inputs[index].file;
  {
    // Closed before the file is opened: a run counts the descriptors its jobs need.
    Fd looked(::open(apk.path.c_str(), O_PATH | O_CLOEXEC));
    if (!looked.valid()) return errno_error();
    if (Status same = opened_file_is(looked.get(), found); !same.ok()) return same;
  }
  DirEntry entry;
  Result<Fd> opened = open_found(apk.path, *found, planned ? O_RDONLY : O_RDWR, entry);
  if (!opened.ok()) return opened.error();
  apk.file = std::move(opened.value());
  if (Status same = opened_file_is(apk.file.get(), found); !same.ok()) return same;
  if (planned) {
    apk.output_path = planned->path;
    apk.destination = planned->entry;
    apk.planned_file = planned->file;
  } else {
    apk.destination = std::move(entry);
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
  if (!located.ok()) return explain_failure(apk, located.error());
  mark_phase(timer, "parse");
  // By what the plan found, never by the paths looked up again: a link retargeted since
  // must not turn an input into a leftover.
  const std::function<bool(FileId)> is_run_input = [&plan = context.plan](FileId id) {
    return plan.is_input(id);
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

// A job's turns at a file that one job signs in place while others read it or replace
// another of its names (the plan's FileTurns). The job that signs it in place holds its
// turn at signing from before it opens its input (its stamp taken then) until it is
// done, and takes the readers' turn while it writes the tail; a job that reads it holds
// that turn from before it opens its input until it is done. One that only replaces
// another name takes the signing turn while it puts its output in place, before the end
// hold (as the job signing in place takes its turns), unless it reads such a file too:
// then it takes both turns at once, before it opens its input, so that two jobs that need
// two turns each never wait for each other.
struct Turns {
  std::unique_lock<std::mutex> first;
  std::unique_lock<std::mutex> second;
  std::mutex* at_commit = nullptr;  // the signing turn, for the commit to take
  std::mutex* at_tail = nullptr;    // the readers' turn, for an in-place tail write to take
};

Turns wait_for_turns(const OutputPlan& plan, size_t index) {
  FileTurns* file = plan.inputs[index].shared_file.get();
  const std::optional<PlannedOutput>& planned = plan.outputs[index];
  Turns turns;
  if (!planned) {
    if (file == nullptr) return turns;
    turns.first = std::unique_lock<std::mutex>(file->signing);
    turns.at_tail = &file->reading;
    return turns;
  }
  FileTurns* replaced = planned->shared_file.get();
  if (file == nullptr) {
    turns.at_commit = replaced == nullptr ? nullptr : &replaced->signing;
    return turns;
  }
  if (replaced == nullptr) {
    turns.first = std::unique_lock<std::mutex>(file->reading);
    return turns;
  }
  turns.first = std::unique_lock<std::mutex>(file->reading, std::defer_lock);
  turns.second = std::unique_lock<std::mutex>(replaced->signing, std::defer_lock);
  std::lock(turns.first, turns.second);
  return turns;
}

Result<std::string> sign_input(const JobContext& context, size_t index) {
  const Turns turns = wait_for_turns(context.plan, index);
  PhaseTimer timer;
  timer.start = MonotonicClock::now();
  ApkInput apk;
  apk.shared_file = turns.at_commit;
  apk.tail_turn = turns.at_tail;
  Status opened = open_input(context, index, apk);
  if (!opened.ok()) return opened.error();
  return locate_and_sign(context, apk, timer);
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

size_t job_descriptors(const OutputPlan& plan, size_t index, ZipalignMode zipalign) {
  if (!plan.inputs[index].file) return 1;
  constexpr size_t kInput = 1;
  if (const std::optional<PlannedOutput>& output = plan.outputs[index]) {
    return kInput + output_descriptors(output->file.has_value());
  }
  constexpr size_t kDirectory = 1;
  const bool may_realign = zipalign != ZipalignMode::Off;
  return kInput + kDirectory + (may_realign ? output_descriptors(false) : 0);
}

void run_job(const JobContext& context, size_t index) {
  CHECK(index < context.inputs.size());
  CHECK(index < context.plan.inputs.size());
  CHECK(index < context.plan.outputs.size());
  Result<std::string> outcome = sign_input(context, index);
  JobResult result;
  result.index = index;
  result.failed = !outcome.ok();
  result.text = outcome.ok() ? std::move(outcome.value()) : outcome.error().message;
  context.results.push(std::move(result));
}

}  // namespace brelvantix
