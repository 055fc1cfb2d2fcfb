// Interrupts, abnormal ends, and the file operations neither may cut in half. The
// signals that would end the process and can be caught (interrupt_signals) are blocked
// before any other thread starts, and one watcher thread waits for them. How the process
// ends is decided once: by a signal, for the run's own end (end_run), or by an abnormal
// end (fatal_error) that comes first. The watcher decides for a signal or for the run's end,
// whichever it sees first, a signal winning when both are there; a thread about to take
// the end hold decides for a signal it finds pending, since the watcher may not have
// looked yet. The other threads then wait for the end chosen. On a signal, the thread
// that ends the process takes (or holds) the end hold, so a commit or an in-place tail
// write under way finishes first and none starts afterwards, removes the temporary files
// still registered, puts back a terminal whose echo a password read turned off, and ends
// the process by the same signal, so the shell sees 128 + its number. An abnormal end does
// the same before it aborts, and first puts back an in-place tail that its own thread was
// writing.
#pragma once

#include <signal.h>
#include <termios.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "io.h"
#include "result.h"

namespace brelvantix {

// The signals of fixed number whose default action ends the process and that can be
// caught, except SIGXFSZ (ignored: see start_interrupt_watcher) and the ones a fault
// raises (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT), which stay fatal at
// once. SIGPIPE is among them: sent with kill it is an interrupt like the others, while a
// write of ours into a closed pipe raises it at the writing thread only, where it stays
// blocked and the write fails with EPIPE.
inline constexpr std::array kInterruptSignals = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1,
                                                 SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF,
                                                 SIGPWR,  SIGXCPU, SIGIO,   SIGSTKFLT};

// kInterruptSignals and the real-time signals, SIGRTMIN to SIGRTMAX (the C library keeps
// those below SIGRTMIN for itself): every signal the watcher takes.
std::vector<int> interrupt_signals();

// Ignores SIGXFSZ (a write past the file-size limit then fails with EFBIG and the job
// cleans up after itself), blocks those of interrupt_signals that are not ignored (a
// signal ignored at start, as under nohup, stays ignored) and starts the watcher.
// Fails with "cannot watch signals: {os error}" when its descriptors cannot be made (no
// descriptor left under `ulimit -n`): the signal mask is then as it was, so the signals
// keep their default actions, and a run must not start writing, which a signal would
// then leave half done. Call once, before any other thread exists.
Status start_interrupt_watcher();

// The run's own end, with exit status `status`, unless the process ends otherwise: by a
// signal that came before this call (the process then ends by it, 128 + its number,
// however late the watcher sees it) or an abnormal end. In those cases this never
// returns. Returns within the watcher's look interval even when it cannot be woken.
// Call once, when no other thread of ours is left but the watcher.
int end_run(int status);

// Keeps the key material out of reach of other processes: no core file (the process is
// made non-dumpable and its core size limit 0), and no attaching with a debugger or
// reading its memory through /proc by other processes of the same user. Call before any
// key, keystore or password is read.
void keep_memory_private();

// Sends every abnormal end through fatal_error: an allocation that fails (the new
// handler) and an exception nobody catches, on any thread (the terminate handler); and
// gives fatal_error the clean-up described above. Call once, at start-up.
void install_fatal_path();

// Keeps the end of the process (by a signal, or another thread's abnormal end) from
// cutting a step in half, and from letting one start once it is decided. Held while a
// temporary output is created and registered, while it is committed, during an in-place
// tail write with its restore, and while a terminal's echo is turned off or back on.
// Once the process is ending (a signal decided, an abnormal end), whoever gets it gives
// it up at once and waits for the end, writing nothing; the thread that ends the process
// then holds it for good. A watched signal still pending when it is taken (sent, but not
// yet looked at by the watcher) is taken by this thread, which then ends the process by
// it as the watcher would: nothing starts after a signal was sent.
class [[nodiscard]] EndHold {
 public:
  EndHold();
  ~EndHold();
  EndHold(const EndHold&) = delete;
  EndHold& operator=(const EndHold&) = delete;
};

inline EndHold hold_the_end() { return EndHold(); }

// With the lock held: the temporary files an interrupt or an abnormal end removes. One
// is registered (its directory, held open by its owner until it is unregistered, and its
// name) before it is created, so that no end can come between its creation and its
// registration; temp_file_created then says which file it is, allocating nothing, and
// only that file is ever removed.
void register_temp_file(int directory, const std::string& name);
void temp_file_created(int directory, const std::string& name, FileId id);
void unregister_temp_file(int directory, const std::string& name);

// What an in-place tail write may overwrite or cut off, kept so that it can be put back.
struct TailBackup {
  int fd = -1;
  uint64_t offset = 0;    // where `bytes` came from, the end of the entries section
  ByteView bytes;         // the file's bytes from `offset` that the write may change
  uint64_t file_len = 0;  // the length to give the file back
  // How far the write has got: the file may differ from `bytes` only below this
  // offset. The writer moves it as its writes succeed, and to the old end before it
  // cuts the file shorter; left as it is, all of `bytes`.
  uint64_t written_end = UINT64_MAX;
  // The file as the user's messages name it, for the fatal path's line on a failed
  // restore. Points into a string the writer keeps alive while the backup is set.
  const char* path = "";
};

// What is said of an in-place tail that failed and could not be put back: the file is
// damaged.
inline constexpr std::string_view kTailNotRestored = "the original tail could not be restored";

// Writes back what the write changed (the kept bytes below `written_end`) and gives the
// file its old length again when that changed; bytes the write never reached are left
// alone, so a file-size limit below the file's length cannot fail the restore of an
// untouched file. 0, or the errno of the step that failed (EIO for a write that
// accepted nothing). Allocates nothing.
int restore_tail(const TailBackup& backup);

// With the lock held: the terminal at `fd` whose settings every end of the process
// (a signal, an abnormal end) gives back before it ends, as they were before a password
// was read at it with echo off; `saved` is copied, nullptr forgets it.
void set_terminal_to_restore(int fd, const termios* saved);

// With the lock held: the in-place tail being written, which an abnormal end of this
// same thread puts back before the process ends; nullptr once the write is over.
void set_in_place_tail(const TailBackup* backup);

}  // namespace brelvantix
