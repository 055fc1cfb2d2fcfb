// Faults the tests inject into the built tool through LD_PRELOAD: threads that cannot
// start, allocations that fail, reads, writes, flushes and cuts that fail, a pause inside
// the first positional write so that another job can fail while it is under way, a call
// (or more) held until the test lets it go, a watcher of signals that cannot poll, cannot
// be woken or looks late, a link the kernel refuses to follow, looks at a name that fail,
// names that cannot be exchanged, and copies made in small pieces. Each fault is switched
// on by an environment variable; without one the calls go straight through. Whatever is
// set, a process that calls poll more than 10000 times spins: the shim aborts it (status
// 134) with a line saying so, so that a test sees the spin without measuring time.
//
//   BRELVANTIX_FAULT_SPAWN_AFTER=N     pthread_create calls after the first N fail (EAGAIN)
//   BRELVANTIX_FAULT_ALLOC_FROM=N      operator new of N bytes or more fails
//   BRELVANTIX_FAULT_PREAD_SIZE=N      pread of exactly N bytes fails (EIO)
//   BRELVANTIX_FAULT_PWRITE_FAIL=N[-M] pwrite calls N to M (1-based; M omitted: all
//                                      later ones) fail (EIO) without writing
//   BRELVANTIX_FAULT_ALLOC_AFTER_TEMP=1 once a temporary output (a name ending in
//                                      ".brelvantix-tmp") was created, exclusively, by
//                                      open or openat, every operator new fails
//   BRELVANTIX_FAULT_ON_FAILURE=alloc  once a pwrite or fdatasync failed by one of these
//                                      settings, every operator new fails
//   BRELVANTIX_FAULT_AFTER_PWRITE=spawn|alloc
//   BRELVANTIX_FAULT_FDATASYNC=E       every fdatasync fails with errno E
//   BRELVANTIX_FAULT_FSYNC=E           every fsync fails with errno E
//   BRELVANTIX_FAULT_XATTR_LIST=E      listing a file's extended attributes fails with
//                                      errno E (flistxattr, listxattr)
//   BRELVANTIX_FAULT_XATTR_GET=E       reading one fails with errno E (fgetxattr, getxattr)
//   BRELVANTIX_FAULT_FTRUNCATE=E       the first ftruncate fails with errno E
//   BRELVANTIX_FAULT_HOLD=CALL[:PATH]  the first CALL (pwrite, fdatasync, fsync, or
//                                      exchange: renameat2 with RENAME_EXCHANGE), to the
//                                      file at PATH when one is given, is done, then
//                                      creates RELEASE.held and returns only once the
//                                      file RELEASE exists (or after 60 s), with
//   BRELVANTIX_FAULT_RELEASE=RELEASE
//                                      CALL spawn holds the first pthread_create that
//                                      BRELVANTIX_FAULT_SPAWN_AFTER fails, before it
//                                      fails; CALL echo-on the first tcsetattr that
//                                      turns a terminal's echo on, once done; CALL stat
//                                      the first look that follows a link at the end
//                                      (stat, fstatat and statx without
//                                      AT_SYMLINK_NOFOLLOW) of a path that ends in the
//                                      last component of PATH, once done; CALL lstat
//                                      the same for a look that does not follow it
//                                      (lstat, fstatat and statx with
//                                      AT_SYMLINK_NOFOLLOW); CALL look the first open or
//                                      openat with O_PATH that follows a link at the end
//                                      (no O_NOFOLLOW) of such a path, once done, and
//                                      CALL before-look the same call before it is made.
//                                      CALL rename the first rename (renameat2
//                                      without RENAME_EXCHANGE, renameat) whose new
//                                      name ends in the last component of PATH, once
//                                      done. CALL before-rename (the same calls),
//                                      before-exchange,
//                                      before-open (open and openat, but for O_PATH
//                                      looks) or before-unlink (unlink, unlinkat) holds
//                                      the first such call whose path (the new name of a
//                                      rename) ends in the last component of PATH,
//                                      before it is made; CALL before-flock the first
//                                      flock of the file at PATH, before it is asked;
//                                      CALL contended the first pthread_mutex_lock that
//                                      finds its mutex taken, and still taken a
//                                      millisecond later (held by another thread for a
//                                      while, not in passing), before it waits for it;
//                                      CALL before-lstat the look that CALL lstat
//                                      holds, before it is made; CALL before-copy the
//                                      first copy_file_range into the file at PATH,
//                                      before it is made (once it is made, it creates
//                                      RELEASE.made); CALL spawned the first
//                                      pthread_create once a temporary output was
//                                      created (as for BRELVANTIX_FAULT_ALLOC_AFTER_TEMP),
//                                      once its thread is started; CALL future-wait the
//                                      first wait for a std::future whose value is not
//                                      there yet (the C++ library's
//                                      _M_futex_wait_until), before it waits
//   BRELVANTIX_FAULT_HOLD2=CALL[:PATH] a second to a fifth hold of the same kinds,
//   BRELVANTIX_FAULT_RELEASE2=RELEASE  beside the first, each told and let go through
//   ...                                its own RELEASE (HOLD3 and RELEASE3, up to HOLD5
//   BRELVANTIX_FAULT_HOLD5=CALL[:PATH] and RELEASE5); of the calls that several would
//   BRELVANTIX_FAULT_RELEASE5=RELEASE  hold, the first is held by the first of them, the
//                                      next by the next
//   BRELVANTIX_FAULT_EXCHANGE=E        every renameat2 with RENAME_EXCHANGE fails with
//                                      errno E (EINVAL: a file system that cannot
//                                      exchange names)
//   BRELVANTIX_FAULT_READ_ONLY_AFTER_EXCHANGE=1
//                                      once an exchange of names (renameat2 with
//                                      RENAME_EXCHANGE) succeeded, every later rename,
//                                      exchange and unlink fails with EROFS, as on a file
//                                      system that went read-only right then
//   BRELVANTIX_FAULT_FLOCK=E           every flock fails with errno E (a file system
//                                      without locks)
//   BRELVANTIX_FAULT_FLOCK_NEEDS_WRITE=1
//                                      an exclusive flock through a descriptor that is
//                                      not open for writing fails with EBADF, as on NFS
//   BRELVANTIX_FAULT_POLL=E            every poll fails with errno E
//   BRELVANTIX_FAULT_EVENTFD_WRITE=E   every write to an eventfd fails with errno E
//   BRELVANTIX_FAULT_LATE_WATCHER=1    a poll whose set holds a signalfd first waits (in
//                                      1 ms sleeps, 10 s at most) until every descriptor
//                                      of its set is readable, then polls: the watcher
//                                      looks only once a signal and the run's end are
//                                      both there
//   BRELVANTIX_FAULT_PROTECTED_LINK=P  the symbolic link at P (the file lstat finds there
//                                      at start, by whatever path a call meets it)
//                                      cannot be followed where a lookup ends on it, as
//                                      the kernel has it under fs.protected_symlinks:
//                                      open and openat without O_NOFOLLOW (nor
//                                      O_CREAT|O_EXCL), stat, and fstatat and statx
//                                      without AT_SYMLINK_NOFOLLOW, of a path that ends
//                                      on it, or on another link that leads to it, fail
//                                      with EACCES, and so does any of them, lstat
//                                      included, of the link with a trailing slash.
//                                      Met on the way (P/x), it is followed, and the
//                                      link itself can be read (lstat, readlink), as
//                                      the kernel has them
//   BRELVANTIX_FAULT_LOOK_AFTER_TEMP=E:NAME  once a temporary output was created, every
//                                      open or openat with O_PATH|O_NOFOLLOW of a path
//                                      whose last component is NAME fails with errno E
//                                      (as a look fails when the descriptors run out)
//   BRELVANTIX_FAULT_LOOK_AT=E:NAME[:N]
//                                      every look that does not follow a link at the
//                                      end (lstat, and fstatat and statx with
//                                      AT_SYMLINK_NOFOLLOW) of a path whose last
//                                      component is NAME fails with errno E; with N,
//                                      only the N-th of them (1-based), the others
//                                      made; with
//   BRELVANTIX_FAULT_LOOK_AT_AFTER=CALL[:PATH]
//                                      only those made after the first CALL, of the
//                                      kinds and paths BRELVANTIX_FAULT_HOLD takes (a
//                                      "before-" kind counts before the call is made,
//                                      the others once it is done), counted from there:
//                                      a look at one step of a run, and not at the
//                                      steps before it, fails
//   BRELVANTIX_FAULT_FOLLOWED_LOOK_AT=E:NAME
//                                      every look that follows a link at the end
//                                      (stat, and fstatat and statx without
//                                      AT_SYMLINK_NOFOLLOW) of a path whose last
//                                      component is NAME fails with errno E: "." for a
//                                      directory looked at as "dir/."
//   BRELVANTIX_FAULT_COPY_PIECE=N      a copy_file_range copies N bytes at most, so that
//                                      a small file is copied in several calls
//   BRELVANTIX_FAULT_PWRITE_PATH=PATH  the first pwrite to the file at PATH writes, then
//                                      every pthread_create (spawn) or operator new
//                                      (alloc) fails, and the pwrite returns only once
//                                      one did (or after 30 s), and 200 ms later; a
//                                      pwrite to any other file waits until then, so
//                                      that another job cannot finish first
//
// Built without sanitizers; operator new is not replaced under ThreadSanitizer, whose
// runtime lives in the executable and comes first.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace {

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

long env_number(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atol(value) : -1;
}

bool env_is(const char* name, const char* expected) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, expected) == 0;
}

// A call the test holds until it lets it go.
struct Hold {
  const char* call = nullptr;  // the kind of call, as BRELVANTIX_FAULT_HOLD names it
  const char* path = nullptr;
  const char* release = nullptr;
};

constexpr int kHolds = 5;

struct Settings {
  long spawn_after = -1;
  long alloc_from = -1;
  long pread_size = -1;
  long pwrite_fail_first = -1;
  long pwrite_fail_last = -1;  // -1: no end
  bool alloc_on_failure = false;
  bool alloc_after_temp = false;
  long fdatasync_error = -1;
  long fsync_error = -1;
  long xattr_list_error = -1;
  long xattr_get_error = -1;
  long ftruncate_error = -1;
  Hold holds[kHolds];
  long exchange_error = -1;
  long poll_error = -1;
  long eventfd_write_error = -1;
  bool late_watcher = false;
  bool protected_link = false;  // the link's identity, taken at start:
  dev_t protected_link_device = 0;
  ino_t protected_link_inode = 0;
  bool pause_then_spawn = false;
  bool pause_then_alloc = false;
  const char* pause_path = nullptr;
  long look_error = -1;  // with look_name: the O_PATH|O_NOFOLLOW opens that fail
  const char* look_name = nullptr;
  long look_at_error = -1;  // with look_at_name: the looks without following that fail
  const char* look_at_name = nullptr;
  long look_at_nth = 0;  // which of them fails; 0: every one
  Hold look_at_after;    // the call they are counted from (no release: never held)
  long followed_look_at_error = -1;  // with its name: the looks through a link that fail
  const char* followed_look_at_name = nullptr;
  bool read_only_after_exchange = false;
  long flock_error = -1;
  bool flock_needs_write = false;
  long copy_piece = -1;
};

// CALL or CALL:PATH from `variable`, split in `call` (a copy that lives as long as the
// process), with its RELEASE from `release`.
Hold read_hold(const char* variable, const char* release, char (&call)[64]) {
  Hold hold;
  const char* value = std::getenv(variable);
  if (value == nullptr) return hold;
  std::snprintf(call, sizeof call, "%s", value);
  if (char* colon = std::strchr(call, ':')) {
    *colon = '\0';
    hold.path = value + (colon - call) + 1;
  }
  hold.call = call;
  hold.release = std::getenv(release);
  return hold;
}

// NUMBER:NAME from `variable` into `error` and `name`.
void read_error_and_name(const char* variable, long& error, const char*& name) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return;
  char* end = nullptr;
  error = std::strtol(value, &end, 10);
  if (end != nullptr && *end == ':') name = end + 1;
}

Settings read_settings() {
  Settings s;
  s.spawn_after = env_number("BRELVANTIX_FAULT_SPAWN_AFTER");
  s.alloc_from = env_number("BRELVANTIX_FAULT_ALLOC_FROM");
  s.pread_size = env_number("BRELVANTIX_FAULT_PREAD_SIZE");
  if (const char* range = std::getenv("BRELVANTIX_FAULT_PWRITE_FAIL")) {
    char* end = nullptr;
    s.pwrite_fail_first = std::strtol(range, &end, 10);
    if (end != nullptr && *end == '-') s.pwrite_fail_last = std::strtol(end + 1, nullptr, 10);
  }
  s.alloc_on_failure = env_is("BRELVANTIX_FAULT_ON_FAILURE", "alloc");
  s.alloc_after_temp = env_is("BRELVANTIX_FAULT_ALLOC_AFTER_TEMP", "1");
  s.fdatasync_error = env_number("BRELVANTIX_FAULT_FDATASYNC");
  s.fsync_error = env_number("BRELVANTIX_FAULT_FSYNC");
  s.xattr_list_error = env_number("BRELVANTIX_FAULT_XATTR_LIST");
  s.xattr_get_error = env_number("BRELVANTIX_FAULT_XATTR_GET");
  s.ftruncate_error = env_number("BRELVANTIX_FAULT_FTRUNCATE");
  static char calls[kHolds][64];
  s.holds[0] = read_hold("BRELVANTIX_FAULT_HOLD", "BRELVANTIX_FAULT_RELEASE", calls[0]);
  s.holds[1] = read_hold("BRELVANTIX_FAULT_HOLD2", "BRELVANTIX_FAULT_RELEASE2", calls[1]);
  s.holds[2] = read_hold("BRELVANTIX_FAULT_HOLD3", "BRELVANTIX_FAULT_RELEASE3", calls[2]);
  s.holds[3] = read_hold("BRELVANTIX_FAULT_HOLD4", "BRELVANTIX_FAULT_RELEASE4", calls[3]);
  s.holds[4] = read_hold("BRELVANTIX_FAULT_HOLD5", "BRELVANTIX_FAULT_RELEASE5", calls[4]);
  s.exchange_error = env_number("BRELVANTIX_FAULT_EXCHANGE");
  s.poll_error = env_number("BRELVANTIX_FAULT_POLL");
  s.eventfd_write_error = env_number("BRELVANTIX_FAULT_EVENTFD_WRITE");
  s.late_watcher = env_is("BRELVANTIX_FAULT_LATE_WATCHER", "1");
  if (const char* link = std::getenv("BRELVANTIX_FAULT_PROTECTED_LINK")) {
    static const auto lstat_path = real<int (*)(const char*, struct stat*)>("lstat");
    struct stat st {};
    if (lstat_path(link, &st) == 0 && S_ISLNK(st.st_mode)) {
      s.protected_link = true;
      s.protected_link_device = st.st_dev;
      s.protected_link_inode = st.st_ino;
    }
  }
  s.pause_then_spawn = env_is("BRELVANTIX_FAULT_AFTER_PWRITE", "spawn");
  s.pause_then_alloc = env_is("BRELVANTIX_FAULT_AFTER_PWRITE", "alloc");
  s.pause_path = std::getenv("BRELVANTIX_FAULT_PWRITE_PATH");
  read_error_and_name("BRELVANTIX_FAULT_LOOK_AFTER_TEMP", s.look_error, s.look_name);
  read_error_and_name("BRELVANTIX_FAULT_LOOK_AT", s.look_at_error, s.look_at_name);
  if (s.look_at_name != nullptr) {
    // NAME:N: the name, a copy that lives as long as the process, without its count.
    static char name[256];
    std::snprintf(name, sizeof name, "%s", s.look_at_name);
    char* colon = std::strrchr(name, ':');
    char* end = nullptr;
    if (colon != nullptr) {
      const long nth = std::strtol(colon + 1, &end, 10);
      if (end != colon + 1 && *end == '\0' && nth > 0) {
        *colon = '\0';
        s.look_at_nth = nth;
      }
    }
    s.look_at_name = name;
  }
  static char look_after[64];
  s.look_at_after = read_hold("BRELVANTIX_FAULT_LOOK_AT_AFTER", "", look_after);
  read_error_and_name("BRELVANTIX_FAULT_FOLLOWED_LOOK_AT", s.followed_look_at_error,
                      s.followed_look_at_name);
  s.read_only_after_exchange = env_is("BRELVANTIX_FAULT_READ_ONLY_AFTER_EXCHANGE", "1");
  s.flock_error = env_number("BRELVANTIX_FAULT_FLOCK");
  s.flock_needs_write = env_is("BRELVANTIX_FAULT_FLOCK_NEEDS_WRITE", "1");
  s.copy_piece = env_number("BRELVANTIX_FAULT_COPY_PIECE");
  return s;
}

const Settings& settings() {
  static const Settings s = read_settings();
  return s;
}

std::atomic<long> g_spawns{0};
std::atomic<long> g_pwrites{0};
std::atomic<bool> g_spawn_armed{false};
std::atomic<bool> g_alloc_armed{false};
std::atomic<bool> g_fired{false};
std::atomic<bool> g_pause_taken{false};
std::atomic<bool> g_paused{false};  // the fault is armed: other files may be written
std::atomic<long> g_polls{0};
std::atomic<bool> g_temp_made{false};  // a temporary output was created
std::atomic<bool> g_read_only{false};  // names can no longer be changed
constexpr long kSpinningPolls = 10000;

// BRELVANTIX_FAULT_LOOK_AT_AFTER's call was made, and the looks at its name since.
std::atomic<bool> g_looks_counted{false};
std::atomic<long> g_looks_at{0};

// Whether `fd` is the file at `path` (as /proc/self/fd shows it).
bool names(int fd, const char* path) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n < 0) return false;
  target[n] = '\0';
  return std::strcmp(target, path) == 0;
}

// Whether one of the descriptors polled is of `kind` (as /proc/self/fd shows it).
bool any_is(const struct pollfd* fds, nfds_t count, const char* kind) {
  for (nfds_t i = 0; i < count; ++i) {
    if (names(fds[i].fd, kind)) return true;
  }
  return false;
}

void sleep_ms(long ms) {
  struct timespec ts {
    ms / 1000, (ms % 1000) * 1000000
  };
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

const Hold* hold_if_asked(const char* call, int fd);

using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);

ssize_t faulty_pwrite(PwriteFn write_at, int fd, const void* buffer, size_t n, off_t offset) {
  const Settings& s = settings();
  const long call = g_pwrites.fetch_add(1) + 1;
  if (s.pwrite_fail_first > 0 && call >= s.pwrite_fail_first &&
      (s.pwrite_fail_last < 0 || call <= s.pwrite_fail_last)) {
    if (s.alloc_on_failure) g_alloc_armed.store(true);
    errno = EIO;
    return -1;
  }
  const bool pausing = (s.pause_then_spawn || s.pause_then_alloc) && s.pause_path != nullptr;
  const bool at_pause_path = pausing && names(fd, s.pause_path);
  if (pausing && !at_pause_path) {
    for (int waited = 0; waited < 30000 && !g_paused.load(); waited += 5) sleep_ms(5);
  }
  const ssize_t written = write_at(fd, buffer, n, offset);
  hold_if_asked("pwrite", fd);
  const int saved = errno;
  if (at_pause_path && !g_pause_taken.exchange(true)) {
    (s.pause_then_spawn ? g_spawn_armed : g_alloc_armed).store(true);
    g_paused.store(true);
    for (int waited = 0; waited < 30000 && !g_fired.load(); waited += 5) sleep_ms(5);
    sleep_ms(200);
  }
  errno = saved;
  return written;
}

std::atomic<bool> g_held[kHolds] = {};
std::atomic<bool> g_truncate_failed{false};

// Tells the test where the run is: makes the file RELEASE{suffix}, without a descriptor,
// so that a run held where it has none left still tells.
void mark(const char* release, const char* suffix) {
  const int saved = errno;
  char path[4200];
  std::snprintf(path, sizeof path, "%s%s", release, suffix);
  (void)::mknod(path, S_IFREG | 0644, 0);
  errno = saved;
}

// Tells the test that the call it holds was reached, and waits until it lets go.
void wait_for_release(const char* release) {
  const int saved = errno;
  mark(release, ".held");
  for (int waited = 0; waited < 60000 && ::access(release, F_OK) != 0; waited += 5) {
    sleep_ms(5);
  }
  errno = saved;
}

const char* last_component(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Holds the call, told as `call`, when a hold not yet taken asks for it and `meets` says
// the call meets that hold's path (or none was named): the first such hold tells the
// test, and waits until it lets go. Returns the hold that held the call, if one did.
template <typename Meets>
const Hold* hold_where(const char* call, Meets meets) {
  const Settings& s = settings();
  const Hold& from = s.look_at_after;
  if (from.call != nullptr && std::strcmp(from.call, call) == 0 &&
      (from.path == nullptr || meets(from.path))) {
    g_looks_counted.store(true);
  }
  for (int i = 0; i < kHolds; ++i) {
    const Hold& hold = s.holds[i];
    if (hold.call == nullptr || hold.release == nullptr || std::strcmp(hold.call, call) != 0) {
      continue;
    }
    if (hold.path != nullptr && !meets(hold.path)) continue;
    if (g_held[i].exchange(true)) continue;  // taken: the next one may hold this call
    wait_for_release(hold.release);
    return &hold;
  }
  return nullptr;
}

// After the first call of a kind the test holds (on the file at its path, if it named
// one): tells the test, and waits until it lets go.
const Hold* hold_if_asked(const char* call, int fd) {
  return hold_where(call, [fd](const char* path) { return fd >= 0 && names(fd, path); });
}

// At a call of a kind the test holds to `path`, when the test named one (by its last
// component): tells the test, and waits. The "before-" kinds come before the call.
void hold_at_path_if_asked(const char* call, const char* path) {
  hold_where(call, [path](const char* named) {
    return path != nullptr && std::strcmp(last_component(path), last_component(named)) == 0;
  });
}

// Whether resolving `path` (relative to `dir`, as the *at calls do) ends on the link the
// kernel refuses to follow, where the call follows it: as its last component (a trailing
// slash follows it whatever the call), or at the end of another link followed there. The
// kernel checks only the links a lookup ends on; one met on the way is followed. Each
// step is compared by identity, so the spelling of the path does not matter.
bool meets_refused_link(int dir, const char* path, bool follow_last) {
  const Settings& s = settings();
  if (!s.protected_link || path == nullptr) return false;
  using FstatatFn = int (*)(int, const char*, struct stat*, int);
  static const FstatatFn stat_at = real<FstatatFn>("fstatat");
  char current[4096];
  if (std::snprintf(current, sizeof current, "%s", path) >= static_cast<int>(sizeof current)) {
    return false;
  }
  bool follows = follow_last;
  for (int hops = 0; hops < 40; ++hops) {
    size_t length = std::strlen(current);
    while (length > 1 && current[length - 1] == '/') {
      current[--length] = '\0';
      follows = true;
    }
    struct stat st {};
    if (length == 0 || stat_at(dir, current, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode)) {
      return false;
    }
    if (st.st_dev == s.protected_link_device && st.st_ino == s.protected_link_inode) {
      return follows;
    }
    if (!follows) return false;
    // Another link, followed: the lookup goes on to the end of its text, read from the
    // directory the link is in.
    char target[4096];
    const ssize_t n = ::readlinkat(dir, current, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const char* slash = std::strrchr(current, '/');
    const size_t kept =
        target[0] == '/' || slash == nullptr ? 0 : static_cast<size_t>(slash - current) + 1;
    if (kept + static_cast<size_t>(n) >= sizeof current) return false;
    std::memcpy(current + kept, target, static_cast<size_t>(n) + 1);
  }
  return false;
}

int refused_error(int dir, const char* path, bool follow_last) {
  return meets_refused_link(dir, path, follow_last) ? EACCES : 0;
}

// The error a look at `path` (following a link at its end, or not) fails with, or 0.
int look_fault(int dir, const char* path, bool follow_last) {
  const Settings& s = settings();
  if (!follow_last && s.look_at_name != nullptr && path != nullptr &&
      std::strcmp(last_component(path), s.look_at_name) == 0) {
    if (s.look_at_after.call != nullptr && !g_looks_counted.load()) return 0;
    if (s.look_at_nth > 0 && g_looks_at.fetch_add(1) + 1 != s.look_at_nth) return 0;
    return static_cast<int>(s.look_at_error);
  }
  if (follow_last && s.followed_look_at_name != nullptr && path != nullptr &&
      std::strcmp(last_component(path), s.followed_look_at_name) == 0) {
    return static_cast<int>(s.followed_look_at_error);
  }
  return refused_error(dir, path, follow_last);
}

// Whether an open with `flags` follows a link at the last component: not with
// O_NOFOLLOW, nor when it must create the file (a link there is EEXIST).
bool follows_last(int flags) {
  return (flags & O_NOFOLLOW) == 0 && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
}

// The real call, unless the fault is set: then errno `error` and -1.
template <typename Fn, typename... Args>
auto unless(long error, Fn call, Args... args) -> decltype(call(args...)) {
  if (error > 0) {
    errno = static_cast<int>(error);
    return -1;
  }
  return call(args...);
}

// A look at `path` by `call`: failed where the settings say so, else made, and then held
// where the test holds a look that follows a link (a path of its own: not a descriptor's
// look at itself).
template <typename Fn, typename... Args>
int looked(int dir, const char* path, bool follow_last, Fn call, Args... args) {
  const bool named = path != nullptr && *path != '\0';
  if (named && !follow_last) hold_at_path_if_asked("before-lstat", path);
  const int done = unless(look_fault(dir, path, follow_last), call, args...);
  if (named) hold_at_path_if_asked(follow_last ? "stat" : "lstat", path);
  return done;
}

ssize_t faulty_pread(PreadFn read_at, int fd, void* buffer, size_t n, off_t offset) {
  if (settings().pread_size >= 0 && n == static_cast<size_t>(settings().pread_size)) {
    errno = EIO;
    return -1;
  }
  return read_at(fd, buffer, n, offset);
}

void* allocate(size_t n) {
  for (;;) {
    const long from = settings().alloc_from;
    const bool fail = g_alloc_armed.load() || (from >= 0 && n >= static_cast<size_t>(from));
    if (!fail) {
      if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    } else {
      g_fired.store(true);
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Fn create = real<Fn>("pthread_create");
  const long call = g_spawns.fetch_add(1) + 1;
  const long after = settings().spawn_after;
  if (g_spawn_armed.load() || (after >= 0 && call > after)) {
    g_fired.store(true);
    hold_if_asked("spawn", -1);
    return EAGAIN;
  }
  const int started = create(thread, attr, start, arg);
  if (started == 0 && g_temp_made.load()) hold_if_asked("spawned", -1);
  return started;
}

ssize_t pwrite(int fd, const void* buffer, size_t n, off_t offset) {
  static const PwriteFn write_at = real<PwriteFn>("pwrite");
  return faulty_pwrite(write_at, fd, buffer, n, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t n, off_t offset) {
  static const PwriteFn write_at = real<PwriteFn>("pwrite64");
  return faulty_pwrite(write_at, fd, buffer, n, offset);
}

ssize_t pread(int fd, void* buffer, size_t n, off_t offset) {
  static const PreadFn read_at = real<PreadFn>("pread");
  return faulty_pread(read_at, fd, buffer, n, offset);
}

ssize_t pread64(int fd, void* buffer, size_t n, off_t offset) {
  static const PreadFn read_at = real<PreadFn>("pread64");
  return faulty_pread(read_at, fd, buffer, n, offset);
}

int fdatasync(int fd) {
  static const auto flush = real<int (*)(int)>("fdatasync");
  if (settings().fdatasync_error > 0 && settings().alloc_on_failure) g_alloc_armed.store(true);
  const int done = unless(settings().fdatasync_error, flush, fd);
  hold_if_asked("fdatasync", fd);
  return done;
}

int fsync(int fd) {
  static const auto flush = real<int (*)(int)>("fsync");
  const int done = unless(settings().fsync_error, flush, fd);
  hold_if_asked("fsync", fd);
  return done;
}

int ftruncate(int fd, off_t length) {
  static const auto cut = real<int (*)(int, off_t)>("ftruncate");
  if (settings().ftruncate_error > 0 && !g_truncate_failed.exchange(true)) {
    errno = static_cast<int>(settings().ftruncate_error);
    return -1;
  }
  return cut(fd, length);
}

int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path,
              unsigned int flags) {
  static const auto rename_at =
      real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  const bool exchange = (flags & RENAME_EXCHANGE) != 0;
  hold_at_path_if_asked(exchange ? "before-exchange" : "before-rename", new_path);
  if (g_read_only.load()) {
    errno = EROFS;
    return -1;
  }
  const int done = unless(exchange ? settings().exchange_error : -1, rename_at, old_dir, old_path,
                          new_dir, new_path, flags);
  if (exchange && done == 0 && settings().read_only_after_exchange) g_read_only.store(true);
  if (exchange && done == 0) hold_if_asked("exchange", -1);
  if (!exchange && done == 0) hold_at_path_if_asked("rename", new_path);
  return done;
}

// A copy into `out`, held before it is made where the test asks, and cut to the test's
// piece.
ssize_t copy_file_range(int in, loff_t* in_at, int out, loff_t* out_at, size_t n,
                        unsigned int flags) {
  static const auto copy =
      real<ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned int)>("copy_file_range");
  const Hold* held = hold_if_asked("before-copy", out);
  const long piece = settings().copy_piece;
  if (piece > 0 && n > static_cast<size_t>(piece)) n = static_cast<size_t>(piece);
  const ssize_t done = copy(in, in_at, out, out_at, n, flags);
  if (held != nullptr) mark(held->release, ".made");
  return done;
}

// A wait for a std::future whose value is not there yet: the C++ library's
// std::__atomic_futex_unsigned_base::_M_futex_wait_until(unsigned* word, unsigned value,
// bool timed, chrono::seconds, chrono::nanoseconds), which the tool calls in the library
// (each duration is passed as the one number it holds). Held before it waits.
#define FUTURE_WAIT                                                                       \
  "_ZNSt28__atomic_futex_unsigned_base19_M_futex_wait_untilEPjjbNSt6chrono8durationIlSt5" \
  "ratioILl1ELl1EEEENS2_IlS3_ILl1ELl1000000000EEEE"
bool future_wait(void* self, unsigned* word, unsigned value, bool timed, long seconds,
                 long nanoseconds) __asm__(FUTURE_WAIT);
bool future_wait(void* self, unsigned* word, unsigned value, bool timed, long seconds,
                 long nanoseconds) {
  static const auto wait =
      real<bool (*)(void*, unsigned*, unsigned, bool, long, long)>(FUTURE_WAIT);
  hold_if_asked("future-wait", -1);
  return wait(self, word, value, timed, seconds, nanoseconds);
}
#undef FUTURE_WAIT

int renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) {
  static const auto rename_at = real<int (*)(int, const char*, int, const char*)>("renameat");
  hold_at_path_if_asked("before-rename", new_path);
  if (g_read_only.load()) {
    errno = EROFS;
    return -1;
  }
  const int done = rename_at(old_dir, old_path, new_dir, new_path);
  if (done == 0) hold_at_path_if_asked("rename", new_path);
  return done;
}

// The C library's name for the call is also that of fcntl's lock record.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
int flock(int fd, int operation) {
  static const auto lock = real<int (*)(int, int)>("flock");
  hold_if_asked("before-flock", fd);
  const int access = ::fcntl(fd, F_GETFL) & O_ACCMODE;
  const bool exclusive = (operation & LOCK_EX) != 0;
  if (settings().flock_needs_write && exclusive && access != O_WRONLY && access != O_RDWR) {
    errno = EBADF;
    return -1;
  }
  return unless(settings().flock_error, lock, fd, operation);
}
#pragma GCC diagnostic pop

// Whether a hold asks for the first contended lock; looked up without settings(), whose
// first use may itself take a lock.
bool holds_contended_locks() {
  static const bool asked = [] {
    for (const char* variable :
         {"BRELVANTIX_FAULT_HOLD", "BRELVANTIX_FAULT_HOLD2", "BRELVANTIX_FAULT_HOLD3",
          "BRELVANTIX_FAULT_HOLD4", "BRELVANTIX_FAULT_HOLD5"}) {
      if (env_is(variable, "contended")) return true;
    }
    return false;
  }();
  return asked;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  static const auto lock = real<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
  if (holds_contended_locks()) {
    static const auto try_lock = real<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
    if (try_lock(mutex) == 0) return 0;
    sleep_ms(1);
    if (try_lock(mutex) == 0) return 0;
    hold_if_asked("contended", -1);
  }
  return lock(mutex);
}

int unlinkat(int dir, const char* path, int flags) {
  static const auto unlink_at = real<int (*)(int, const char*, int)>("unlinkat");
  hold_at_path_if_asked("before-unlink", path);
  if (g_read_only.load()) {
    errno = EROFS;
    return -1;
  }
  return unlink_at(dir, path, flags);
}

int unlink(const char* path) {
  static const auto unlink_path = real<int (*)(const char*)>("unlink");
  hold_at_path_if_asked("before-unlink", path);
  return unlink_path(path);
}

int tcsetattr(int fd, int when, const struct termios* settings_given) {
  static const auto set = real<int (*)(int, int, const struct termios*)>("tcsetattr");
  const int done = set(fd, when, settings_given);
  if (done == 0 && (settings_given->c_lflag & ECHO) != 0) hold_if_asked("echo-on", fd);
  return done;
}

// poll as the watcher of signals meets it: failing, or looking only late.
int poll(struct pollfd* fds, nfds_t count, int timeout) {
  static const auto poll_fds = real<int (*)(struct pollfd*, nfds_t, int)>("poll");
  if (g_polls.fetch_add(1) + 1 > kSpinningPolls) {
    static const char kLine[] = "fault shim: poll called 10000 times in one run: spinning\n";
    (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    std::abort();
  }
  if (settings().poll_error > 0) {
    errno = static_cast<int>(settings().poll_error);
    return -1;
  }
  if (settings().late_watcher && any_is(fds, count, "anon_inode:[signalfd]")) {
    auto all_readable = [&] {
      for (nfds_t i = 0; i < count; ++i) {
        struct pollfd one = {.fd = fds[i].fd, .events = POLLIN, .revents = 0};
        if (poll_fds(&one, 1, 0) != 1 || (one.revents & POLLIN) == 0) return false;
      }
      return true;
    };
    for (int waited = 0; waited < 10000 && !all_readable(); ++waited) sleep_ms(1);
  }
  return poll_fds(fds, count, timeout);
}

ssize_t write(int fd, const void* buffer, size_t n) {
  static const auto write_to = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (settings().eventfd_write_error > 0 && names(fd, "anon_inode:[eventfd]")) {
    errno = static_cast<int>(settings().eventfd_write_error);
    return -1;
  }
  return write_to(fd, buffer, n);
}

// Arms the failing allocations and looks once a temporary output was made.
static int made(int fd, const char* path, int flags) {
  constexpr std::string_view kTemp = ".brelvantix-tmp";
  const int exclusive = O_CREAT | O_EXCL;
  if (fd >= 0 && (flags & exclusive) == exclusive && std::string_view(path).ends_with(kTemp)) {
    g_temp_made.store(true);
    if (settings().alloc_after_temp) g_alloc_armed.store(true);
  }
  return fd;
}

// The error of a look (an O_PATH open that does not follow a link) the test fails, or 0.
static int look_error(const char* path, int flags) {
  const Settings& s = settings();
  if (s.look_name == nullptr || !g_temp_made.load() || path == nullptr) return 0;
  if ((flags & (O_PATH | O_NOFOLLOW)) != (O_PATH | O_NOFOLLOW)) return 0;
  const char* slash = std::strrchr(path, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : path, s.look_name) == 0
             ? static_cast<int>(s.look_error)
             : 0;
}

// The mode that open and openat take after the flags, with O_CREAT or O_TMPFILE.
static mode_t creation_mode(int flags, va_list args) {
  if ((flags & (O_CREAT | O_TMPFILE)) == 0) return 0;
  return static_cast<mode_t>(va_arg(args, int));
}

// The link the kernel will not follow: opening or stat-ing through it is refused.
int openat(int dir, const char* path, int flags, ...) {
  using Fn = int (*)(int, const char*, int, ...);
  static const Fn open_at = real<Fn>("openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = creation_mode(flags, args);
  va_end(args);
  if (const int error = look_error(path, flags); error > 0) {
    errno = error;
    return -1;
  }
  const bool look = (flags & O_PATH) != 0 && follows_last(flags);
  if ((flags & O_PATH) == 0) hold_at_path_if_asked("before-open", path);
  if (look) hold_at_path_if_asked("before-look", path);
  const int fd =
      made(unless(refused_error(dir, path, follows_last(flags)), open_at, dir, path, flags, mode),
           path, flags);
  if (look) hold_at_path_if_asked("look", path);
  return fd;
}

// What the C library's open does: openat from the working directory.
int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = creation_mode(flags, args);
  va_end(args);
  return openat(AT_FDCWD, path, flags, mode);
}

// The same calls under their other names (the mode, if any, is passed on as it came).
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));

int stat(const char* path, struct stat* st) {
  static const auto stat_path = real<int (*)(const char*, struct stat*)>("stat");
  return looked(AT_FDCWD, path, true, stat_path, path, st);
}

int stat64(const char* path, struct stat64* st) {
  static const auto stat_path = real<int (*)(const char*, struct stat64*)>("stat64");
  return looked(AT_FDCWD, path, true, stat_path, path, st);
}

int lstat(const char* path, struct stat* st) {
  static const auto stat_path = real<int (*)(const char*, struct stat*)>("lstat");
  return looked(AT_FDCWD, path, false, stat_path, path, st);
}

int lstat64(const char* path, struct stat64* st) {
  static const auto stat_path = real<int (*)(const char*, struct stat64*)>("lstat64");
  return looked(AT_FDCWD, path, false, stat_path, path, st);
}

int fstatat(int dir, const char* path, struct stat* st, int flags) {
  static const auto stat_at = real<int (*)(int, const char*, struct stat*, int)>("fstatat");
  const bool follow = (flags & AT_SYMLINK_NOFOLLOW) == 0;
  return looked(dir, path, follow, stat_at, dir, path, st, flags);
}

int fstatat64(int dir, const char* path, struct stat64* st, int flags) {
  static const auto stat_at = real<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
  const bool follow = (flags & AT_SYMLINK_NOFOLLOW) == 0;
  return looked(dir, path, follow, stat_at, dir, path, st, flags);
}

int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* st) {
  static const auto stat_at =
      real<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
  const bool follow = (flags & AT_SYMLINK_NOFOLLOW) == 0;
  return looked(dir, path, follow, stat_at, dir, path, flags, mask, st);
}

ssize_t flistxattr(int fd, char* list, size_t size) {
  static const auto list_names = real<ssize_t (*)(int, char*, size_t)>("flistxattr");
  return unless(settings().xattr_list_error, list_names, fd, list, size);
}

ssize_t listxattr(const char* path, char* list, size_t size) {
  static const auto list_names = real<ssize_t (*)(const char*, char*, size_t)>("listxattr");
  return unless(settings().xattr_list_error, list_names, path, list, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  static const auto get = real<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr");
  return unless(settings().xattr_get_error, get, fd, name, value, size);
}

ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  static const auto get = real<ssize_t (*)(const char*, const char*, void*, size_t)>("getxattr");
  return unless(settings().xattr_get_error, get, path, name, value, size);
}

}  // extern "C"

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
