// The output plan: which file each input is and where its signed APK goes, looked at
// once, by the kernel, when the run starts. The jobs then work on what the plan found:
// each job opens only the file its input led to, and writes into the directory held for
// its destination, whatever becomes of the paths in between.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io.h"
#include "result.h"

namespace brelvantix {

// The turns of the jobs at a file that one job signs in place while other jobs read it
// (a hard link, or a link, typed as another input) or replace another of its names (a
// hard link at their destination). Either would otherwise take what the other one does
// for a change of its input.
struct FileTurns {
  // Held by the job that signs the file in place, from before it opens it until it is
  // done; taken by a job that replaces another of its names while it puts its output in
  // place, which moves the file's change time, which the signing job compares.
  std::mutex signing;
  // Held by a job that reads the file, from before it opens it until it is done; taken by
  // the job that signs it in place while it writes its tail into it, which moves the
  // length and times the reader compares. A rewrite writes another file, and so does not
  // wait for the readers: one whose path leads to the new file by the time its turn came
  // (a link to the input) would fail as changed.
  std::mutex reading;
};
using SharedFile = std::shared_ptr<FileTurns>;

// What the plan found at an input's path.
struct PlannedInput {
  // The file it led to, which its job signs; absent: nothing could be looked at there (its
  // job fails with why).
  std::optional<FileId> file;
  // Typed as a symbolic link: the link itself, which may stand where a temporary file is
  // to be made.
  std::optional<FileId> link;
  // The turns at the file it led to, where a job signs that file in place and others read
  // it or replace another of its names: this job's own file, signed in place, or the one
  // it reads (with an output planned).
  SharedFile shared_file;
};

// A destination (--out, or an --out-dir entry): the job writes where the plan looked, into
// the directory it found, held open since.
struct PlannedOutput {
  std::string path;            // as typed
  DirEntry entry;              // where the output goes (its directory null: none found)
  std::optional<FileId> file;  // the file the plan found there; absent: nothing yet
  // The file found there is signed in place as another input, under another name.
  SharedFile shared_file;
};

struct OutputPlan {
  std::vector<PlannedInput> inputs;                   // one per input
  std::vector<std::optional<PlannedOutput>> outputs;  // one per input; absent: in place
  // The directories the destinations lead to that could not be held under the hard
  // limit of descriptors: with any, the run cannot be made (the run counts what it needs).
  size_t unheld_directories = 0;

  // Whether `file` is one of the run's inputs (or a link one was typed as), which a
  // temporary file never replaces: by what the plan found, never by the paths looked up
  // again.
  bool is_input(FileId file) const;
};

// Where the signed APKs are asked to go.
struct OutputRequest {
  std::optional<std::string> out;      // --out FILE, with one input only
  std::optional<std::string> out_dir;  // --out-dir DIR
  // The files the key material is read from (--key, --cert, --ks), which no output may
  // replace.
  std::vector<std::string> key_files;
};

// One output per input (absent: sign in place) and the file each input leads to, which
// its job signs. Creates the --out-dir directory. Each destination is looked at here,
// once, by the kernel, and planned with the directory its write lands in (held open from
// now on: once per directory and mount flags, the soft limit of descriptors raised as
// needed) and the file found there, which is all its job may replace; one the kernel will
// not look at or follow ends the run, and so does a destination that is one file with an
// input or with another destination, or a temporary name that two outputs (or an output
// and another's temporary file) would share. Refuses two inputs that would both be signed
// in place while being the same file, since two jobs would then rewrite one file at once.
Result<OutputPlan> plan_outputs(const std::vector<std::string>& inputs,
                                const OutputRequest& request);

// The name --out-dir joins to its directory: the last component of `path` as
// split_file_name finds it; absent for an empty path, a root, "." alone, or a path
// ending in "..".
std::optional<std::string> path_file_name(std::string_view path);

}  // namespace brelvantix
