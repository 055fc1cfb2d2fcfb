// File descriptors and the I/O loops every module uses: positional reads and writes
// that go on after a partial transfer and retry an interrupted one, a checked close,
// and the identity (device and inode) that tells whether two paths name one file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "bytes.h"
#include "result.h"

namespace brelvantix {

// An owned file descriptor; closed on drop (the outcome ignored: the success path
// calls close() and looks at it).
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  // Closes the descriptor and reports what close said. It is never retried: after
  // EINTR the descriptor is already gone, and another thread may own the number.
  Status close();

 private:
  int fd_;
};

// Reads exactly destination.size() bytes at `offset`; "failed to fill whole buffer"
// when the file ends first, else the system's error text.
Status pread_exact(int fd, std::span<uint8_t> destination, uint64_t offset);

// Writes all of `source` at `offset`; "failed to write whole buffer" when a write
// accepts nothing, else the system's error text. The file position is not used;
// `written_end` as for write_all_at below.
Status pwrite_all(int fd, ByteView source, uint64_t offset, uint64_t* written_end = nullptr);

// The same loop without a message, for paths that must not allocate: 0 when all was
// written, the errno of a failed write, or -1 when a write accepted nothing. A given
// `written_end` is moved to the end of what has been written after every write that
// took bytes, so that a failure part-way shows how far the file was changed.
int write_all_at(int fd, ByteView source, uint64_t offset, uint64_t* written_end = nullptr);

// Puts what was written to the open file on stable storage, with what is needed to
// read it back (its length): fdatasync. A file system that cannot flush (EINVAL) has
// nothing to wait for and counts as done.
Status flush_file_data(int fd);

// Puts the directory `directory` (held open, O_PATH) on stable storage, so that a rename
// or an exchange of names in it survives a crash. A directory that may be written but not
// read (a drop directory, mode 0733) cannot be opened to be flushed: then the whole file
// system of `same_fs_fd`, an open file that lives there, is flushed instead (syncfs),
// which takes the directory with it. The same rule for file systems that cannot flush.
Status flush_directory(int directory, int same_fs_fd);

// The whole file, read in a loop until its end, so that pipes and character devices
// work as well as plain files; its size is never consulted. Fails with "larger than
// {} MiB" (max_len in MiB) once more than `max_len` bytes have arrived, else with the
// system's error text.
Result<Bytes> read_whole_file(const std::string& path, size_t max_len);

// Which file a path or descriptor names. The type is part of it: the number of a file
// removed may be given at once to a new one, and a FIFO or a device node made where a
// file was must not pass for that file. (A new regular file that gets the number does:
// the birth time would tell them apart, but overlayfs gives a file a new one when it
// first copies it up from a lower layer, which writing or renaming it does.)
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t type = 0;  // st_mode & S_IFMT
  bool operator==(const FileId&) const = default;
};

// How a look treats a symbolic link at the end of what it looks at.
enum class Links : uint8_t {
  Kept,      // the link itself
  Followed,  // the file it leads to, by the kernel's rules
};

// What stands at `name` (a path, relative to `directory` unless absolute; AT_FDCWD for
// the working directory) now: absent only when nothing does (ENOENT, or ENOTDIR: a part
// of the way that is no directory, where nothing can stand). Any other failure to look
// (no search permission, no descriptor or memory left, a loop of links) is the error: it
// tells nothing of what is there, least of all that nothing is. The one look at a name;
// every site that asks what stands somewhere asks it here.
Result<std::optional<FileId>> look_at(int directory, const char* name, Links links = Links::Kept);

// Which file the open descriptor `fd` is (also an O_PATH one); fails only with the
// system's error (no memory).
Result<FileId> open_file_id(int fd);

// The /proc/self/fd link of `fd`: a path that reaches the very file it is open on, also
// one with no name left (removed, a memfd) or open only as O_PATH.
std::string proc_fd_path(int fd);

// What tells that an open file was written since: which file it is, its length, and
// its modification and change times to the nanosecond. The modification time can be set
// back by whoever writes the file (touch -d, utimensat); the change time cannot, and any
// write, truncation or change of attributes moves it.
struct FileStamp {
  FileId id;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  uint32_t ctime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the open file (statx, or fstat where statx is refused), or the errno.
Result<FileStamp> file_stamp(int fd);

// ---- Names in directories held open ----

// A directory held open (O_PATH): whatever is later made, renamed, looked at or removed
// in it lands there, whatever becomes of the links and directories on the way to it.
// Shared by the names that live in it.
using HeldDirectory = std::shared_ptr<const Fd>;

// A name in a directory: where a file is, or is to be made.
struct DirEntry {
  HeldDirectory directory;  // null when there is no such directory (`missing_errno` says why)
  int missing_errno = 0;    // the errno that looking for the directory gave
  std::string name;         // one component, its bytes as they are
  // How messages name it: the path as typed, or, past a link, the link's text put in
  // the link's place ("out/../dist/app.apk" for out/app.apk -> ../dist/app.apk).
  std::string shown;
};

// Opens (O_PATH) the directory that `parent`, the part of a path before its last name
// (empty, or ending in '/'), names, relative to `at`: as "parent/.", so that a link at its
// end is followed as the kernel follows it inside the whole path. ("dir/" would make it
// the path's last link, which fs.protected_symlinks may forbid to follow where the whole
// path may pass through it.) The descriptor, or -1 and errno.
int open_parent(int at, std::string_view parent);

// Which file stands at the entry now, as look_at tells (absent: none). An entry without
// a directory holds nothing.
Result<std::optional<FileId>> entry_file(const DirEntry& entry);

// Removes `name` from `directory` while it is still the file `id`; the outcome ignored.
// Allocates nothing, so that the fatal path may use it.
void unlink_if_file(int directory, const char* name, FileId id);

// The same, saying when it could not: a name that holds another file, or none, is not
// ours and counts as done; a look or an unlink that fails is the error.
Status remove_if_file(int directory, const char* name, FileId id);

// Whether the directory that `entry` holds can still be reached from the process's root:
// its parents, each found by "..", lead up to the root directory; or, where they end
// elsewhere (a directory of another mount namespace, reached through /proc/PID/root, or
// outside a chroot), the path that named it (`entry.shown` without its last name) still
// leads to it. A directory merely renamed is still reached; one whose file system was
// detached (a lazy unmount, a mount namespace that ended) is not, and whatever is written
// there exists for nobody. It only looks: nothing is ever written through a name looked up
// here. Fails with the error of a look that could not be made (a directory on the way
// that may no longer be searched).
Result<bool> reachable_from_root(const DirEntry& entry);

// Where the file the kernel reaches through `path` lives, its links followed: the
// directory that holds it (opened by the kernel, under its link rules) and its name
// there, found through the text of the links in the last component and checked to be
// `file`. Absent when it is not (the path leads elsewhere now, or to a file no path
// reaches: one removed since it was opened, a memfd, a file of another mount namespace).
// Call only once the kernel itself has opened `path`, so that its link rules have been
// applied to every link on the way; no name longer than the system's limit and no /proc
// is needed. Fails with the error of a look or an open that could not be made (no search
// permission, no descriptor left): that says nothing of where the file is.
Result<std::optional<DirEntry>> locate_file(const std::string& path, FileId file);

// Creates `path` and its missing parents with mode 0777 (less the umask); an existing
// directory, or an empty path, is fine.
Status create_dir_all(const std::string& path);

// The longest name the directory takes (NAME_MAX): of the directory held open, or of the
// one a path names; 255, the common limit, where its file system does not say.
size_t longest_name(int directory);
size_t longest_name(const std::string& directory);

// Fills standard input, output or error, where one is closed, with a descriptor that
// fails every read and write as a closed one does (EBADF: an O_PATH descriptor of
// /dev/null), so that no file the process opens later takes its number and receives
// what is meant for it. Call at start-up, before anything is opened.
void reserve_standard_descriptors();

// The process's file-creation mask. Read once (the first call must come before
// other threads create files, as main makes sure).
mode_t creation_mask();

}  // namespace brelvantix
