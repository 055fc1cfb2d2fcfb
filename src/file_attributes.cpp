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

#include "io.h"

namespace brelvantix {

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";

// An O_PATH descriptor refuses the f*xattr calls; its /proc/self/fd link reaches the
// same file through the path calls.
ssize_t list_names(int fd, char* buffer, size_t size) {
  ssize_t n = ::flistxattr(fd, buffer, size);
  if (n < 0 && errno == EBADF) n = ::listxattr(proc_fd_path(fd).c_str(), buffer, size);
  return n;
}

ssize_t get_value(int fd, const char* name, void* buffer, size_t size) {
  ssize_t n = ::fgetxattr(fd, name, buffer, size);
  if (n < 0 && errno == EBADF) n = ::getxattr(proc_fd_path(fd).c_str(), name, buffer, size);
  return n;
}

// A list or a value, or the errno of the read that failed (ERANGE when it kept growing).
struct SizedRead {
  std::vector<char> bytes;
  int error = 0;
};

// Reads a list or a value that may grow between asking its size and reading it.
template <typename Read>
SizedRead read_sized(Read read) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) return {{}, errno};
    std::vector<char> buffer(static_cast<size_t>(size));
    const ssize_t got = read(buffer.data(), buffer.size());
    if (got >= 0) {
      buffer.resize(static_cast<size_t>(got));
      return {std::move(buffer), 0};
    }
    if (errno != ERANGE) return {{}, errno};
  }
  return {{}, ERANGE};
}

// The file system keeps no extended attributes at all: there is nothing to carry.
bool no_attributes_here(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// Copies what it can; true when the target has the source's ACL, or neither has one.
// False also when the source's attributes could not all be read: an ACL among them may
// have kept people out whom the permission bits alone would let in.
bool copy_extended_attributes(int source, int target) {
  bool acl_carried = false;
  bool source_has_acl = false;
  bool all_read = true;
  const SizedRead names =
      read_sized([source](char* buffer, size_t size) { return list_names(source, buffer, size); });
  if (names.error != 0 && !no_attributes_here(names.error)) all_read = false;
  for (size_t at = 0; at < names.bytes.size();) {
    const char* name = names.bytes.data() + at;
    const size_t length = std::char_traits<char>::length(name);
    at += length + 1;
    const bool is_acl = std::string_view(name, length) == kAccessAcl;
    source_has_acl |= is_acl;
    const SizedRead value = read_sized([source, name](char* buffer, size_t size) {
      return get_value(source, name, buffer, size);
    });
    if (value.error != 0) {
      // Gone since it was listed: then it is simply not there.
      if (value.error != ENODATA) all_read = false;
      continue;
    }
    // Refused by the file system or beyond our rights (trusted.*, security.capability
    // without CAP_SETFCAP): skipped.
    const bool set = ::fsetxattr(target, name, value.bytes.data(), value.bytes.size(), 0) == 0;
    if (is_acl) acl_carried = set;
  }
  if (!source_has_acl) {
    // A default ACL of the directory gave the new file entries the old one did not have.
    acl_carried = ::fremovexattr(target, kAccessAcl) == 0 || errno == ENODATA ||
                  errno == EOPNOTSUPP || errno == ENOTSUP;
  }
  return acl_carried && all_read;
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
  const bool acl_carried = copy_extended_attributes(source, target);

  mode_t mode = old.st_mode & 07777;
  if (!group_kept) mode &= ~mode_t{070};
  if (!acl_carried) mode &= ~mode_t{077};
  if (!(owner_kept && group_kept && may_keep_set_id_bits())) mode &= ~mode_t{S_ISUID | S_ISGID};
  // Last: on a file with an ACL the group bits are its mask, which the ACL set above.
  if (::fchmod(target, mode) != 0) return errno_error();
  return Unit{};
}

}  // namespace brelvantix
