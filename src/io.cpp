#include "io.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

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

namespace {

// What /proc says the name of the file open at `fd` is.
Result<std::string> proc_name(int fd) {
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

// `path` made absolute against the working directory, with its repeated slashes, "."
// and ".." taken away as text alone, the file system not consulted: equal to the
// canonical name exactly when no link is on the way. Absent without a working directory.
std::optional<std::string> lexically_absolute(const std::string& path) {
  std::string joined = path;
  if (path.empty() || path[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return std::nullopt;
    joined = std::string(cwd) + "/" + path;
    std::free(cwd);
  }
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) (out += '/') += part;
  return out.empty() ? std::string("/") : out;
}

}  // namespace

Result<std::string> canonical_name(const std::string& path, int fd) {
  Result<std::string> name = proc_name(fd);
  if (!name.ok()) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return errno_error();
    name = std::string(resolved);
    std::free(resolved);
  }
  const std::optional<FileId> file = open_file_id(fd);
  if (!file || link_file_id(name.value()) != file) {
    return Error{"no path leads to the file it names"};
  }
  return name;
}

std::optional<std::string> canonical_path(const std::string& path) {
  Fd opened(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!opened.valid()) return std::nullopt;
  Result<std::string> name = canonical_name(path, opened.get());
  if (!name.ok()) return std::nullopt;
  return std::move(name.value());
}

Result<std::string> written_path(const std::string& path, int fd) {
  if (fd < 0) {
    // A new file: where its directory is now.
    const std::optional<PathFileName> split = split_file_name(path);
    if (!split) return path;
    const std::string parent = split->parent.empty() ? "." : std::string(split->parent);
    Fd directory(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return path;  // the job says why it cannot make the file
    Result<std::string> name = canonical_name(parent, directory.get());
    if (!name.ok()) return path;
    if (lexically_absolute(parent) == name.value()) return path;
    if (name.value().back() != '/') name.value() += '/';
    return name.value() + std::string(split->name);
  }
  Result<std::string> name = canonical_name(path, fd);
  if (!name.ok()) {
    struct stat st {};
    const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (link) return name.error();
    return path;
  }
  if (lexically_absolute(path) == name.value()) return path;
  return std::move(name.value());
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
