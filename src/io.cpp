#include "io.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "text.h"

namespace brelvantix {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status Fd::close() {
  const int fd = release();
  if (fd < 0) return Unit{};
  if (::close(fd) != 0) return errno_error();
  return Unit{};
}

Status pread_exact(int fd, std::span<uint8_t> destination, uint64_t offset) {
  size_t done = 0;
  while (done < destination.size()) {
    const ssize_t got = ::pread(fd, destination.data() + done, destination.size() - done,
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (got == 0) return Error{"failed to fill whole buffer"};
    done += static_cast<size_t>(got);
  }
  return Unit{};
}

int write_all_at(int fd, ByteView source, uint64_t offset, uint64_t* written_end) {
  size_t done = 0;
  while (done < source.size()) {
    const ssize_t put =
        ::pwrite(fd, source.data() + done, source.size() - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (put == 0) return -1;
    done += static_cast<size_t>(put);
    if (written_end != nullptr) *written_end = offset + done;
  }
  return 0;
}

Status pwrite_all(int fd, ByteView source, uint64_t offset, uint64_t* written_end) {
  const int written = write_all_at(fd, source, offset, written_end);
  if (written < 0) return Error{"failed to write whole buffer"};
  if (written > 0) return errno_error(written);
  return Unit{};
}

namespace {

Status flushed(int (*flush)(int), int fd) {
  while (flush(fd) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP) return Unit{};
    return errno_error();
  }
  return Unit{};
}

}  // namespace

Status flush_file_data(int fd) { return flushed(::fdatasync, fd); }

Status flush_directory(int directory, int same_fs_fd) {
  Fd opened(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
  if (opened.valid()) return flushed(::fsync, opened.get());
  if (errno != EACCES && errno != EPERM) return errno_error();
  // Nothing narrower reaches a directory we may not read: an O_PATH descriptor of it
  // cannot be flushed (EBADF).
  return flushed(::syncfs, same_fs_fd);
}

Result<Bytes> read_whole_file(const std::string& path, size_t max_len) {
  // A key read from a terminal (--key /dev/pts/3) must not become the run's controlling
  // terminal: a session leader without one would acquire it, and its hang-up or a ^C
  // typed there would then end the run.
  Fd file(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return errno_error();
  // Grown as bytes arrive, never from the file's size: a pipe or /dev/zero has none.
  // One byte past the limit is room enough to tell a file of exactly the limit from
  // a longer one.
  constexpr size_t kFirstBuffer = 65536;
  Bytes out;
  size_t have = 0;
  for (;;) {
    if (have == out.size())
      out.resize(std::min(std::max(kFirstBuffer, out.size() * 2), max_len + 1));
    const ssize_t got = ::read(file.get(), out.data() + have, out.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
    if (have > max_len) return Error{fmt::format("larger than {} MiB", max_len >> 20)};
  }
  out.resize(have);
  return out;
}

namespace {

FileId id_of(const struct stat& st) { return FileId{st.st_dev, st.st_ino, st.st_mode & S_IFMT}; }

// The look itself, allocating nothing, so that the fatal path may use it: 0 with `found`
// set (absent: nothing there), or the errno of a look that failed.
int look_into(int directory, const char* name, Links links, std::optional<FileId>& found) {
  struct stat st {};
  const int flags = links == Links::Kept ? AT_SYMLINK_NOFOLLOW : 0;
  if (::fstatat(directory, name, &st, flags) == 0) {
    found = id_of(st);
    return 0;
  }
  found.reset();
  return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
}

}  // namespace

Result<std::optional<FileId>> look_at(int directory, const char* name, Links links) {
  std::optional<FileId> found;
  if (const int error = look_into(directory, name, links, found); error != 0) {
    return errno_error(error);
  }
  return found;
}

Result<FileId> open_file_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error();
  return id_of(st);
}

std::string proc_fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

Result<FileStamp> file_stamp(int fd) {
  struct statx sx {};
  constexpr unsigned kWanted = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
  if (::statx(fd, "", AT_EMPTY_PATH, kWanted, &sx) == 0) {
    FileStamp stamp;
    stamp.id = FileId{static_cast<dev_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)),
                      static_cast<ino_t>(sx.stx_ino), static_cast<mode_t>(sx.stx_mode & S_IFMT)};
    stamp.size = sx.stx_size;
    stamp.mtime_sec = sx.stx_mtime.tv_sec;
    stamp.mtime_nsec = sx.stx_mtime.tv_nsec;
    stamp.ctime_sec = sx.stx_ctime.tv_sec;
    stamp.ctime_nsec = sx.stx_ctime.tv_nsec;
    return stamp;
  }
  // Old kernels and some sandboxes refuse statx; fstat answers the same question.
  if (errno != ENOSYS && errno != EPERM) return errno_error();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error();
  FileStamp stamp;
  stamp.id = id_of(st);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.mtime_sec = st.st_mtim.tv_sec;
  stamp.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  stamp.ctime_sec = st.st_ctim.tv_sec;
  stamp.ctime_nsec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  return stamp;
}

int open_parent(int at, std::string_view parent) {
  const std::string path = std::string(parent) + ".";
  return ::openat(at, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

Result<std::optional<FileId>> entry_file(const DirEntry& entry) {
  if (!entry.directory) return std::optional<FileId>();
  return look_at(entry.directory->get(), entry.name.c_str());
}

void unlink_if_file(int directory, const char* name, FileId id) {
  std::optional<FileId> found;
  if (look_into(directory, name, Links::Kept, found) == 0 && found == id) {
    ::unlinkat(directory, name, 0);
  }
}

Status remove_if_file(int directory, const char* name, FileId id) {
  Result<std::optional<FileId>> there = look_at(directory, name);
  if (!there.ok()) return there.error();
  if (there.value() != id) return Unit{};
  if (::unlinkat(directory, name, 0) != 0 && errno != ENOENT) return errno_error();
  return Unit{};
}

Result<bool> reachable_from_root(const DirEntry& entry) {
  CHECK(entry.directory);
  struct stat st {};
  if (::stat("/", &st) != 0) return errno_error();
  const FileId root = id_of(st);
  if (::fstat(entry.directory->get(), &st) != 0) return errno_error();
  const FileId held = id_of(st);
  // Up by "..", looked at through a path of ".." relative to a directory held, so that
  // the walk takes no descriptor of its own (a run counts the descriptors it needs): a
  // new one is held only every kLevels levels, to keep the paths short. ".." never leaves
  // the process's root, and stops at the top of a detached tree, whose top is its own
  // parent. Compared by device and inode only: a mount namespace made by `unshare -m`
  // shows the very same directories of the same file systems.
  constexpr size_t kLevels = 64;
  int at = entry.directory->get();
  Fd base;
  std::string up;
  FileId here = held;
  for (size_t level = 1; here != root; ++level) {
    up += up.empty() ? ".." : "/..";
    if (::fstatat(at, up.c_str(), &st, 0) != 0) break;
    const FileId parent = id_of(st);
    if (parent == here) break;
    here = parent;
    if (level % kLevels == 0) {
      Fd next(::openat(at, up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!next.valid()) break;
      base = std::move(next);
      at = base.get();
      up.clear();
    }
  }
  if (here == root) return true;
  // The parents end elsewhere, or could not all be looked at: the path that named the
  // directory must still lead to it.
  const std::optional<PathFileName> split = split_file_name(entry.shown);
  const std::string named = std::string(split ? split->parent : std::string_view()) + ".";
  if (::stat(named.c_str(), &st) != 0) {
    // Nothing there, or a /proc/PID whose process has ended.
    if (errno == ENOENT || errno == ENOTDIR || errno == ESRCH) return false;
    return errno_error();
  }
  return id_of(st) == held;
}

namespace {

// The text of the link `name` in `directory`. A link's size may lie (/proc's show 0).
Result<std::string> read_link_at(int directory, const std::string& name) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(directory, name.c_str(), text.data(), text.size());
    if (n < 0) return errno_error();
    if (static_cast<size_t>(n) < text.size()) {
      text.resize(static_cast<size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// The kernel's own bound on the links it follows in one lookup.
constexpr int kMaxLinks = 40;

}  // namespace

Result<std::optional<DirEntry>> locate_file(const std::string& path, FileId file) {
  const std::optional<PathFileName> split = split_file_name(path);
  if (!split) return std::optional<DirEntry>();  // a directory, never a file
  DirEntry entry{nullptr, 0, std::string(split->name), path};
  int at = AT_FDCWD;
  std::string parent(split->parent);
  for (int links = 0;; ++links) {
    const int held = open_parent(at, parent);
    if (held < 0) {
      // Gone since the kernel opened the file: the path leads elsewhere now.
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<DirEntry>();
      return errno_error();
    }
    entry.directory = std::make_shared<const Fd>(held);
    at = held;
    Result<std::optional<FileId>> looked = look_at(at, entry.name.c_str());
    if (!looked.ok()) return looked.error();
    const std::optional<FileId> found = looked.value();
    if (!found) return std::optional<DirEntry>();
    if (found->type != S_IFLNK) {
      if (found != file) return std::optional<DirEntry>();
      return std::optional<DirEntry>(std::move(entry));
    }
    if (links == kMaxLinks) return errno_error(ELOOP);
    Result<std::string> text = read_link_at(at, entry.name);
    if (!text.ok()) return text.error();
    const std::string& target = text.value();
    const std::optional<PathFileName> next = split_file_name(target);
    if (!next) return std::optional<DirEntry>();  // a link to a directory
    // The link's text takes the link's place, as the kernel reads it: relative to the
    // directory that holds the link.
    const std::optional<PathFileName> shown = split_file_name(entry.shown);
    entry.shown = target.front() == '/' || !shown ? target : std::string(shown->parent) + target;
    entry.name = std::string(next->name);
    parent = std::string(next->parent);
  }
}

namespace {

// Checks that `path`, which mkdir found taken (`error`, EEXIST) or could not make, is a
// directory we can use: nothing to say, or the error to give. Something there that cannot be looked
// at (a link the kernel will not follow for us) says why, not merely that it exists.
Status must_be_directory(const std::string& path, int error) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Unit{};
    return errno_error(error);
  }
  return errno_error(error == EEXIST ? errno : error);
}

// The parent of `path` for directory creation: absent for a root or an empty path.
std::optional<std::string> parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

// What pathconf or fpathconf said of _PC_NAME_MAX, or the common limit where the file
// system does not say.
size_t name_limit_or_common(long limit) { return limit > 0 ? static_cast<size_t>(limit) : 255; }

}  // namespace

Status create_dir_all(const std::string& path) {
  if (path.empty()) return Unit{};
  if (::mkdir(path.c_str(), 0777) == 0) return Unit{};
  const int error = errno;
  if (error != ENOENT) return must_be_directory(path, error);
  auto parent = parent_path(path);
  if (!parent) return errno_error(error);
  if (Status made = create_dir_all(*parent); !made.ok()) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return Unit{};
  return must_be_directory(path, errno);
}

size_t longest_name(int directory) {
  return name_limit_or_common(::fpathconf(directory, _PC_NAME_MAX));
}

size_t longest_name(const std::string& directory) {
  return name_limit_or_common(::pathconf(directory.c_str(), _PC_NAME_MAX));
}

void reserve_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, which is `fd`: those below it are open by now.
    int placeholder = ::open("/dev/null", O_PATH);
    if (placeholder < 0) placeholder = ::open("/", O_PATH);
    if (placeholder >= 0 && placeholder != fd) ::close(placeholder);
  }
}

mode_t creation_mask() {
  // umask can only be read by setting it; doing that once, early, is harmless.
  static const mode_t mask = [] {
    const mode_t old = ::umask(022);
    ::umask(old);
    return old;
  }();
  return mask;
}

}  // namespace brelvantix
