#include "interrupts.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "result.h"
#include "threads.h"

namespace brelvantix {

namespace {

struct TempFile {
  int directory;
  std::string name;
  std::optional<FileId> id;  // absent until it is created
};

struct Outputs {
  std::mutex mutex;
  std::vector<TempFile> temp_files;
  const TailBackup* in_place_tail = nullptr;
  int terminal_fd = -1;  // a terminal to give `terminal` back to, or -1
  termios terminal{};
};

// Never destroyed: the watcher may still use it while the process exits.
Outputs& outputs() {
  static Outputs* const state = new Outputs;
  return *state;
}

// How the process ends, set once by the first thread to decide it: the watcher (for a
// signal, or for the run's own end), a thread that finds a signal pending as it takes the
// end hold, or an abnormal end.
enum End : int {
  kRunning,
  kRunEnded,     // end_run: the exit status the run gives
  kAbnormalEnd,  // fatal_error: abort
  kBySignal,     // decided by a signal: its own default action
};
std::atomic<int> g_end{kRunning};

// The signals start_interrupt_watcher blocked for the watcher; empty without one. Set
// before any other thread starts.
sigset_t g_watched;

// Where end_run tells the watcher that the run is over (an eventfd); -1 without a watcher.
int g_run_over_fd = -1;
// Set by end_run before it writes to g_run_over_fd: the watcher reads it before each
// look, so a write that never arrives costs one look interval, not the process.
std::atomic<bool> g_run_over{false};

// How long one look of the watcher waits while the run goes on. Only a lost wake-up
// waits that long: a signal or the run's end wakes it at once.
constexpr int kLookMs = 100;
// Without poll: how long the watcher waits between two looks at the pending signals and
// the flag. Bounds how late a run that ends then sees its end, or a signal is seen.
constexpr long kFallbackLookNs = 10'000'000;

// Decides the end, unless it is decided already, and wakes end_run should it wait.
bool decide_end(End end) {
  int running = kRunning;
  const bool decided = g_end.compare_exchange_strong(running, end);
  g_end.notify_all();
  return decided;
}

// Whether this thread has taken the end hold: an abnormal end inside a commit or an
// in-place write must not wait for itself.
thread_local bool t_holds_the_end = false;
// Set on a thread whose abnormal end came after a signal decided the end: the thread
// that decided it (the watcher, or one that found it pending at the end hold) ends
// the process, by that signal, once this thread has put back its own tail.
thread_local bool t_another_thread_ends = false;

// For a thread that must do nothing more while another one ends the process.
[[noreturn]] void wait_for_the_end() {
  for (;;) ::pause();
}

// With the lock held for good. Allocates nothing.
void remove_temp_files(const Outputs& state) {
  for (const TempFile& temp : state.temp_files) {
    if (temp.id) unlink_if_file(temp.directory, temp.name.c_str(), *temp.id);
  }
}

// With the lock held for good. Allocates nothing; tcsetattr may be called wherever a
// signal handler may.
void restore_terminal(const Outputs& state) {
  if (state.terminal_fd >= 0) (void)::tcsetattr(state.terminal_fd, TCSANOW, &state.terminal);
}

[[noreturn]] void end_by_signal(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::raise(signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);  // delivered here, at the latest
  ::_exit(128 + signal_number);
}

// With the lock held for good, the end decided by `signal_number`: what is left behind is
// removed, the terminal put back, and the process ends by that signal.
[[noreturn]] void end_holding_outputs(const Outputs& state, int signal_number) {
  remove_temp_files(state);
  restore_terminal(state);
  end_by_signal(signal_number);
}

// Whether a watched signal is pending for the process or for this thread.
bool watched_signal_pending() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  sigset_t watched_pending;
  ::sigandset(&watched_pending, &pending, &g_watched);
  return ::sigisemptyset(&watched_pending) == 0;
}

// A watched signal pending for this thread or the process, taken: its number; 0 when
// none is pending; -1 when the one seen was taken meanwhile by the watcher, which
// decides the end before it takes a signal. A SIGPIPE that a write of this thread
// raised is no interrupt: the kernel sends it at the writing thread alone, as if this
// very process had called kill, and the write fails with EPIPE on its own. It is dropped.
int take_pending_signal() {
  for (;;) {
    if (!watched_signal_pending()) return 0;
    siginfo_t info{};
    const timespec now{0, 0};
    const int taken = ::sigtimedwait(&g_watched, &info, &now);
    if (taken < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (taken == SIGPIPE && info.si_code == SI_USER && info.si_pid == ::getpid()) continue;
    return taken;
  }
}

// The signal the watcher decided the end by, read off the signalfd, which never blocks:
// 0 when another thread took it first (at the end hold), and that thread ends the
// process.
int take_decided_signal(int signal_fd) {
  signalfd_siginfo info{};
  ssize_t got = 0;
  do {
    got = ::read(signal_fd, &info, sizeof info);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && errno == EAGAIN) return 0;
  // The signal seen is there; a read that fails anyway still ends the process.
  return got == sizeof info ? static_cast<int>(info.ssi_signo) : SIGTERM;
}

// Waits until a signal is pending or the run is over, and decides the end: by the
// signal when one is pending, also when the run is over at the same time (the signal was
// sent while it was still running), and only then takes it. Whatever the scheduler does
// with this thread, a signal that came before the run's end is never lost, and none is
// taken after it. The run counts as over for a look only when the flag was set before
// that look began, so a look that finds no signal then comes after the run's end.
void watch(int signal_fd, int run_over_fd) {
  bool signalled = false;
  for (;;) {
    const bool over = g_run_over.load();
    pollfd ready[2] = {{.fd = signal_fd, .events = POLLIN, .revents = 0},
                       {.fd = run_over_fd, .events = POLLIN, .revents = 0}};
    const int polled = ::poll(ready, 2, over ? 0 : kLookMs);
    if (polled > 0 && (ready[0].revents & POLLIN) != 0) {
      signalled = true;
      break;
    }
    if (polled > 0 && (ready[1].revents & POLLIN) != 0) break;
    if (polled == 0) {
      if (over) break;
      continue;
    }
    if (polled < 0 && errno == EINTR) continue;
    // poll cannot look (a descriptor limit lowered below two by prlimit: EINVAL; no
    // memory: ENOMEM), and retrying it at once would spin: look at the pending signals
    // without any descriptor, and without taking one, which would leave a signal taken
    // and the end not yet decided; wait a little between looks while the run goes on.
    if (watched_signal_pending()) {
      signalled = true;
      break;
    }
    if (over) break;
    timespec wait{0, kFallbackLookNs};
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
  if (!decide_end(signalled ? kBySignal : kRunEnded) || !signalled) wait_for_the_end();
  const int taken = take_decided_signal(signal_fd);
  if (taken == 0) wait_for_the_end();
  Outputs& state = outputs();
  state.mutex.lock();  // held until the end: nothing is committed any more
  end_holding_outputs(state, taken);
}

// fatal_error's clean-up. Another thread inside a commit or an in-place write finishes
// it first (it never waits for anything while it holds the lock); the terminal is put
// back; this thread's own in-place write is put back, and when that fails the note says
// the file is damaged. After a signal decided the end, the thread that decided it removes
// the temporary files and ends the process.
void clean_up_outputs(char* note, size_t size) {
  decide_end(kAbnormalEnd);
  t_another_thread_ends = g_end.load() == kBySignal;
  Outputs& state = outputs();
  if (!t_holds_the_end) {
    if (t_another_thread_ends) return;
    state.mutex.lock();  // held until the end, like the watcher's
    t_holds_the_end = true;
  }
  restore_terminal(state);
  if (const TailBackup* tail = state.in_place_tail) {
    if (const int error = restore_tail(*tail); error != 0) {
      char text[320];
      os_error_text_into(error, text, sizeof text);
      const int length =
          std::snprintf(note, size, "brelvantix: %s: %.*s: %s\n", tail->path,
                        static_cast<int>(kTailNotRestored.size()), kTailNotRestored.data(), text);
      if (length >= static_cast<int>(size) && size >= 2) note[size - 2] = '\n';  // cut short
    }
    state.in_place_tail = nullptr;
  }
  if (!t_another_thread_ends) remove_temp_files(state);
}

// fatal_error's last step before it aborts: after a signal decided the end, the thread
// that decided it ends the process instead, by that signal, once it has the lock.
void leave_the_end_to_its_decider() {
  if (!t_another_thread_ends) return;
  if (t_holds_the_end) {
    t_holds_the_end = false;
    outputs().mutex.unlock();
  }
  wait_for_the_end();
}

[[noreturn]] void on_terminate() {
  char text[512] = "uncaught exception";
  if (std::exception_ptr pending = std::current_exception()) {
    try {
      std::rethrow_exception(pending);
    } catch (const std::bad_alloc&) {
      fatal_error("out of memory");
    } catch (const std::exception& e) {
      std::snprintf(text, sizeof text, "uncaught exception: %s", e.what());
    } catch (...) {
    }
  }
  fatal_error(text);
}

}  // namespace

std::vector<int> interrupt_signals() {
  std::vector<int> signals(kInterruptSignals.begin(), kInterruptSignals.end());
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    signals.push_back(signal_number);
  }
  return signals;
}

Status start_interrupt_watcher() {
  ::signal(SIGXFSZ, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  bool any = false;
  for (int signal_number : interrupt_signals()) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
    sigaddset(&set, signal_number);
    any = true;
  }
  if (!any) return Unit{};
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &set, &before);
  // Threads inherit the mask, so only the watcher ever takes these signals; a signal
  // raised at one thread (SIGPIPE from its write) stays with that thread, blocked.
  // Never blocks: a thread at the end hold may take the signal the watcher saw.
  const int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  const int run_over_fd = signal_fd < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC);
  if (run_over_fd < 0) {
    const int error = errno;
    if (signal_fd >= 0) ::close(signal_fd);
    // Unwatched, a signal must keep its default action: one that came meanwhile is
    // delivered here, and nothing has been written yet.
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return errno_error(error).context("cannot watch signals");
  }
  g_run_over_fd = run_over_fd;
  g_watched = set;
  spawn_detached([signal_fd, run_over_fd] { watch(signal_fd, run_over_fd); });
  return Unit{};
}

int end_run(int status) {
  g_run_over.store(true);
  if (g_run_over_fd < 0) {  // no watcher: nothing else can end the process but a fault
    if (decide_end(kRunEnded)) return status;
    wait_for_the_end();
  }
  // The watcher decides: a signal sent before this moment, however late the watcher
  // sees it, ends the process by that signal. The write only wakes it early; should it
  // fail, the watcher's next look finds the flag.
  const uint64_t over = 1;
  while (::write(g_run_over_fd, &over, sizeof over) < 0 && errno == EINTR) {
  }
  for (int end = g_end.load(); end == kRunning; end = g_end.load()) g_end.wait(kRunning);
  if (g_end.load() == kRunEnded) return status;
  wait_for_the_end();
}

void keep_memory_private() {
  // Either alone may not be enough: a system that collects the cores of non-dumpable
  // processes for root (fs.suid_dumpable = 2) still honours the limit, and the flag
  // also keeps other processes of the user from attaching.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
    limit.rlim_cur = 0;
    (void)::setrlimit(RLIMIT_CORE, &limit);
  }
}

void install_fatal_path() {
  (void)outputs();  // made now, while memory is surely there
  set_fatal_cleanup(clean_up_outputs, leave_the_end_to_its_decider);
  std::set_new_handler([] { fatal_error("out of memory"); });
  std::set_terminate(on_terminate);
}

EndHold::EndHold() {
  Outputs& state = outputs();
  state.mutex.lock();
  for (;;) {
    // A signal sent and not yet decided: the watcher may not look for a while (a slow
    // thread on a busy machine), and what this lock is taken for must not start.
    const int taken = take_pending_signal();
    if (taken > 0) {
      decide_end(kBySignal);
      if (g_end.load() == kAbnormalEnd) {
        state.mutex.unlock();
        wait_for_the_end();
      }
      // Decided by this signal, or by the watcher for one this thread took first, which
      // the watcher then finds gone: either way this thread ends the process.
      end_holding_outputs(state, taken);
    }
    // Looked at after the pending signals: whoever else takes a signal decides first.
    if (g_end.load() != kRunning) {
      // The process is ending: nothing starts now, and the thread that ends it needs the
      // lock.
      state.mutex.unlock();
      wait_for_the_end();
    }
    if (taken == 0) break;
  }
  t_holds_the_end = true;
}

EndHold::~EndHold() {
  t_holds_the_end = false;
  outputs().mutex.unlock();
}

void register_temp_file(int directory, const std::string& name) {
  outputs().temp_files.push_back(TempFile{directory, name, std::nullopt});
}

void temp_file_created(int directory, const std::string& name, FileId id) {
  for (TempFile& temp : outputs().temp_files) {
    if (temp.directory == directory && temp.name == name) temp.id = id;
  }
}

void unregister_temp_file(int directory, const std::string& name) {
  std::vector<TempFile>& list = outputs().temp_files;
  std::erase_if(list, [directory, &name](const TempFile& temp) {
    return temp.directory == directory && temp.name == name;
  });
}

int restore_tail(const TailBackup& backup) {
  const uint64_t reached =
      backup.written_end > backup.offset ? backup.written_end - backup.offset : 0;
  const ByteView changed = backup.bytes.first(std::min<uint64_t>(reached, backup.bytes.size()));
  const int written = write_all_at(backup.fd, changed, backup.offset);
  if (written != 0) return written < 0 ? EIO : written;
  struct stat now {};
  if (::fstat(backup.fd, &now) != 0) return errno;
  if (static_cast<uint64_t>(now.st_size) == backup.file_len) return 0;
  while (::ftruncate(backup.fd, static_cast<off_t>(backup.file_len)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void set_in_place_tail(const TailBackup* backup) { outputs().in_place_tail = backup; }

void set_terminal_to_restore(int fd, const termios* saved) {
  Outputs& state = outputs();
  state.terminal_fd = saved != nullptr ? fd : -1;
  if (saved != nullptr) state.terminal = *saved;
}

}  // namespace brelvantix
