#include "output.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_attributes.h"
#include "interrupts.h"
#include "text.h"

namespace brelvantix {

TempOutput::~TempOutput() {
  if (!live_) return;
  file.reset();
  OutputLock lock = lock_outputs();
  // Best effort, the job has already failed; but what stands at the name now may be
  // somebody else's file.
  const int directory = entry_.directory->get();
  unlink_if_file(directory, entry_.name.c_str(), id_);
  unregister_temp_file(directory, entry_.name);
}

std::string destination_changed(const std::string& destination) {
  return fmt::format("{} changed while the APK was being signed; nothing was replaced",
                     destination);
}

namespace {

// The planned file at `destination`, opened to pass its attributes on, or nothing when
// nothing stands there; destination_changed when another file does. Looked at without
// following a link: the plan followed those. Opened for reading where it may be, so that
// its extended attributes can be read without /proc.
Result<Fd> open_planned(const DirEntry& destination, std::optional<FileId> planned) {
  const int directory = destination.directory->get();
  const char* name = destination.name.c_str();
  Fd found(::openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  const std::optional<FileId> now = found.valid() ? open_file_id(found.get()) : std::nullopt;
  if (!now) return Fd();
  if (now != planned) return Error{destination_changed(destination.shown)};
  Fd readable(::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (readable.valid() && open_file_id(readable.get()) == planned) return readable;
  return found;
}

}  // namespace

Status TempOutput::commit(const DirEntry& destination, const Replacing& replacing,
                          const std::function<Status()>& check_input) {
  CHECK(live_ && file.valid());
  CHECK(destination.directory == entry_.directory);
  if (replacing.input) {
    // The input's own name is about to go to this file, and the old file with it: its
    // bytes must be on disk first, or a crash soon after leaves the user with neither.
    // Done before the lock, so an interrupt need not wait for a large flush.
    Status flushed = flush_file_data(file.get());
    if (!flushed.ok()) return Error{format_write_error(flushed.error().message)};
  }
  OutputLock lock = lock_outputs();
  // The file whose place the output takes passes its attributes on: the input, or the
  // file the plan found at the destination. Anything else standing there now is not ours
  // to replace.
  Fd existing;
  int source = -1;
  if (replacing.input) {
    source = replacing.input->fd;
  } else {
    Result<Fd> planned = open_planned(destination, replacing.planned);
    if (!planned.ok()) return planned.error();
    existing = std::move(planned.value());
    source = existing.get();
  }
  Status attributes = Unit{};
  if (source >= 0) {
    attributes = carry_file_attributes(source, file.get());
  } else if (::fchmod(file.get(), 0666 & ~creation_mask()) != 0) {
    attributes = errno_error();
  }
  if (!attributes.ok()) return Error{format_write_error(attributes.error().message)};
  // Some file systems (NFS, quotas) report a failed write only here.
  Status closed = file.close();
  if (!closed.ok()) return Error{format_write_error(closed.error().message)};
  Status input = check_input();
  if (!input.ok()) return input;
  if (entry_file(entry_) != id_) {
    return Error{fmt::format("{} was replaced while it was written", entry_.shown)};
  }
  Status replaced = replacing.input ? replace_input(entry_, id_, destination, *replacing.input)
                                    : replace_output(entry_, id_, destination, replacing.planned);
  unregister_temp_file(entry_.directory->get(), entry_.name);
  live_ = false;  // in place now, or already removed
  return replaced;
}

namespace {

constexpr std::string_view kTempSuffix = ".brelvantix-tmp";

// The longest file name the directory `parent` takes (the working directory when it is
// empty); 255 where it cannot be asked.
size_t name_limit(std::string_view parent) {
  const std::string directory = parent.empty() ? std::string(".") : std::string(parent);
  const long limit = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : 255;
}

// The same, for a directory held open.
size_t name_limit(int directory) {
  const long limit = ::fpathconf(directory, _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : 255;
}

// FNV-1a: enough to tell apart names that share a long prefix.
uint64_t name_hash(std::string_view name) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (unsigned char c : name) hash = (hash ^ c) * 0x100000001b3u;
  return hash;
}

// ".{name}.brelvantix-tmp" within `limit` bytes. The name's bytes stay as they are: two
// destinations whose names differ only in bytes that are not UTF-8 must not share one.
std::string temp_file_name(std::string_view name, size_t limit) {
  std::string hash;
  if (1 + name.size() + kTempSuffix.size() > limit) {
    hash = fmt::format("~{:016x}", name_hash(name));
    const size_t room = limit - std::min(limit, 1 + hash.size() + kTempSuffix.size());
    size_t keep = std::min(room, name.size());
    // Cut between characters, so that a name in UTF-8 stays so.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
    name = name.substr(0, keep);
  }
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on a chain of +.
  std::string out = ".";
  out.append(name).append(hash).append(kTempSuffix);
  return out;
}

}  // namespace

std::string temp_output_path(const std::string& destination, std::optional<size_t> name_max) {
  // The final component counts only when it is a normal name: not "..", not the root.
  const std::optional<PathFileName> split = split_file_name(destination);
  if (!split) {
    std::string out = destination;
    if (!out.empty() && out.back() != '/') out += '/';
    return out + "." + std::string(kTempSuffix);
  }
  const size_t limit = name_max ? *name_max : name_limit(split->parent);
  return std::string(split->parent) + temp_file_name(split->name, limit);
}

std::string temp_file_name(const DirEntry& destination) {
  return temp_file_name(destination.name, name_limit(destination.directory->get()));
}

namespace {

int create_exclusive(int directory, const std::string& name) {
  return ::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
}

Error temp_error(const std::string& path, int error) {
  return Error{fmt::format("{}: {}", path, os_error_text(error))};
}

}  // namespace

Result<TempOutput> create_temp_output(const DirEntry& destination,
                                      const std::function<bool(FileId)>& is_run_input) {
  if (!destination.directory) {
    // The plan found no directory there; nothing is looked for again.
    return temp_error(temp_output_path(destination.shown, 255), destination.missing);
  }
  const int directory = destination.directory->get();
  const size_t limit = name_limit(directory);
  DirEntry temp{destination.directory, 0, temp_file_name(destination.name, limit),
                temp_output_path(destination.shown, limit)};
  OutputLock lock = lock_outputs();
  // Known to the clean-up before it exists: everything that allocates happens here.
  register_temp_file(directory, temp.name);
  int fd = create_exclusive(directory, temp.name);
  if (fd < 0 && errno == EEXIST) {
    // A leftover of a killed run, another run's file, or a link planted there: ours to
    // replace, but never an input of this run that happens to bear the name.
    std::optional<FileId> existing = file_id_at(directory, temp.name.c_str());
    if (existing && is_run_input && is_run_input(*existing)) {
      unregister_temp_file(directory, temp.name);
      return temp_error(temp.shown, EEXIST);
    }
    if (::unlinkat(directory, temp.name.c_str(), 0) != 0 && errno != ENOENT) {
      const int error = errno;
      unregister_temp_file(directory, temp.name);
      return temp_error(temp.shown, error);
    }
    fd = create_exclusive(directory, temp.name);
  }
  if (fd < 0) {
    const int error = errno;
    unregister_temp_file(directory, temp.name);
    return temp_error(temp.shown, error);
  }
  Fd file(fd);
  const std::optional<FileId> id = open_file_id(fd);
  if (!id) {
    const int error = errno;
    ::unlinkat(directory, temp.name.c_str(), 0);
    unregister_temp_file(directory, temp.name);
    return temp_error(temp.shown, error);
  }
  temp_file_created(directory, temp.name, *id);
  return TempOutput(std::move(file), std::move(temp), *id);
}

namespace {

// The kernel refuses this way of copying between these two files; try the next one.
bool copy_unsupported(int error) {
  return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL ||
         error == EBADF || error == ENOTSUP;
}

}  // namespace

Result<Fd> copy_head(int input_fd, uint64_t length, Fd output, CopyWay first,
                     const std::atomic<bool>* cancel) {
  // Pieces small enough that a cancelled copy stops soon after it is told to.
  static constexpr uint64_t kPiece = 64 << 20;
  uint64_t copied = 0;
  using Way = CopyWay;
  Way way = first;
  while (copied < length) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return Error{"cancelled"};
    size_t want = static_cast<size_t>(std::min<uint64_t>(length - copied, kPiece));
    ssize_t n = -1;
    if (way == Way::CopyFileRange) {
      loff_t in_off = static_cast<loff_t>(copied), out_off = static_cast<loff_t>(copied);
      n = ::copy_file_range(input_fd, &in_off, output.get(), &out_off, want, 0);
      if (n < 0 && copy_unsupported(errno)) {
        way = Way::Sendfile;
        continue;
      }
    } else if (way == Way::Sendfile) {
      off_t in_off = static_cast<off_t>(copied);
      // sendfile writes at the output's file position; keep it where the copy stands.
      if (::lseek(output.get(), static_cast<off_t>(copied), SEEK_SET) < 0) {
        way = Way::ReadWrite;
        continue;
      }
      n = ::sendfile(output.get(), input_fd, &in_off, want);
      if (n < 0 && copy_unsupported(errno)) {
        way = Way::ReadWrite;
        continue;
      }
    } else {
      static constexpr size_t kBufferSize = 1 << 20;
      std::vector<uint8_t> buffer(std::min<size_t>(want, kBufferSize));
      n = ::pread(input_fd, buffer.data(), buffer.size(), static_cast<off_t>(copied));
      if (n > 0) {
        Status written =
            pwrite_all(output.get(), ByteView(buffer.data(), static_cast<size_t>(n)), copied);
        if (!written.ok()) return written.error();
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{os_error_text(errno)};
    }
    if (n == 0) break;  // the input ended early
    copied += static_cast<uint64_t>(n);
  }
  if (copied < length) return Error{fmt::format("short copy: {} of {} bytes", copied, length)};
  return output;
}

Result<uint64_t> write_tail(uint64_t offset, int fd, ByteView first, ByteView second,
                            ByteView third, uint64_t* written_end) {
  uint64_t at = offset;
  for (ByteView piece : {first, second, third}) {
    Status written = pwrite_all(fd, piece, at, written_end);
    if (!written.ok()) return Error{format_write_error(written.error().message)};
    at += piece.size();
  }
  return at - offset;
}

std::string format_write_error(const std::string& io_error) { return "write: " + io_error; }

std::string format_truncate_error(const std::string& io_error) { return "truncate: " + io_error; }

namespace {

// Both names live in the one directory `directory`.
bool exchange_names(int directory, const std::string& a, const std::string& b) {
  return ::renameat2(directory, a.c_str(), directory, b.c_str(), RENAME_EXCHANGE) == 0;
}

Error replace_error(const DirEntry& destination, const DirEntry& temp, int error) {
  return Error{
      fmt::format("replace {} with {}: {}", destination.shown, temp.shown, os_error_text(error))};
}

// After a successful exchange the temporary name holds the old file: unlink it. When
// that fails (a directory, say, that the exchange met at the destination), the names are
// exchanged back and the new file dropped; nothing is hidden.
Status drop_exchanged(int directory, const DirEntry& temp, FileId temp_id,
                      const DirEntry& destination) {
  if (::unlinkat(directory, temp.name.c_str(), 0) == 0) return Unit{};
  const int error = errno;
  // Another run on the same destination took the name for its own temporary file and
  // removed what stood there: the old file is gone, which is all we wanted. Exchanging
  // back now would put that run's unfinished file in the destination's place.
  if (error == ENOENT) return Unit{};
  if (exchange_names(directory, temp.name, destination.name)) {
    unlink_if_file(directory, temp.name.c_str(), temp_id);
  }
  return replace_error(destination, temp, error);
}

// The kernel or the file system cannot exchange names at all.
bool exchange_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

// A new name for the finished file where nothing stands, taken only while nothing does.
// Where the file system cannot refuse to replace (no RENAME_NOREPLACE), a look and a
// plain rename: two steps.
Status rename_onto_nothing(int directory, const DirEntry& temp, FileId temp_id,
                           const DirEntry& destination) {
  const char* from = temp.name.c_str();
  const char* to = destination.name.c_str();
  if (::renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) return Unit{};
  int error = errno;
  if (error == EEXIST || (exchange_unsupported(error) && file_id_at(directory, to))) {
    unlink_if_file(directory, from, temp_id);
    return Error{destination_changed(destination.shown)};
  }
  if (exchange_unsupported(error)) {
    if (::renameat(directory, from, directory, to) == 0) return Unit{};
    error = errno;
  }
  unlink_if_file(directory, from, temp_id);
  return replace_error(destination, temp, error);
}

// How putting the finished file in place of the file `expected` went.
enum class Swap : uint8_t {
  Exchanged,  // names exchanged: the temporary name holds the old file
  Renamed,    // no exchange on this file system: renamed over it, after a last look
  Gone,       // nothing stands at the destination (any more)
  Other,      // something else stands there: nothing was replaced
  Failed,     // the exchange or the rename failed otherwise (`error`)
};

struct SwapOutcome {
  Swap swap;
  int error = 0;
};

// Puts the temporary file onto `expected` at `destination` (absent: onto nothing, which
// is left to the caller): by an exchange, after which the temporary name must hold that
// file, else the names go back; where the file system cannot exchange, by a look and a
// plain rename, two steps.
SwapOutcome swap_onto(int directory, const DirEntry& temp, const DirEntry& destination,
                      std::optional<FileId> expected) {
  const char* to = destination.name.c_str();
  const std::optional<FileId> now = file_id_at(directory, to);
  if (!now) return {Swap::Gone};
  if (now != expected) return {Swap::Other};
  if (!exchange_names(directory, temp.name, destination.name)) {
    const int error = errno;
    if (error == ENOENT) return {Swap::Gone};  // it left the name just now
    if (!exchange_unsupported(error)) return {Swap::Failed, error};
    const std::optional<FileId> last = file_id_at(directory, to);
    if (!last) return {Swap::Gone};
    if (last != expected) return {Swap::Other};
    if (::renameat(directory, temp.name.c_str(), directory, to) == 0) return {Swap::Renamed};
    return {Swap::Failed, errno};
  }
  if (file_id_at(directory, temp.name.c_str()) != expected) {
    // Another file took the name between the look and the exchange: it goes back. Should
    // that fail, the temporary name holds that file, which is not ours to remove.
    (void)exchange_names(directory, temp.name, destination.name);
    return {Swap::Other};
  }
  return {Swap::Exchanged};
}

}  // namespace

Status replace_output(const DirEntry& temp, FileId temp_id, const DirEntry& destination,
                      std::optional<FileId> planned) {
  const int directory = destination.directory->get();
  const SwapOutcome outcome = swap_onto(directory, temp, destination, planned);
  switch (outcome.swap) {
    case Swap::Exchanged:
      return drop_exchanged(directory, temp, temp_id, destination);
    case Swap::Renamed:
      return Unit{};
    case Swap::Gone:
      // The planned file gone is no harm: the name is free, and taken only while it is.
      return rename_onto_nothing(directory, temp, temp_id, destination);
    case Swap::Other:
      unlink_if_file(directory, temp.name.c_str(), temp_id);
      return Error{destination_changed(destination.shown)};
    case Swap::Failed:
      break;
  }
  unlink_if_file(directory, temp.name.c_str(), temp_id);
  return replace_error(destination, temp, outcome.error);
}

Status replace_input(const DirEntry& temp, FileId temp_id, const DirEntry& destination,
                     const OpenedInput& input) {
  const int directory = destination.directory->get();
  const SwapOutcome outcome = swap_onto(directory, temp, destination, input.id);
  switch (outcome.swap) {
    case Swap::Exchanged:
      // The exchange on disk before the old file goes; should that fail, the old file
      // takes its name back and the success is not reported.
      if (Status flushed = flush_directory(directory, input.fd); !flushed.ok()) {
        if (exchange_names(directory, temp.name, destination.name)) {
          unlink_if_file(directory, temp.name.c_str(), temp_id);
        }
        return Error{format_write_error(flushed.error().message)};
      }
      return drop_exchanged(directory, temp, temp_id, destination);
    case Swap::Renamed: {
      // Nothing to put back now: the old file is gone, the new one complete.
      Status flushed = flush_directory(directory, input.fd);
      if (!flushed.ok()) return Error{format_write_error(flushed.error().message)};
      return Unit{};
    }
    case Swap::Gone:  // never recreated at a name the input has left
    case Swap::Other:
      unlink_if_file(directory, temp.name.c_str(), temp_id);
      return Error{std::string(kInputChanged)};
    case Swap::Failed:
      break;
  }
  unlink_if_file(directory, temp.name.c_str(), temp_id);
  return replace_error(destination, temp, outcome.error);
}

}  // namespace brelvantix
