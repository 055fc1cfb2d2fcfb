#include "main.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>

namespace brelvantix {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

TempOutput::~TempOutput() {
  if (!live_) return;
  file.reset();
  ::unlink(path_.c_str());  // best effort: the job has already failed
}

std::string TempOutput::take_path() {
  live_ = false;
  return std::move(path_);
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
  std::string name =
      lossy_utf8(text_bytes(last));
  std::string parent(path.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
  return parent + "." + name + ".brelvantix-tmp";
}

Result<TempOutput> create_temp_output(const std::string& destination) {
  std::string path = temp_output_path(destination);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error{fmt::format("{}: {}", path, os_error_text(errno))};
  return TempOutput(Fd(fd), std::move(path));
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
        size_t done = 0;
        while (done < static_cast<size_t>(n)) {
          ssize_t w = ::pwrite(output.get(), buffer.data() + done, static_cast<size_t>(n) - done,
                               static_cast<off_t>(copied + done));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return Error{os_error_text(errno)};
          if (w == 0) return Error{"failed to write whole buffer"};
          done += static_cast<size_t>(w);
        }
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
    size_t done = 0;
    while (done < piece.size()) {
      ssize_t n =
          ::pwrite(fd, piece.data() + done, piece.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error{format_write_error(os_error_text(errno))};
      if (n == 0) return Error{format_write_error("failed to write whole buffer")};
      done += static_cast<size_t>(n);
    }
    at += piece.size();
  }
  return at - offset;
}

std::string format_write_error(const std::string& io_error) { return "write: " + io_error; }

std::string format_truncate_error(const std::string& io_error) { return "truncate: " + io_error; }

Status replace_output(std::string temp_path, const std::string& destination) {
  int failed_errno = 0;
  if (::renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) ==
      0) {
    // The temporary name now holds the file that was the destination.
    if (::unlink(temp_path.c_str()) != 0) failed_errno = errno;
  } else if (::rename(temp_path.c_str(), destination.c_str()) != 0) {
    failed_errno = errno;
  }
  if (failed_errno == 0) return Unit{};
  ::unlink(temp_path.c_str());
  return Error{
      fmt::format("replace {} with {}: {}", destination, temp_path, os_error_text(failed_errno))};
}

}  // namespace brelvantix
