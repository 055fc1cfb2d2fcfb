#include "interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <vector>

#include "threads.h"

namespace brelvantix {

namespace {

struct TempFile {
  std::string path;
  FileId id;
};

struct Outputs {
  std::mutex mutex;
  std::vector<TempFile> temp_files;
};

// Never destroyed: the watcher may still use it while the process exits.
Outputs& outputs() {
  static Outputs* const state = new Outputs;
  return *state;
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

void watch(sigset_t set) {
  int signal_number = 0;
  while (::sigwait(&set, &signal_number) != 0) {
  }
  Outputs& state = outputs();
  state.mutex.lock();  // held until the end: nothing is committed any more
  for (const TempFile& temp : state.temp_files) {
    if (link_file_id(temp.path) == temp.id) ::unlink(temp.path.c_str());
  }
  end_by_signal(signal_number);
}

}  // namespace

void start_interrupt_watcher() {
  ::signal(SIGXFSZ, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  bool any = false;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
    sigaddset(&set, signal_number);
    any = true;
  }
  if (!any) return;
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Threads inherit the mask, so only the watcher ever takes these signals.
  spawn_detached([set] { watch(set); });
}

std::unique_lock<std::mutex> lock_outputs() {
  return std::unique_lock<std::mutex>(outputs().mutex);
}

void register_temp_file(const std::string& path, FileId id) {
  outputs().temp_files.push_back(TempFile{path, id});
}

void unregister_temp_file(const std::string& path) {
  std::vector<TempFile>& list = outputs().temp_files;
  std::erase_if(list, [&path](const TempFile& temp) { return temp.path == path; });
}

}  // namespace brelvantix
