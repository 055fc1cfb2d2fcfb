#include "file_attributes.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvantix {

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";

// An O_PATH descriptor refuses the f*xattr calls; its /proc/self/fd link reaches the
// same file through the path calls.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

ssize_t list_names(int fd, char* buffer, size_t size) {
  ssize_t n = ::flistxattr(fd, buffer, size);
  if (n < 0 && errno == EBADF) n = ::listxattr(proc_path(fd).c_str(), buffer, size);
  return n;
}

ssize_t get_value(int fd, const char* name, void* buffer, size_t size) {
  ssize_t n = ::fgetxattr(fd, name, buffer, size);
  if (n < 0 && errno == EBADF) n = ::getxattr(proc_path(fd).c_str(), name, buffer, size);
  return n;
}

// Reads a list or a value that may grow between asking its size and reading it.
template <typename Read>
std::optional<std::vector<char>> read_sized(Read read) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) return std::nullopt;
    std::vector<char> buffer(static_cast<size_t>(size));
    const ssize_t got = read(buffer.data(), buffer.size());
    if (got >= 0) {
      buffer.resize(static_cast<size_t>(got));
      return buffer;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

struct CopiedAttributes {
  bool source_has_acl = false;
  bool acl_carried = false;  // the target has the source's ACL, or neither has one
};

CopiedAttributes copy_extended_attributes(int source, int target) {
  CopiedAttributes copied;
  std::optional<std::vector<char>> names =
      read_sized([source](char* buffer, size_t size) { return list_names(source, buffer, size); });
  if (names) {
    for (size_t at = 0; at < names->size();) {
      const char* name = names->data() + at;
      const size_t length = std::char_traits<char>::length(name);
      at += length + 1;
      const bool is_acl = std::string_view(name, length) == kAccessAcl;
      copied.source_has_acl |= is_acl;
      std::optional<std::vector<char>> value =
          read_sized([source, name](char* buffer, size_t size) {
            return get_value(source, name, buffer, size);
          });
      // Refused by the file system or beyond our rights (trusted.*, security.capability
      // without CAP_SETFCAP): skipped.
      const bool set = value && ::fsetxattr(target, name, value->data(), value->size(), 0) == 0;
      if (is_acl) copied.acl_carried = set;
    }
  }
  if (!copied.source_has_acl) {
    // A default ACL of the directory gave the new file entries the old one did not have.
    copied.acl_carried = ::fremovexattr(target, kAccessAcl) == 0 || errno == ENODATA ||
                         errno == EOPNOTSUPP || errno == ENOTSUP;
  }
  return copied;
}

// Whether a write by this process leaves set-user-ID and set-group-ID bits alone.
bool may_keep_set_id_bits() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  return (data[0].effective & (1u << CAP_FSETID)) != 0;
}

}  // namespace

Status carry_file_attributes(int source, int target) {
  struct stat old {};
  if (::fstat(source, &old) != 0) return errno_error();
  // Giving a file away is for root; the group alone may be given by one of its members.
  if (::fchown(target, old.st_uid, old.st_gid) != 0) (void)::fchown(target, -1, old.st_gid);
  struct stat now {};
  const bool known = ::fstat(target, &now) == 0;
  const bool owner_kept = known && now.st_uid == old.st_uid;
  const bool group_kept = known && now.st_gid == old.st_gid;

  // After the owner: a change of owner drops security.capability, which is then put back.
  const CopiedAttributes copied = copy_extended_attributes(source, target);

  mode_t mode = old.st_mode & 07777;
  if (!group_kept) mode &= ~mode_t{070};
  if (!copied.acl_carried) mode &= ~mode_t{077};
  if (!(owner_kept && group_kept && may_keep_set_id_bits())) mode &= ~mode_t{S_ISUID | S_ISGID};
  // Last: on a file with an ACL the group bits are its mask, which the ACL set above.
  if (::fchmod(target, mode) != 0) return errno_error();
  return Unit{};
}

}  // namespace brelvantix
