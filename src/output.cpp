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
#include "utf8.h"

namespace brelvantix {

TempOutput::~TempOutput() {
  if (!live_) return;
  file.reset();
  OutputLock lock = lock_outputs();
  // Best effort, the job has already failed; but what stands at the name now may be
  // somebody else's file.
  if (link_file_id(path_) == id_) ::unlink(path_.c_str());
  unregister_temp_file(path_);
}

std::string destination_changed(const std::string& destination) {
  return fmt::format("{} changed while the APK was being signed; nothing was replaced",
                     destination);
}

Status TempOutput::commit(const std::string& destination, const Replacing& replacing,
                          const std::function<Status()>& check_input) {
  CHECK(live_ && file.valid());
  if (replacing.input) {
    // The input's own name is about to go to this file, and the old file with it: its
    // bytes must be on disk first, or a crash soon after leaves the user with neither.
    // Done before the lock, so an interrupt need not wait for a large flush.
    Status flushed = flush_file_data(file.get());
    if (!flushed.ok()) return Error{format_write_error(flushed.error().message)};
  }
  OutputLock lock = lock_outputs();
  // The file whose place the output takes passes its attributes on: the input, or the
  // file the plan found at the destination, looked at without following a link (the
  // plan resolved those). Anything else standing there now is not ours to replace.
  Fd existing;
  int source = -1;
  if (replacing.input) {
    source = replacing.input->fd;
  } else {
    existing = Fd(::open(destination.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    const std::optional<FileId> now =
        existing.valid() ? open_file_id(existing.get()) : std::nullopt;
    if (now && now != replacing.planned) return Error{destination_changed(destination)};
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
  if (link_file_id(path_) != id_) {
    return Error{fmt::format("{} was replaced while it was written", path_)};
  }
  Status replaced = replacing.input ? replace_input(path_, id_, destination, *replacing.input)
                                    : replace_output(path_, id_, destination, replacing.planned);
  unregister_temp_file(path_);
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

// FNV-1a: enough to tell apart names that share a long prefix.
uint64_t name_hash(std::string_view name) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (unsigned char c : name) hash = (hash ^ c) * 0x100000001b3u;
  return hash;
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
  const std::string parent(split->parent);
  std::string name = lossy_utf8(text_bytes(split->name));
  const size_t limit = name_max ? *name_max : name_limit(parent);
  if (1 + name.size() + kTempSuffix.size() > limit) {
    const std::string hash = fmt::format("~{:016x}", name_hash(split->name));
    const size_t room = limit - std::min(limit, 1 + hash.size() + kTempSuffix.size());
    size_t keep = std::min(room, name.size());
    // Cut between characters, so the name stays valid UTF-8.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
    name = name.substr(0, keep) + hash;
  }
  return parent + "." + name + std::string(kTempSuffix);
}

namespace {

int create_exclusive(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

Error temp_error(const std::string& path, int error) {
  return Error{fmt::format("{}: {}", path, os_error_text(error))};
}

}  // namespace

Result<TempOutput> create_temp_output(const std::string& destination,
                                      const std::function<bool(FileId)>& is_run_input) {
  std::string path = temp_output_path(destination);
  OutputLock lock = lock_outputs();
  int fd = create_exclusive(path);
  if (fd < 0 && errno == EEXIST) {
    // A leftover of a killed run, another run's file, or a link planted there: ours to
    // replace, but never an input of this run that happens to bear the name.
    std::optional<FileId> existing = link_file_id(path);
    if (existing && is_run_input && is_run_input(*existing)) return temp_error(path, EEXIST);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return temp_error(path, errno);
    fd = create_exclusive(path);
  }
  if (fd < 0) return temp_error(path, errno);
  Fd file(fd);
  std::optional<FileId> id = open_file_id(fd);
  if (!id) {
    const int error = errno;
    ::unlink(path.c_str());
    return temp_error(path, error);
  }
  register_temp_file(path, *id);
  return TempOutput(std::move(file), std::move(path), *id);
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

bool exchange_names(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

Error replace_error(const std::string& destination, const std::string& temp_path, int error) {
  return Error{fmt::format("replace {} with {}: {}", destination, temp_path, os_error_text(error))};
}

// After a successful exchange the temporary name holds the old file: unlink it. When
// that fails (a directory, say, that appeared since the plan), the names are exchanged
// back and the new file dropped; nothing is hidden.
Status drop_exchanged(const std::string& temp_path, const std::string& destination) {
  if (::unlink(temp_path.c_str()) == 0) return Unit{};
  const int error = errno;
  // Another run on the same destination took the name for its own temporary file and
  // removed what stood there: the old file is gone, which is all we wanted. Exchanging
  // back now would put that run's unfinished file in the destination's place.
  if (error == ENOENT) return Unit{};
  if (exchange_names(temp_path, destination)) ::unlink(temp_path.c_str());
  return replace_error(destination, temp_path, error);
}

// The kernel or the file system cannot exchange names at all.
bool exchange_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

// A new name for the finished file where nothing stands, taken only while nothing does.
// Where the file system cannot refuse to replace (no RENAME_NOREPLACE), a look and a
// plain rename: two steps.
Status rename_onto_nothing(const std::string& temp_path, FileId temp,
                           const std::string& destination) {
  if (::renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) ==
      0) {
    return Unit{};
  }
  int error = errno;
  if (error == EEXIST || (exchange_unsupported(error) && link_file_id(destination))) {
    if (link_file_id(temp_path) == temp) ::unlink(temp_path.c_str());
    return Error{destination_changed(destination)};
  }
  if (exchange_unsupported(error)) {
    if (::rename(temp_path.c_str(), destination.c_str()) == 0) return Unit{};
    error = errno;
  }
  ::unlink(temp_path.c_str());
  return replace_error(destination, temp_path, error);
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
SwapOutcome swap_onto(const std::string& temp_path, const std::string& destination,
                      std::optional<FileId> expected) {
  const std::optional<FileId> now = link_file_id(destination);
  if (!now) return {Swap::Gone};
  if (now != expected) return {Swap::Other};
  if (!exchange_names(temp_path, destination)) {
    const int error = errno;
    if (error == ENOENT) return {Swap::Gone};  // it left the name just now
    if (!exchange_unsupported(error)) return {Swap::Failed, error};
    const std::optional<FileId> last = link_file_id(destination);
    if (!last) return {Swap::Gone};
    if (last != expected) return {Swap::Other};
    if (::rename(temp_path.c_str(), destination.c_str()) == 0) return {Swap::Renamed};
    return {Swap::Failed, errno};
  }
  if (link_file_id(temp_path) != expected) {
    // Another file took the name between the look and the exchange: it goes back. Should
    // that fail, the temporary name holds that file, which is not ours to remove.
    (void)exchange_names(temp_path, destination);
    return {Swap::Other};
  }
  return {Swap::Exchanged};
}

}  // namespace

Status replace_output(const std::string& temp_path, FileId temp, const std::string& destination,
                      std::optional<FileId> planned) {
  const SwapOutcome outcome = swap_onto(temp_path, destination, planned);
  switch (outcome.swap) {
    case Swap::Exchanged:
      return drop_exchanged(temp_path, destination);
    case Swap::Renamed:
      return Unit{};
    case Swap::Gone:
      // The planned file gone is no harm: the name is free, and taken only while it is.
      return rename_onto_nothing(temp_path, temp, destination);
    case Swap::Other:
      if (link_file_id(temp_path) == temp) ::unlink(temp_path.c_str());
      return Error{destination_changed(destination)};
    case Swap::Failed:
      break;
  }
  ::unlink(temp_path.c_str());
  return replace_error(destination, temp_path, outcome.error);
}

Status replace_input(const std::string& temp_path, FileId temp, const std::string& destination,
                     const OpenedInput& input) {
  const SwapOutcome outcome = swap_onto(temp_path, destination, input.id);
  switch (outcome.swap) {
    case Swap::Exchanged:
      // The exchange on disk before the old file goes; should that fail, the old file
      // takes its name back and the success is not reported.
      if (Status flushed = flush_parent_directory(destination, input.fd); !flushed.ok()) {
        if (exchange_names(temp_path, destination) && link_file_id(temp_path) == temp) {
          ::unlink(temp_path.c_str());
        }
        return Error{format_write_error(flushed.error().message)};
      }
      return drop_exchanged(temp_path, destination);
    case Swap::Renamed: {
      // Nothing to put back now: the old file is gone, the new one complete.
      Status flushed = flush_parent_directory(destination, input.fd);
      if (!flushed.ok()) return Error{format_write_error(flushed.error().message)};
      return Unit{};
    }
    case Swap::Gone:  // never recreated at a path the input has left
    case Swap::Other:
      if (link_file_id(temp_path) == temp) ::unlink(temp_path.c_str());
      return Error{std::string(kInputChanged)};
    case Swap::Failed:
      break;
  }
  ::unlink(temp_path.c_str());
  return replace_error(destination, temp_path, outcome.error);
}

}  // namespace brelvantix
