#include "output.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_attributes.h"
#include "interrupts.h"
#include "text.h"

namespace brelvantix {

namespace {

// `failure`, and, where the temporary file `temp` (as messages show it) could not be
// removed (`removed`), that it stays: "{failure}; {temp} could not be removed: {why}".
Error noting_what_stays(Error failure, const Status& removed, const std::string& temp) {
  if (!removed.ok()) {
    failure.message += fmt::format("; {} could not be removed: {}", temp, removed.error().message);
  }
  return failure;
}

// Some file systems (NFS, FUSE) report a write that failed only when a descriptor of the
// file is closed. A copy of the descriptor is closed to ask: the file itself stays open,
// and with it its lock and its number.
Status close_a_copy(int fd) {
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return errno_error();
  return copy.close();
}

}  // namespace

TempOutput::~TempOutput() { (void)discard(); }

Status TempOutput::discard() {
  if (!live_) return Unit{};
  live_ = false;
  EndHold hold = hold_the_end();
  // What stands at the name now may be somebody else's file; ours is still open, so no
  // other file can bear its identity.
  const int directory = entry_.directory->get();
  Status removed = remove_if_file(directory, entry_.name.c_str(), id_);
  unregister_temp_file(directory, entry_.name);
  file_.reset();
  return removed;
}

Error TempOutput::discarded(Error failure) {
  Status removed = discard();
  return noting_what_stays(std::move(failure), removed, entry_.shown);
}

std::string destination_changed(const std::string& destination) {
  return fmt::format("{} changed while the APK was being signed; nothing was replaced",
                     destination);
}

std::string temp_replaced(const std::string& temp) {
  return fmt::format("{} was replaced while it was written", temp);
}

std::string temp_in_use(const std::string& temp) {
  return fmt::format("{} is being written by another run", temp);
}

namespace {

// The planned file at `destination`, opened to pass its attributes on and to be held while
// it is replaced, or nothing when nothing stands there; destination_changed when another
// file does. Looked at without following a link: the plan followed those. Opened for
// reading where it may be, so that its extended attributes can be read without /proc,
// else only looked at (O_PATH). A look that fails says nothing of what is there: that is
// the APK's error, never "nothing there" (which would replace a file that only could not
// be looked at with one of other permissions); so is an open that fails for want of
// descriptors or memory.
Result<Fd> open_planned(const DirEntry& destination, std::optional<FileId> planned) {
  const int directory = destination.directory->get();
  const char* name = destination.name.c_str();
  // Looked at first without a descriptor, which a new destination then never takes.
  Result<std::optional<FileId>> there = look_at(directory, name);
  if (!there.ok()) return there.error().context(destination.shown);
  if (!there.value()) return Fd();
  if (there.value() != planned) return Error{destination_changed(destination.shown)};
  Fd found(::openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!found.valid() && errno == ENOENT) return Fd();
  if (!found.valid()) return errno_error().context(destination.shown);
  Result<FileId> now = open_file_id(found.get());
  if (!now.ok()) return now.error().context(destination.shown);
  if (now.value() != planned) return Error{destination_changed(destination.shown)};
  Fd readable(::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!readable.valid() && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) {
    return errno_error().context(destination.shown);
  }
  if (readable.valid()) {
    Result<FileId> read_id = open_file_id(readable.get());
    if (read_id.ok() && read_id.value() == planned) return readable;
  }
  return found;
}

}  // namespace

Status TempOutput::commit(const DirEntry& destination, const Replacing& replacing,
                          const std::function<Status()>& check_input) {
  Status done = put_in_place(destination, replacing, check_input);
  if (!done.ok() && live_) return discarded(done.error());
  file_.reset();  // in place, or removed: no longer ours to hold
  return done;
}

// The file whose place the output takes passes its attributes on: the input, or the file
// the plan found at the destination, which comes back open (`planned_file`), to be held
// while it is replaced. Anything else standing there now is not ours to replace. A new
// destination gets what a file created there would.
Status TempOutput::pass_attributes(const DirEntry& destination, const Replacing& replacing,
                                   Fd& planned_file) {
  int source = -1;
  if (replacing.input) {
    source = replacing.input->fd;
  } else {
    Result<Fd> planned = open_planned(destination, replacing.planned);
    if (!planned.ok()) return planned.error();
    planned_file = std::move(planned.value());
    source = planned_file.get();
  }
  Status attributes = Unit{};
  if (source >= 0) {
    attributes = carry_file_attributes(source, file_.get());
  } else if (::fchmod(file_.get(), 0666 & ~creation_mask()) != 0) {
    attributes = errno_error();
  }
  if (!attributes.ok()) return Error{format_write_error(attributes.error().message)};
  return Unit{};
}

Status TempOutput::put_in_place(const DirEntry& destination, const Replacing& replacing,
                                const std::function<Status()>& check_input) {
  CHECK(live_ && file_.valid());
  CHECK(destination.directory == entry_.directory);
  if (replacing.input) {
    // The input's own name is about to go to this file, and the old file with it: its
    // bytes must be on disk first, or a crash soon after leaves the user with neither.
    // Done before the lock, so an interrupt need not wait for a large flush.
    Status flushed = flush_file_data(file_.get());
    if (!flushed.ok()) return Error{format_write_error(flushed.error().message)};
  }
  EndHold hold = hold_the_end();
  Fd planned_file;  // open until the output is in place: a run counts the descriptors it needs
  if (Status passed = pass_attributes(destination, replacing, planned_file); !passed.ok()) {
    return passed;
  }
  Status closed = close_a_copy(file_.get());
  if (!closed.ok()) return Error{format_write_error(closed.error().message)};
  Status input = check_input();
  if (!input.ok()) return input;
  Result<std::optional<FileId>> standing = entry_file(entry_);
  if (!standing.ok()) return standing.error().context(entry_.shown);
  if (standing.value() != id_) return Error{temp_replaced(entry_.shown)};
  if (Status reached = still_reachable(destination); !reached.ok()) return reached;
  Status replaced =
      replacing.input
          ? replace_input(entry_, id_, destination, *replacing.input)
          : replace_output(entry_, id_, destination, replacing.planned, planned_file.get());
  unregister_temp_file(entry_.directory->get(), entry_.name);
  live_ = false;  // in place now, or already removed
  if (!replaced.ok() || replacing.input) return replaced;
  // Detached since the look above: the output landed where nobody will find it.
  return still_reachable(destination);
}

Status still_reachable(const DirEntry& destination) {
  Result<bool> reached = reachable_from_root(destination);
  if (!reached.ok()) return reached.error().context(destination.shown);
  if (reached.value()) return Unit{};
  return Error{
      fmt::format("{} is no longer reachable: its file system was unmounted", destination.shown)};
}

namespace {

constexpr std::string_view kTempSuffix = ".brelvantix-tmp";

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

std::string temp_output_path(const std::string& destination, size_t name_max) {
  // The final component counts only when it is a normal name: not "..", not the root.
  const std::optional<PathFileName> split = split_file_name(destination);
  if (!split) {
    std::string out = destination;
    if (!out.empty() && out.back() != '/') out += '/';
    return out + "." + std::string(kTempSuffix);
  }
  return std::string(split->parent) + temp_file_name(split->name, name_max);
}

std::string temp_file_name(const DirEntry& destination) {
  return temp_file_name(destination.name, longest_name(destination.directory->get()));
}

namespace {

int create_exclusive(int directory, const std::string& name) {
  return ::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
}

Error temp_error(const std::string& path, int error) { return errno_error(error).context(path); }

// The flags a file found at a name is opened with, only to ask for its lock: never a link
// followed, never a wait for a FIFO's writer, never a terminal that becomes the run's.
constexpr int kLockOnlyFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// How asking for a lock went.
enum class Lock : uint8_t {
  Taken,
  Held,     // by another open file: another run's
  Refused,  // for another reason: the file system offers no lock, or not to this descriptor
};

Lock lock_exclusively(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::Taken;
  return errno == EWOULDBLOCK ? Lock::Held : Lock::Refused;
}

// A lock on the file `id` found at `name` in `directory` and open at `fd` (for reading, or
// for writing), taken without waiting and as firmly as the file system lets us, and let
// go when this is dropped: exclusive; where an exclusive lock is refused to a descriptor
// that is not open for writing (NFS says EBADF), through the file opened again for
// writing, where we may; else shared, which another's exclusive lock refuses as well, so
// that a live file still tells. Nothing open (-1): nothing locked.
class FoundFileLock {
 public:
  FoundFileLock(int directory, const char* name, FileId id, int fd) : holder_(fd) {
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      state_ = Lock::Taken;
      return;
    }
    if (errno != EBADF) {
      state_ = errno == EWOULDBLOCK ? Lock::Held : Lock::Refused;
      return;
    }
    Fd writable(::openat(directory, name, O_WRONLY | kLockOnlyFlags));
    if (writable.valid()) {
      Result<FileId> opened = open_file_id(writable.get());
      if (opened.ok() && opened.value() == id) {
        writable_ = std::move(writable);
        holder_ = writable_.get();
        state_ = lock_exclusively(holder_);
        return;
      }
    }
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      state_ = Lock::Taken;
    } else {
      state_ = errno == EWOULDBLOCK ? Lock::Held : Lock::Refused;
    }
  }
  ~FoundFileLock() {
    if (state_ == Lock::Taken) ::flock(holder_, LOCK_UN);
  }
  FoundFileLock(const FoundFileLock&) = delete;
  FoundFileLock& operator=(const FoundFileLock&) = delete;
  Lock state() const { return state_; }

 private:
  Fd writable_;
  int holder_;
  Lock state_ = Lock::Refused;
};

// Clears the temporary name of what stands there before ours is made: nothing to do, a
// leftover (or a link planted there) removed, or the reason it stays. A regular file is
// opened to ask for its lock, which its maker holds for as long as it lives, and a run
// for as long as the file it replaces stands there: held, it is another run's, live. Taken,
// it is a leftover, removed while we hold it: its lock keeps another run that asks
// meanwhile from clearing it too (and then removing, by its name, the file we make next),
// and the open file keeps its number from passing to another file before it is gone. One
// we may not open to ask (another user's, 0600), or where the file system offers no lock,
// is removed as a leftover, where the kernel lets us. An input of this run is never
// removed.
Status clear_temp_name(int directory, const DirEntry& temp,
                       const std::function<bool(FileId)>& is_run_input) {
  Result<std::optional<FileId>> existing = look_at(directory, temp.name.c_str());
  if (!existing.ok()) return existing.error().context(temp.shown);
  if (!existing.value()) return Unit{};  // gone meanwhile
  const FileId found = *existing.value();
  if (is_run_input && is_run_input(found)) return errno_error(EEXIST).context(temp.shown);
  Fd opened;
  std::optional<FoundFileLock> lock;
  if (found.type == S_IFREG) {
    opened = Fd(::openat(directory, temp.name.c_str(), O_RDONLY | kLockOnlyFlags));
    if (!opened.valid() && errno == ENOENT) return Unit{};
    if (opened.valid()) {
      Result<FileId> id = open_file_id(opened.get());
      if (!id.ok()) return id.error().context(temp.shown);
      if (id.value() != found) return Unit{};  // replaced meanwhile: looked at again
      lock.emplace(directory, temp.name.c_str(), found, opened.get());
      if (lock->state() == Lock::Held) return Error{temp_in_use(temp.shown)};
    }
  }
  Status removed = remove_if_file(directory, temp.name.c_str(), found);
  if (!removed.ok()) return removed.error().context(temp.shown);
  return Unit{};
}

// Creates the temporary file at `temp`'s name and makes it ours: locked, and still at
// its name once locked. Something standing at the name is cleared first. Another run may
// find the new file before we lock it and take it for a leftover: then it holds the lock
// (temp_in_use: the name is that run's, and nothing of it ours to remove), or has
// removed it already, and the name is empty or holds that run's file: looked at again,
// made again. Three tries; a name that keeps being taken meanwhile gives EEXIST, or
// temp_replaced.
Result<Fd> create_temp_file(int directory, const DirEntry& temp,
                            const std::function<bool(FileId)>& is_run_input, FileId& id) {
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == kTries;
    Fd file(create_exclusive(directory, temp.name));
    if (!file.valid()) {
      if (errno != EEXIST || last) return errno_error().context(temp.shown);
      Status cleared = clear_temp_name(directory, temp, is_run_input);
      if (!cleared.ok()) return cleared.error();
      continue;
    }
    if (lock_exclusively(file.get()) == Lock::Held) return Error{temp_in_use(temp.shown)};
    Result<FileId> made = open_file_id(file.get());
    if (!made.ok()) return made.error().context(temp.shown);  // which file: unknown
    id = made.value();
    Result<std::optional<FileId>> standing = look_at(directory, temp.name.c_str());
    if (!standing.ok()) {
      Status removed = remove_if_file(directory, temp.name.c_str(), id);
      return noting_what_stays(standing.error().context(temp.shown), removed, temp.shown);
    }
    if (standing.value() == id) return file;
    if (last) return Error{temp_replaced(temp.shown)};
  }
}

}  // namespace

Result<TempOutput> create_temp_output(const DirEntry& destination,
                                      const std::function<bool(FileId)>& is_run_input) {
  if (!destination.directory) {
    // The plan found no directory there; nothing is looked for again.
    return temp_error(temp_output_path(destination.shown, 255), destination.missing_errno);
  }
  const int directory = destination.directory->get();
  const size_t limit = longest_name(directory);
  DirEntry temp{destination.directory, 0, temp_file_name(destination.name, limit),
                temp_output_path(destination.shown, limit)};
  EndHold hold = hold_the_end();
  // Known to the clean-up before it exists: everything that allocates happens here.
  register_temp_file(directory, temp.name);
  FileId id;
  Result<Fd> created = create_temp_file(directory, temp, is_run_input, id);
  if (!created.ok()) {
    // Whatever went wrong before the file was ours, it is no longer to be removed.
    unregister_temp_file(directory, temp.name);
    return created.error();
  }
  temp_file_created(directory, temp.name, id);
  return TempOutput(std::move(created.value()), std::move(temp), id);
}

namespace {

// The kernel refuses this way of copying between these two files; try the next one.
bool copy_unsupported(int error) {
  return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL ||
         error == EBADF || error == ENOTSUP;
}

}  // namespace

Status copy_head(int input_fd, uint64_t length, int output_fd, CopyWay first,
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
      n = ::copy_file_range(input_fd, &in_off, output_fd, &out_off, want, 0);
      if (n < 0 && copy_unsupported(errno)) {
        way = Way::Sendfile;
        continue;
      }
    } else if (way == Way::Sendfile) {
      off_t in_off = static_cast<off_t>(copied);
      // sendfile writes at the output's file position; keep it where the copy stands.
      if (::lseek(output_fd, static_cast<off_t>(copied), SEEK_SET) < 0) {
        way = Way::ReadWrite;
        continue;
      }
      n = ::sendfile(output_fd, input_fd, &in_off, want);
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
            pwrite_all(output_fd, ByteView(buffer.data(), static_cast<size_t>(n)), copied);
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
  return Unit{};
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

Error replace_error(const DirEntry& destination, const DirEntry& temp, const std::string& error) {
  return Error{fmt::format("replace {} with {}: {}", destination.shown, temp.shown, error)};
}

// Fails with `failure`, the finished file left unused: it is removed while the temporary
// name still holds it, and the message names it when it cannot be.
Error drop_output(int directory, const DirEntry& temp, FileId temp_id, Error failure) {
  Status removed = remove_if_file(directory, temp.name.c_str(), temp_id);
  return noting_what_stays(std::move(failure), removed, temp.shown);
}

// The failure of an output that took the destination's name and no longer stands there,
// where `now` (or nothing) does.
Error not_in_place(const DirEntry& destination, std::optional<FileId> now) {
  return Error{
      now ? fmt::format("another file took the place of the signed APK at {}", destination.shown)
          : fmt::format("the signed APK was moved away from {} as it was put there",
                        destination.shown)};
}

// The last look, once the finished file `temp_id` took the destination's name: it must
// still stand there. Another process that may change the directory can move files about
// at any moment; what must not happen is a success while the destination holds another
// file. (Held open by its owner, the file cannot have lent its number to another one.)
Status holds_output(int directory, const DirEntry& temp, FileId temp_id,
                    const DirEntry& destination) {
  Result<std::optional<FileId>> now = look_at(directory, destination.name.c_str());
  if (!now.ok()) return now.error().context(destination.shown);
  if (now.value() == temp_id) return Unit{};
  return drop_output(directory, temp, temp_id, not_in_place(destination, now.value()));
}

// In place, once the input's name was given to the finished file: as holds_output, but
// the file is removed only where the input's name holds the input again (the names put
// back by someone else). Where the input is gone, the signed APK is all that is left of
// it, and it stays where it is; the message says so where that is the temporary name.
Status holds_signed_input(int directory, const DirEntry& temp, FileId temp_id,
                          const DirEntry& destination, FileId input_id) {
  Result<std::optional<FileId>> now = look_at(directory, destination.name.c_str());
  if (!now.ok()) return now.error().context(destination.shown);
  if (now.value() == temp_id) return Unit{};
  Error failure = not_in_place(destination, now.value());
  if (now.value() == input_id) return drop_output(directory, temp, temp_id, std::move(failure));
  Result<std::optional<FileId>> ours = look_at(directory, temp.name.c_str());
  if (ours.ok() && ours.value() == temp_id) {
    failure.message += fmt::format("; {} holds the signed APK", temp.shown);
  }
  return failure;
}

// Where the names of an exchange that must not stand cannot go back (a file system gone
// read-only): nothing is removed, and where the destination holds the signed APK, the
// message says so, and where the file it replaced is.
Error names_stuck(int directory, const DirEntry& temp, FileId temp_id, const DirEntry& destination,
                  Error failure) {
  Result<std::optional<FileId>> placed = look_at(directory, destination.name.c_str());
  if (placed.ok() && placed.value() == temp_id) {
    failure.message += fmt::format("; {} holds the signed APK and {} the file it replaced",
                                   destination.shown, temp.shown);
  }
  return failure;
}

// Puts back the names of an exchange that must not stand, and fails with `failure`; our
// file, back at the temporary name, is removed.
Error undo_exchange(int directory, const DirEntry& temp, FileId temp_id,
                    const DirEntry& destination, Error failure) {
  if (exchange_names(directory, temp.name, destination.name)) {
    return drop_output(directory, temp, temp_id, std::move(failure));
  }
  return names_stuck(directory, temp, temp_id, destination, std::move(failure));
}

// After the exchange the temporary name holds the old file `old_id`: unlink it. Another
// run cannot come between the look and the unlink where the file system has locks, since
// the file stays locked (FoundFileLock) until it is gone: a run that finds it at the name
// takes it for a live file. Held open, its number passes to no new file there either. A
// process that moves files in the directory at will still can; no call of the kernel
// removes a name only while it holds a given file. When the unlink fails (a directory, say, that the exchange met at the
// destination), the names go back and the new file is dropped.
Status drop_exchanged(int directory, const DirEntry& temp, FileId temp_id, FileId old_id,
                      const DirEntry& destination) {
  Result<std::optional<FileId>> there = look_at(directory, temp.name.c_str());
  // Gone, or moved away: the old file no longer stands anywhere we put it, which is all
  // we wanted. Exchanging back now would put what stands there in the destination's place.
  if (there.ok() && there.value() != old_id) return Unit{};
  if (there.ok() && ::unlinkat(directory, temp.name.c_str(), 0) == 0) return Unit{};
  if (there.ok() && errno == ENOENT) return Unit{};
  const Error error = there.ok() ? errno_error() : there.error();
  return undo_exchange(directory, temp, temp_id, destination,
                       replace_error(destination, temp, error.message));
}

// The kernel or the file system cannot exchange names at all.
bool exchange_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

// After a rename or an exchange that found nothing to move (ENOENT): whether it was our
// file that was missing, taken from the temporary name, rather than the destination.
bool temp_taken(int directory, const DirEntry& temp, FileId temp_id) {
  Result<std::optional<FileId>> now = look_at(directory, temp.name.c_str());
  return now.ok() && now.value() != temp_id;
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
  if (exchange_unsupported(error)) {
    Result<std::optional<FileId>> there = look_at(directory, to);
    if (!there.ok()) {
      return drop_output(directory, temp, temp_id,
                         replace_error(destination, temp, there.error().message));
    }
    if (there.value()) error = EEXIST;
  }
  if (error == EEXIST) {
    return drop_output(directory, temp, temp_id, Error{destination_changed(destination.shown)});
  }
  if (exchange_unsupported(error)) {
    if (::renameat(directory, from, directory, to) == 0) return Unit{};
    error = errno;
  }
  if (error == ENOENT && temp_taken(directory, temp, temp_id)) {
    return Error{temp_replaced(temp.shown)};
  }
  return drop_output(directory, temp, temp_id,
                     replace_error(destination, temp, os_error_text(error)));
}

// How putting the finished file in place of the file `expected` went.
enum class Swap : uint8_t {
  Exchanged,  // names exchanged: the temporary name holds the old file, the destination ours
  OldGone,    // names exchanged, and the old file already gone from the temporary name
  Renamed,    // no exchange on this file system: renamed over it, after a last look
  Gone,       // nothing stands at the destination (any more): nothing was replaced
  Other,      // something else stands there: nothing was replaced
  Taken,      // another file stood at the temporary name: nothing was replaced
  Failed,     // a look, the exchange or the rename failed otherwise (`error`)
  Stuck,      // exchanged, wrongly, and the names cannot go back: `error` says where things are
};

struct SwapOutcome {
  Swap swap;
  std::string error;
};

// What stands at `name`, told as a swap: nothing, the file expected, something else, or
// a look that failed.
std::optional<SwapOutcome> unexpected_at(int directory, const char* name,
                                         std::optional<FileId> expected) {
  Result<std::optional<FileId>> now = look_at(directory, name);
  if (!now.ok()) return SwapOutcome{Swap::Failed, now.error().message};
  if (!now.value()) return SwapOutcome{Swap::Gone, {}};
  if (now.value() != expected) return SwapOutcome{Swap::Other, {}};
  return std::nullopt;
}

// Once the names are exchanged: whether the exchange stands. The destination must hold
// ours: another file that took the temporary name between its last look and the exchange
// went there instead (Taken). The temporary name must hold the file `expected`, or
// nothing: removed already (as a clean-up of leftovers would), it is gone, as it was to
// be. Anything else stood at the destination when the names were exchanged (Other). What
// does not stand is exchanged back, unless someone else has done so already (Other, the
// names as they were). Where the destination holds nothing, ours was moved away from it
// after the exchange: nothing can go back, and where the old file stands at the temporary
// name, the message says so; it is not ours to remove.
SwapOutcome look_after_exchange(int directory, const DirEntry& temp, FileId temp_id,
                                const DirEntry& destination, FileId expected) {
  Result<std::optional<FileId>> placed = look_at(directory, destination.name.c_str());
  Result<std::optional<FileId>> old = look_at(directory, temp.name.c_str());
  SwapOutcome wrong{Swap::Taken, {}};
  if (!placed.ok() || !old.ok()) {
    wrong = {Swap::Failed, (placed.ok() ? old : placed).error().message};
  } else if (placed.value() == temp_id) {
    if (!old.value()) return {Swap::OldGone, {}};
    if (old.value() == expected) return {Swap::Exchanged, {}};
    wrong = {Swap::Other, {}};
  } else if (placed.value() == expected && old.value() == temp_id) {
    return {Swap::Other, {}};
  } else if (!old.value() || !placed.value()) {
    Error failure = not_in_place(destination, placed.value());
    if (old.value() == expected) {
      failure.message += fmt::format("; {} holds the file it replaced", temp.shown);
    }
    return {Swap::Stuck, failure.message};
  }
  if (exchange_names(directory, temp.name, destination.name)) return wrong;
  const int error = errno;
  return {Swap::Stuck, names_stuck(directory, temp, temp_id, destination,
                                   replace_error(destination, temp, os_error_text(error)))
                           .message};
}

// Puts the temporary file (`temp_id`) onto `expected` at `destination` (absent: onto
// nothing, which is left to the caller): by an exchange, which must then stand
// (look_after_exchange); where the file system cannot exchange, by a look and a plain
// rename, two steps.
SwapOutcome swap_onto(int directory, const DirEntry& temp, FileId temp_id,
                      const DirEntry& destination, std::optional<FileId> expected) {
  const char* to = destination.name.c_str();
  if (std::optional<SwapOutcome> not_there = unexpected_at(directory, to, expected)) {
    return *not_there;
  }
  if (exchange_names(directory, temp.name, destination.name)) {
    return look_after_exchange(directory, temp, temp_id, destination, *expected);
  }
  int error = errno;
  if (error == ENOENT) {
    if (temp_taken(directory, temp, temp_id)) return {Swap::Taken, {}};
    return {Swap::Gone, {}};  // it left the name just now
  }
  if (!exchange_unsupported(error)) return {Swap::Failed, os_error_text(error)};
  if (std::optional<SwapOutcome> not_there = unexpected_at(directory, to, expected)) {
    return *not_there;
  }
  if (::renameat(directory, temp.name.c_str(), directory, to) == 0) return {Swap::Renamed, {}};
  error = errno;
  if (error == ENOENT && temp_taken(directory, temp, temp_id)) return {Swap::Taken, {}};
  return {Swap::Failed, os_error_text(error)};
}

}  // namespace

Status replace_output(const DirEntry& temp, FileId temp_id, const DirEntry& destination,
                      std::optional<FileId> planned, int planned_fd) {
  const int directory = destination.directory->get();
  // From before the exchange until it is gone from the temporary name, or back at its
  // own: another run that finds it at the temporary name meanwhile takes it for live.
  const FoundFileLock old_file(directory, destination.name.c_str(), planned.value_or(FileId{}),
                               planned ? planned_fd : -1);
  const SwapOutcome outcome = swap_onto(directory, temp, temp_id, destination, planned);
  Status placed = Unit{};
  switch (outcome.swap) {
    case Swap::Exchanged:
      placed = drop_exchanged(directory, temp, temp_id, *planned, destination);
      break;
    case Swap::OldGone:
    case Swap::Renamed:
      break;
    case Swap::Gone:
      // The planned file gone is no harm: the name is free, and taken only while it is.
      placed = rename_onto_nothing(directory, temp, temp_id, destination);
      break;
    case Swap::Other:
      return drop_output(directory, temp, temp_id, Error{destination_changed(destination.shown)});
    case Swap::Taken:
      return drop_output(directory, temp, temp_id, Error{temp_replaced(temp.shown)});
    case Swap::Failed:
      return drop_output(directory, temp, temp_id,
                         replace_error(destination, temp, outcome.error));
    case Swap::Stuck:
      return Error{outcome.error};
  }
  if (!placed.ok()) return placed;
  return holds_output(directory, temp, temp_id, destination);
}

Status replace_input(const DirEntry& temp, FileId temp_id, const DirEntry& destination,
                     const OpenedInput& input) {
  const int directory = destination.directory->get();
  const FoundFileLock old_file(directory, destination.name.c_str(), input.id, input.fd);
  const SwapOutcome outcome = swap_onto(directory, temp, temp_id, destination, input.id);
  switch (outcome.swap) {
    case Swap::Exchanged: {
      // The exchange on disk before the old file goes, and the input still where it can be
      // found; should either fail, the old file takes its name back and the success is not
      // reported.
      Status kept = flush_directory(directory, input.fd);
      if (!kept.ok()) kept = Error{format_write_error(kept.error().message)};
      if (kept.ok()) kept = still_reachable(destination);
      if (!kept.ok()) return undo_exchange(directory, temp, temp_id, destination, kept.error());
      Status dropped_old = drop_exchanged(directory, temp, temp_id, input.id, destination);
      if (!dropped_old.ok()) return dropped_old;
      return holds_signed_input(directory, temp, temp_id, destination, input.id);
    }
    case Swap::OldGone:
    case Swap::Renamed: {
      // Nothing to put back now: the old file is gone, the new one complete.
      Status flushed = flush_directory(directory, input.fd);
      if (!flushed.ok()) return Error{format_write_error(flushed.error().message)};
      if (Status reached = still_reachable(destination); !reached.ok()) return reached;
      return holds_signed_input(directory, temp, temp_id, destination, input.id);
    }
    case Swap::Gone:  // never recreated at a name the input has left
    case Swap::Other:
      return drop_output(directory, temp, temp_id, Error{std::string(kInputChanged)});
    case Swap::Taken:
      return drop_output(directory, temp, temp_id, Error{temp_replaced(temp.shown)});
    case Swap::Failed:
      break;
    case Swap::Stuck:
      return Error{outcome.error};
  }
  return drop_output(directory, temp, temp_id, replace_error(destination, temp, outcome.error));
}

}  // namespace brelvantix
