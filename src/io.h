// File descriptors and the I/O loops every module uses: positional reads and writes
// that go on after a partial transfer and retry an interrupted one, a checked close,
// and the identity (device and inode) that tells whether two paths name one file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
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

// Puts the directory that holds `path` on stable storage, so that a rename or an
// exchange of names in it survives a crash. A directory that may be written but not read
// (a drop directory, mode 0733) cannot be opened to be flushed: then the whole file
// system of `same_fs_fd`, an open file that lives there, is flushed instead (syncfs),
// which takes the directory with it. The same rule for file systems that cannot flush.
Status flush_parent_directory(const std::string& path, int same_fs_fd);

// The whole file, read in a loop until its end, so that pipes and character devices
// work as well as plain files; its size is never consulted. Fails with "larger than
// {} MiB" (max_len in MiB) once more than `max_len` bytes have arrived, else with the
// system's error text.
Result<Bytes> read_whole_file(const std::string& path, size_t max_len);

// Which file a path or descriptor names. The type is part of it: the number of a file
// removed may be given at once to a new one, and a FIFO or a device node made where a
// file was must not pass for that file.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t type = 0;  // st_mode & S_IFMT
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path);       // following links
std::optional<FileId> link_file_id(const std::string& path);  // the name itself
std::optional<FileId> open_file_id(int fd);

// What tells that an open file was written since: which file it is, its length and
// its modification time to the nanosecond.
struct FileStamp {
  FileId id;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the open file (statx, or fstat where statx is refused), or the errno.
Result<FileStamp> file_stamp(int fd);

// The absolute path with every symbolic link resolved, as the kernel resolves it (its
// link rules apply: under fs.protected_symlinks it refuses a link another user planted in
// a sticky directory); absent when it cannot be had (the path does not exist, a directory
// on the way cannot be searched, the kernel refuses a link, ...).
std::optional<std::string> canonical_path(const std::string& path);

// The canonical name (absolute, without links) of the file open at `fd`, which the kernel
// reached through `path`: the kernel's own name of it (/proc/self/fd), or, where /proc
// cannot tell (not mounted, a name longer than a page), what realpath makes of `path`;
// either only when it leads back to that very file. Fails with "no path leads to the
// file it names" for a file removed since, a memfd, a file of another mount namespace,
// and with the system's error text when no name can be had.
Result<std::string> canonical_name(const std::string& path, int fd);

// Where a write that replaces what `path` leads to lands, fixed now: for the file open at
// `fd` that the kernel reached through `path` (following links by its own rules, as open
// does), or, with `fd` -1, for a new file at `path`. `path` as given while no symbolic
// link is on its way, so that messages show it; else the canonical name of the file (or,
// for a new one, of its directory, its name joined), so that the links stay links, what
// they lead to now is what gets replaced, and a link retargeted later changes nothing.
// Where no canonical name can be had, `path` as given, unless it is itself a link: that
// fails with canonical_name's message.
Result<std::string> written_path(const std::string& path, int fd);

// Fills standard input, output or error, where one is closed, with a descriptor that
// fails every read and write as a closed one does (EBADF: an O_PATH descriptor of
// /dev/null), so that no file the process opens later takes its number and receives
// what is meant for it. Call at start-up, before anything is opened.
void reserve_standard_descriptors();

// The process's file-creation mask. Read once (the first call must come before
// other threads create files, as main makes sure).
mode_t creation_mask();

}  // namespace brelvantix
