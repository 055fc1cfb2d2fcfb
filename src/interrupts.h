// Interrupts (SIGINT, SIGTERM, SIGHUP) and the file operations they must not cut in
// half. main blocks the three signals before any other thread starts, and one watcher
// thread waits for them. On a signal the watcher takes the output lock, so a commit or
// an in-place tail write under way finishes first and none starts afterwards, removes
// the temporary files still registered, and ends the process by the same signal, so
// the shell sees 128 + its number.
#pragma once

#include <mutex>
#include <string>

#include "io.h"

namespace brelvantix {

// Ignores SIGXFSZ (a write past the file-size limit then fails with EFBIG and the job
// cleans up after itself), blocks the three interrupt signals that are not ignored
// (a signal ignored at start, as under nohup, stays ignored) and starts the watcher.
// Call once, before any other thread exists.
void start_interrupt_watcher();

// Held while a temporary output is created and registered, while it is committed, and
// during an in-place tail write with its restore. After an interrupt it is never
// released again: whoever asks for it then waits until the process ends.
std::unique_lock<std::mutex> lock_outputs();

// With the lock held: the temporary files an interrupt removes, each removed only
// while its path still names the file `id`.
void register_temp_file(const std::string& path, FileId id);
void unregister_temp_file(const std::string& path);

}  // namespace brelvantix
