// Faults the tests inject into the built tool through LD_PRELOAD: threads that cannot
// start, allocations that fail, reads and writes that fail, and a pause inside the first
// positional write so that another job can fail while it is under way. Each fault is
// switched on by an environment variable; without one the calls go straight through.
//
//   BRELVANTIX_FAULT_SPAWN_AFTER=N     pthread_create calls after the first N fail (EAGAIN)
//   BRELVANTIX_FAULT_ALLOC_FROM=N      operator new of N bytes or more fails
//   BRELVANTIX_FAULT_PREAD_SIZE=N      pread of exactly N bytes fails (EIO)
//   BRELVANTIX_FAULT_PWRITE_FAIL=N[-M] pwrite calls N to M (1-based; M omitted: all
//                                      later ones) fail (EIO) without writing
//   BRELVANTIX_FAULT_ON_PWRITE_FAILURE=alloc
//                                      once a pwrite failed that way, every operator
//                                      new fails
//   BRELVANTIX_FAULT_AFTER_PWRITE=spawn|alloc
//   BRELVANTIX_FAULT_FDATASYNC=E       every fdatasync fails with errno E
//   BRELVANTIX_FAULT_FSYNC=E           every fsync fails with errno E
//   BRELVANTIX_FAULT_XATTR_LIST=E      listing a file's extended attributes fails with
//                                      errno E (flistxattr, listxattr)
//   BRELVANTIX_FAULT_XATTR_GET=E       reading one fails with errno E (fgetxattr, getxattr)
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
#include <pthread.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

long env_number(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atol(value) : -1;
}

bool env_is(const char* name, const char* expected) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, expected) == 0;
}

struct Settings {
  long spawn_after = -1;
  long alloc_from = -1;
  long pread_size = -1;
  long pwrite_fail_first = -1;
  long pwrite_fail_last = -1;  // -1: no end
  bool alloc_on_pwrite_failure = false;
  long fdatasync_error = -1;
  long fsync_error = -1;
  long xattr_list_error = -1;
  long xattr_get_error = -1;
  bool pause_then_spawn = false;
  bool pause_then_alloc = false;
  const char* pause_path = nullptr;
};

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
  s.alloc_on_pwrite_failure = env_is("BRELVANTIX_FAULT_ON_PWRITE_FAILURE", "alloc");
  s.fdatasync_error = env_number("BRELVANTIX_FAULT_FDATASYNC");
  s.fsync_error = env_number("BRELVANTIX_FAULT_FSYNC");
  s.xattr_list_error = env_number("BRELVANTIX_FAULT_XATTR_LIST");
  s.xattr_get_error = env_number("BRELVANTIX_FAULT_XATTR_GET");
  s.pause_then_spawn = env_is("BRELVANTIX_FAULT_AFTER_PWRITE", "spawn");
  s.pause_then_alloc = env_is("BRELVANTIX_FAULT_AFTER_PWRITE", "alloc");
  s.pause_path = std::getenv("BRELVANTIX_FAULT_PWRITE_PATH");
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

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void sleep_ms(long ms) {
  struct timespec ts {
    ms / 1000, (ms % 1000) * 1000000
  };
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);

ssize_t faulty_pwrite(PwriteFn write_at, int fd, const void* buffer, size_t n, off_t offset) {
  const Settings& s = settings();
  const long call = g_pwrites.fetch_add(1) + 1;
  if (s.pwrite_fail_first > 0 && call >= s.pwrite_fail_first &&
      (s.pwrite_fail_last < 0 || call <= s.pwrite_fail_last)) {
    if (s.alloc_on_pwrite_failure) g_alloc_armed.store(true);
    errno = EIO;
    return -1;
  }
  const bool pausing = (s.pause_then_spawn || s.pause_then_alloc) && s.pause_path != nullptr;
  const bool at_pause_path = pausing && names(fd, s.pause_path);
  if (pausing && !at_pause_path) {
    for (int waited = 0; waited < 30000 && !g_paused.load(); waited += 5) sleep_ms(5);
  }
  const ssize_t written = write_at(fd, buffer, n, offset);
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

// The real call, unless the fault is set: then errno `error` and -1.
template <typename Fn, typename... Args>
auto unless(long error, Fn call, Args... args) -> decltype(call(args...)) {
  if (error > 0) {
    errno = static_cast<int>(error);
    return -1;
  }
  return call(args...);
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
    return EAGAIN;
  }
  return create(thread, attr, start, arg);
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
  return unless(settings().fdatasync_error, flush, fd);
}

int fsync(int fd) {
  static const auto flush = real<int (*)(int)>("fsync");
  return unless(settings().fsync_error, flush, fd);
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
