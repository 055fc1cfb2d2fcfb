#include "output.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "interrupts.h"
#include "utf8.h"

namespace brelvantix {

OutputMode new_file_mode() { return OutputMode{0666 & ~creation_mask(), std::nullopt}; }

Result<OutputMode> mode_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error();
  return OutputMode{st.st_mode & 07777, std::pair{st.st_uid, st.st_gid}};
}

TempOutput::~TempOutput() {
  if (!live_) return;
  file.reset();
  std::unique_lock<std::mutex> lock = lock_outputs();
  // Best effort, the job has already failed; but what stands at the name now may be
  // somebody else's file.
  if (link_file_id(path_) == id_) ::unlink(path_.c_str());
  unregister_temp_file(path_);
}

Status TempOutput::commit(const std::string& destination, const OutputMode& mode,
                          const std::function<Status()>& check_input) {
  CHECK(live_ && file.valid());
  std::unique_lock<std::mutex> lock = lock_outputs();
  if (mode.owner && ::fchown(file.get(), mode.owner->first, mode.owner->second) != 0 &&
      errno != EPERM) {
    return Error{format_write_error(os_error_text(errno))};
  }
  // After the owner: changing it clears the set-id bits.
  if (::fchmod(file.get(), mode.mode) != 0) return Error{format_write_error(os_error_text(errno))};
  // Some file systems (NFS, quotas) report a failed write only here.
  Status closed = file.close();
  if (!closed.ok()) return Error{format_write_error(closed.error().message)};
  Status input = check_input();
  if (!input.ok()) return input;
  if (link_file_id(path_) != id_) {
    return Error{fmt::format("{} was replaced while it was written", path_)};
  }
  Status replaced = replace_output(path_, destination);
  unregister_temp_file(path_);
  live_ = false;  // in place now, or already removed by replace_output
  return replaced;
}

std::string temp_output_path(const std::string& destination) {
  // The final component counts only when it is a normal name: not "..", not the
  // root, and with trailing separators and "." components ignored.
  std::string_view path = destination;
  while (true) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(1);
    } else if (path == ".") {
      path = {};
    } else {
      break;
    }
  }
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  bool normal = !last.empty() && last != ".." && last != "." && path != "/";
  if (!normal) {
    std::string out = destination;
    if (!out.empty() && out.back() != '/') out += '/';
    return out + "..brelvantix-tmp";
  }
  std::string name = lossy_utf8(text_bytes(last));
  std::string parent(path.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
  return parent + "." + name + ".brelvantix-tmp";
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
  std::unique_lock<std::mutex> lock = lock_outputs();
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
                            ByteView third) {
  uint64_t at = offset;
  for (ByteView piece : {first, second, third}) {
    Status written = pwrite_all(fd, piece, at);
    if (!written.ok()) return Error{format_write_error(written.error().message)};
    at += piece.size();
  }
  return at - offset;
}

std::string format_write_error(const std::string& io_error) { return "write: " + io_error; }

std::string format_truncate_error(const std::string& io_error) { return "truncate: " + io_error; }

Status replace_output(const std::string& temp_path, const std::string& destination) {
  auto failed = [&](int error) {
    return Error{
        fmt::format("replace {} with {}: {}", destination, temp_path, os_error_text(error))};
  };
  auto exchange = [&] {
    return ::renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, destination.c_str(),
                       RENAME_EXCHANGE) == 0;
  };
  if (!exchange()) {
    // No destination yet, or a file system that cannot exchange.
    if (::rename(temp_path.c_str(), destination.c_str()) == 0) return Unit{};
    const int error = errno;
    ::unlink(temp_path.c_str());
    return failed(error);
  }
  // The temporary name now holds the file that was the destination.
  if (::unlink(temp_path.c_str()) == 0) return Unit{};
  const int error = errno;                      // a directory, say, that appeared since the plan
  if (exchange()) ::unlink(temp_path.c_str());  // the new file again: drop it
  return failed(error);
}

}  // namespace brelvantix
