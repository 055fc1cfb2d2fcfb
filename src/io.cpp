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

Status flush_parent_directory(const std::string& path, int same_fs_fd) {
  const std::optional<PathFileName> split = split_file_name(path);
  const std::string directory =
      split && !split->parent.empty() ? std::string(split->parent) : std::string(".");
  Fd opened(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (opened.valid()) return flushed(::fsync, opened.get());
  if (errno != EACCES && errno != EPERM) return errno_error();
  // Nothing narrower reaches a directory we may not read: an O_PATH descriptor of it
  // cannot be flushed (EBADF).
  return flushed(::syncfs, same_fs_fd);
}

Result<Bytes> read_whole_file(const std::string& path, size_t max_len) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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

}  // namespace

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return id_of(st);
}

std::optional<FileId> link_file_id(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return id_of(st);
}

std::optional<FileId> open_file_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return id_of(st);
}

Result<FileStamp> file_stamp(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME, &sx) == 0) {
    FileStamp stamp;
    stamp.id = FileId{static_cast<dev_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)),
                      static_cast<ino_t>(sx.stx_ino), static_cast<mode_t>(sx.stx_mode & S_IFMT)};
    stamp.size = sx.stx_size;
    stamp.mtime_sec = sx.stx_mtime.tv_sec;
    stamp.mtime_nsec = sx.stx_mtime.tv_nsec;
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
  return stamp;
}

Result<std::string> open_file_name(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return errno_error();
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::optional<std::string> canonical_path(const std::string& path) {
  Fd opened(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!opened.valid()) return std::nullopt;
  Result<std::string> name = open_file_name(opened.get());
  if (!name.ok()) return std::nullopt;
  return std::move(name.value());
}

Result<std::string> written_path(const std::string& path, int fd) {
  // Looked at after the open: should a link have been swapped in since, the name given
  // still leads to the file opened, and later looks compare that file's identity anyway.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  return open_file_name(fd);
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
