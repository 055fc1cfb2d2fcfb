// The files a signed APK reaches its destination through: the temporary output beside
// the destination, the head copy, the tail write and the replacement of the destination.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bytes.h"
#include "io.h"
#include "result.h"

namespace brelvantix {

// The failure of an APK whose input changed (shrank, was written, or was replaced or
// removed at its path) while it was being signed, whatever step noticed it.
inline constexpr std::string_view kInputChanged = "input changed while it was being signed";

// The input of a job that signs in place: its open file, and which file that is.
struct OpenedInput {
  int fd = -1;
  FileId id;
};

// The file a finished output takes the place of.
struct Replacing {
  // Signing in place: the input it was made from.
  std::optional<OpenedInput> input;
  // Otherwise: the file the plan found at the destination, which must still stand there,
  // or be gone, when the output takes its name; absent: nothing stood there.
  std::optional<FileId> planned;
};

// The failure of an output whose destination holds another file than the plan found
// there (or something where there was nothing): nothing is replaced.
std::string destination_changed(const std::string& destination);

// The failure of an output whose temporary file (`temp`, as messages show it) was taken
// away while it was written: "{temp} was replaced while it was written".
std::string temp_replaced(const std::string& temp);

// The failure of an output whose temporary name another run's live temporary file holds:
// "{temp} is being written by another run".
std::string temp_in_use(const std::string& temp);

// Unless the directory `destination` lives in can still be reached from the process's
// root (reachable_from_root), "{destination} is no longer reachable: its file system was
// unmounted": whatever was or would be put there exists for nobody.
Status still_reachable(const DirEntry& destination);

// A temporary output beside its destination, in the directory the destination's entry
// holds, created 0600 so nobody else can read it while it is written. It is this run's
// own from its creation until it is in place or removed: the file stays open all that
// time (so its inode number is never given to another file, and every look by identity
// tells it from any other) and holds an exclusive lock (flock), by which another run
// that finds it at the name knows it is no leftover. Dropping one that was not put in
// place removes its name, as long as the name still names the file it created, and
// closes it.
class TempOutput {
 public:
  TempOutput(Fd created, DirEntry entry, FileId id)
      : file_(std::move(created)), entry_(std::move(entry)), id_(id) {}
  TempOutput(TempOutput&& other) noexcept
      : file_(std::move(other.file_)),
        entry_(std::move(other.entry_)),
        id_(other.id_),
        live_(std::exchange(other.live_, false)) {}
  TempOutput& operator=(TempOutput&&) = delete;
  ~TempOutput();  // discard(), its outcome unheard
  // The temporary file's path as messages show it.
  const std::string& path() const { return entry_.shown; }
  FileId id() const { return id_; }
  // The open file, to be written (by the head copy, the rewrite, the tail); valid until
  // the output is in place or discarded. A thread that writes it must be done before then.
  int fd() const { return file_.get(); }

  // Puts the finished file (its tail already written) at `destination`, the entry this
  // output was created beside. Replacing the input, its data is first flushed to disk
  // ("write: {}" when that fails); the rest runs under the end hold, so an interrupt
  // waits for it:
  // - the new file takes owner, group, mode and extended attributes from the input, or
  //   from the planned file at `destination` (destination_changed when another file
  //   stands there now), by the rules of carry_file_attributes; a new destination gets
  //   0666 less the umask;
  // - a write error that the file system reports only at a close is asked for ("write:
  //   {}"), `check_input` runs (the input it was made from must be unchanged), and the
  //   temporary name must still hold this file (temp_replaced; a look there that fails
  //   is "{temp path}: {os error}");
  // - the destination's directory must still be reachable (still_reachable);
  // - then replace_output, or replace_input in place; a new output must be reachable
  //   after its rename too.
  // Whatever the outcome, the output is done with: on failure it has been discarded, and
  // the message names it if it could not be removed.
  Status commit(const DirEntry& destination, const Replacing& replacing,
                const std::function<Status()>& check_input);

  // Removes the name while that still names the file created, then closes the file; done
  // once, later calls do nothing. Fails when the name could not be looked at or removed:
  // the file then stays.
  Status discard();
  // `failure`, once the output is discarded, with a word on the file when it stays.
  Error discarded(Error failure);

 private:
  Status put_in_place(const DirEntry& destination, const Replacing& replacing,
                      const std::function<Status()>& check_input);
  Status pass_attributes(const DirEntry& destination, const Replacing& replacing,
                         Fd& planned_file);

  Fd file_;
  DirEntry entry_;
  FileId id_;
  bool live_ = true;
};

// The most descriptors one output holds open at once, its temporary file's included: the
// temporary file, and while it is put in place a copy of it (closed to ask for a write
// error reported late), the directory flushed after an exchange with the input, or, over a
// file the plan found at the destination, that file twice (looked at, then opened to pass
// its attributes on and to be held, locked, while it is replaced: where its file system
// locks only a file open for writing, opened so in place of the copy, closed by then).
// Before the temporary file exists, a file found at its name is opened to ask for its
// lock: one, or two where it is opened again for writing.
inline constexpr size_t output_descriptors(bool over_planned_file) {
  return over_planned_file ? 3 : 2;
}

// ".{name}.brelvantix-tmp" beside `destination`, the name's bytes kept as they are. A
// name too long for that within `name_max` bytes (the file system's limit) keeps a
// prefix of itself and gains a hash of the whole, ".{prefix}~{16 hex digits}.brelvantix-tmp",
// so it fits and stays one per destination.
std::string temp_output_path(const std::string& destination, size_t name_max);

// The name of the temporary file of `destination`, whose directory is held, in that
// directory.
std::string temp_file_name(const DirEntry& destination);

// Creates the temporary file of `destination` in the directory its entry holds, mode
// 0600, exclusively and without following a link, and locks it. Something already
// standing at that name is looked at first: a regular file another run holds locked is
// that run's live temporary file (temp_in_use, nothing removed); one nobody holds (a
// leftover of a killed run), a link planted there, or anything where the file system
// offers no lock, is removed and the creation tried again, unless `is_run_input` says it
// is one of the run's inputs: that is never removed ("{temp}: File exists"). The file is
// known to the clean-up of an interrupt or an abnormal end before it exists. Fails with
// "{temp path}: {os error}", also when the plan found no directory for the destination.
Result<TempOutput> create_temp_output(const DirEntry& destination,
                                      const std::function<bool(FileId)>& is_run_input = {});

// The ways copy_head tries, in this order; a refusal moves on to the next.
enum class CopyWay : uint8_t { CopyFileRange, Sendfile, ReadWrite };

// Copies bytes [0, length) of `input_fd` to the start of `output_fd`, in the kernel where
// it can. The error is the bare I/O text ("short copy: {} of {} bytes" when the input ends
// early); the caller puts "write: " in front. The output stays open either way: it is its
// TempOutput's until that is in place or removed. `first` lets tests start further down
// the list; a set `cancel` stops the copy early ("cancelled") when its result is no longer
// wanted.
Status copy_head(int input_fd, uint64_t length, int output_fd,
                 CopyWay first = CopyWay::CopyFileRange, const std::atomic<bool>* cancel = nullptr);

// Writes the three pieces one after the other from `offset` with positional writes;
// returns their total length or "write: {}". A given `written_end` follows the writes
// as they succeed (see write_all_at).
Result<uint64_t> write_tail(uint64_t offset, int fd, ByteView first, ByteView second,
                            ByteView third, uint64_t* written_end = nullptr);

std::string format_write_error(const std::string& io_error);
std::string format_truncate_error(const std::string& io_error);

// Puts the finished temporary file (`temp`, the file `temp_id`, held open by its owner)
// in place of `destination`, in the same directory, which must still hold the file
// `planned` (device, inode, type) or nothing: by an atomic exchange onto that file, after
// which the destination must hold this file and the temporary name that one (or nothing:
// removed meanwhile, it is gone as it was to be), or by a rename that refuses to replace
// anything. Otherwise the names go back, nothing is replaced, the temporary file is
// removed and the message is destination_changed (temp_replaced where another file stood
// at the temporary name). Where the file system can do neither, a look and a plain
// rename. The planned file, open at `planned_fd` (-1: not open), is held locked from
// before the exchange until it is gone from the temporary name or back at its own, so
// that another run that finds it there takes it for a live file, not a leftover. Never
// leaves a swap half done: when the old file cannot be unlinked after the exchange, the
// names are exchanged back (and if even that fails, nothing is unlinked: the message says
// that the destination holds the signed APK and the temporary name the file it
// replaced). Once it is done, the destination must still hold this file, else the APK
// fails saying what stands there. Other failures, a look that fails among them, are
// "replace {destination} with {temp}: {os error}". On every failure the temporary name is
// removed where it still holds the new file, and the message names it when it cannot be.
Status replace_output(const DirEntry& temp, FileId temp_id, const DirEntry& destination,
                      std::optional<FileId> planned, int planned_fd = -1);

// Puts the finished temporary file (`temp`, the file `temp_id`, its data on disk) in
// place of the input it was made from: only onto that file, which `destination` must
// hold before the exchange and the temporary name after it (or nothing: removed
// meanwhile, it is gone as it was to be), else the exchange is undone. The input is held
// locked through its descriptor meanwhile, as replace_output holds the planned file.
// Never a plain rename onto a name the input has left. The directory is flushed after
// the exchange and before the old file is unlinked (through the input's file system
// where the directory cannot be read); when that fails the exchange is undone too
// ("write: {}"; where even that cannot be, the message says what stands where, as in
// replace_output), and so it is when the directory can no longer be reached
// (still_reachable). The input's name must hold this file at the end, as in
// replace_output; where it does not, this file is removed only where the input's name
// holds the input again: with the input gone, the signed APK is all that is left of it
// (the message then says where it is). Fails with kInputChanged when the input moved or
// vanished (the temporary file then removed), else with replace_output's message.
Status replace_input(const DirEntry& temp, FileId temp_id, const DirEntry& destination,
                     const OpenedInput& input);

}  // namespace brelvantix
