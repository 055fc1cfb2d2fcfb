// Running the built tool in a child process the way a user's shell would: the signals
// the tool cares about at their default dispositions and unblocked, whatever the test
// runner set, and optionally a file-size, address-space, core-size or open-file limit
// (as ulimit -f, -v, -c and -n set them; the soft and the hard open-file limit apart),
// signals ignored (as nohup ignores SIGHUP) or blocked (as env --block-signal leaves
// them), another user with groups of its own, another working directory, more
// environment (the fault shim's LD_PRELOAD), a session of its own (with or without a
// terminal), a command to run the tool through. Standard output and error are kept in
// files.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interrupts.h"
#include "test_util.h"

namespace child_test {

struct ChildOptions {
  std::optional<uint64_t> file_size_limit;      // RLIMIT_FSIZE, bytes
  std::optional<uint64_t> address_space_limit;  // RLIMIT_AS, bytes
  std::optional<uint64_t> core_limit;           // RLIMIT_CORE, bytes
  std::optional<uint64_t> open_files_limit;     // RLIMIT_NOFILE, descriptors
  std::optional<uint64_t> open_files_hard;      // its hard limit, when not the same
  std::vector<int> ignored_signals;             // set to SIG_IGN, as nohup does
  std::vector<int> blocked_signals;             // blocked, as env --block-signal does
  std::optional<uid_t> user;                    // run as this user
  std::optional<gid_t> group;                   // with this group (default: the user's id)
  std::vector<gid_t> groups;                    // and these supplementary groups
  unsigned timeout_seconds = 120;               // SIGALRM ends a run that hangs
  std::string stdin_path = "/dev/null";         // "-": closed
  // The session the tool runs in: the test's; one of its own without a controlling
  // terminal (setsid), as a service, cron or `setsid` runs a command; or one of its own in
  // which a terminal on standard input becomes the controlling terminal with the tool in
  // its foreground, as a shell runs a command at a terminal: what is typed there (Ctrl-C)
  // signals the tool.
  enum class Session : uint8_t { Inherited, WithoutTerminal, AtTheTerminal };
  Session session = Session::Inherited;
  std::string stdout_path;  // empty: kept; "-": closed; "|": a pipe nobody reads
  // Standard error: kept in the error file, or not there at all (closed, or a pipe
  // nobody reads: the run's writes to it fail).
  enum class Stderr : uint8_t { Kept, Closed, PipeNobodyReads } stderr_stream = Stderr::Kept;
  std::string cwd;  // empty: the test's own; entered a component at a time, so it may be
                    // longer than the system takes in one path
  std::vector<std::string> env;  // "NAME=value", added to the environment
  // Run through this command first (an absolute path, then its arguments), which ends by
  // executing the tool with the tool's arguments after its own, as
  // {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount ... && exec \"$@\"", "sh"} does: the
  // tool keeps the child's process id.
  std::vector<std::string> wrapper;
};

struct ChildResult {
  int status = -1;  // exit status, or 128 + signal
  bool core_dumped = false;
  std::string out;  // kept in `err_path` + ".out"
  std::string err;
};

inline pid_t start_tool(const std::vector<std::string>& args, const ChildOptions& options,
                        const std::string& err_path) {
  std::string binary = test::binary_path();
  std::vector<std::string> copy = options.wrapper;
  copy.push_back(binary);
  copy.insert(copy.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string program = copy.front();
  std::vector<std::string> env_copy = options.env;
  // An added name replaces the inherited one: a shell the tool is run through keeps the
  // last of two equal names, where getenv takes the first.
  std::vector<char*> envp;
  for (std::string& e : env_copy) envp.push_back(e.data());
  auto added = [&](std::string_view inherited) {
    const std::string_view name = inherited.substr(0, inherited.find('=') + 1);
    return std::ranges::any_of(options.env,
                               [&](const std::string& e) { return e.starts_with(name); });
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!added(*e)) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  const std::string out_path =
      options.stdout_path.empty() ? err_path + ".out" : options.stdout_path;
  if (!options.stdout_path.empty()) std::filesystem::remove(err_path + ".out");
  const bool close_stdin = options.stdin_path == "-";
  const bool close_stdout = options.stdout_path == "-";
  const bool stdout_to_pipe = options.stdout_path == "|";
  // The signals the tool watches, and SIGXFSZ, which it ignores: the child has them at
  // their defaults, unblocked. (Made before the fork: the child only calls what is safe.)
  std::vector<std::string> cwd_components;
  for (const auto& component : std::filesystem::path(options.cwd)) {
    if (!component.empty()) cwd_components.push_back(component.string());
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGXFSZ);
  for (int signal_number : brelvantix::interrupt_signals()) sigaddset(&set, signal_number);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls until exec.
  if (options.session == ChildOptions::Session::AtTheTerminal && ::setsid() < 0) ::_exit(126);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int out = close_stdout || stdout_to_pipe
                ? -1
                : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int in = close_stdin ? -1 : ::open(options.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (err < 0 || (out < 0 && !close_stdout && !stdout_to_pipe) || (in < 0 && !close_stdin)) {
    ::_exit(126);
  }
  // A pipe whose reading end is gone: every write into it fails (EPIPE), and raises
  // SIGPIPE at the writing thread.
  auto pipe_nobody_reads = [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) ::_exit(126);
    ::close(ends[0]);
    return ends[1];
  };
  if (close_stdin) {
    ::close(0);
  } else {
    ::dup2(in, 0);
  }
  if (close_stdout) {
    ::close(1);
  } else {
    ::dup2(stdout_to_pipe ? pipe_nobody_reads() : out, 1);
  }
  switch (options.stderr_stream) {
    case ChildOptions::Stderr::Kept:
      ::dup2(err, 2);
      break;
    case ChildOptions::Stderr::Closed:
      ::close(2);
      break;
    case ChildOptions::Stderr::PipeNobodyReads:
      ::dup2(pipe_nobody_reads(), 2);
      break;
  }
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&set, signal_number) == 1) ::signal(signal_number, SIG_DFL);
  }
  for (int signal_number : options.ignored_signals) ::signal(signal_number, SIG_IGN);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal_number : options.blocked_signals) sigaddset(&blocked, signal_number);
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  if (options.file_size_limit) {
    struct rlimit limit {
      *options.file_size_limit, *options.file_size_limit
    };
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
  }
  if (options.address_space_limit) {
    struct rlimit limit {
      *options.address_space_limit, *options.address_space_limit
    };
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
  }
  if (options.core_limit) {
    struct rlimit limit {
      *options.core_limit, *options.core_limit
    };
    if (::setrlimit(RLIMIT_CORE, &limit) != 0) ::_exit(125);
  }
  if (options.open_files_limit) {
    // Only the three standard descriptors go through exec, as from a shell: one the test
    // runner left open would take a descriptor the limit counts.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) ::_exit(125);
    struct rlimit limit {
      *options.open_files_limit, options.open_files_hard.value_or(*options.open_files_limit)
    };
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
  }
  for (const std::string& component : cwd_components) {
    if (::chdir(component.c_str()) != 0) ::_exit(123);
  }
  if (options.user) {
    gid_t gid = options.group ? *options.group : *options.user;
    if (::setgroups(options.groups.size(), options.groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(*options.user) != 0) {
      ::_exit(124);
    }
  }
  // After the opens above, so that none of them gives the new session a terminal.
  if (options.session == ChildOptions::Session::WithoutTerminal && ::setsid() < 0) ::_exit(122);
  // A pending alarm survives exec: a hanging tool is ended by SIGALRM.
  ::alarm(options.timeout_seconds);
  ::execve(program.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

inline ChildResult wait_tool(pid_t pid, const std::string& err_path) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.core_dumped = WIFSIGNALED(status) && WCOREDUMP(status);
  if (std::filesystem::exists(err_path + ".out")) r.out = test::read_text(err_path + ".out");
  r.err = test::read_text(err_path);
  return r;
}

inline ChildResult run_tool_child(const std::vector<std::string>& args, const ChildOptions& options,
                                  const std::string& err_path) {
  return wait_tool(start_tool(args, options, err_path), err_path);
}

// A run whose output files last only as long as the call.
inline ChildResult run_tool_child(const std::vector<std::string>& args,
                                  const ChildOptions& options = {}) {
  test::TempDir dir;
  return run_tool_child(args, options, dir.file("err"));
}

// Standard error of a run whose one input failed with `message`.
inline std::string failure(const std::string& input, const std::string& message) {
  return "brelvantix: error: " + input + ": " + message +
         "\nbrelvantix: error: 1 of 1 APK(s) failed\n";
}

inline std::vector<std::string> concat_args(std::vector<std::string> a,
                                            const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Polls until `ready` holds or the child has ended (it is not reaped here). True when
// `ready` was seen.
template <typename Ready>
bool watch_child(pid_t pid, Ready ready) {
  for (;;) {
    if (ready()) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return ready();
    }
    ::usleep(200);
  }
}

// The system call each thread of `pid` is blocked in: its number and first argument, as
// /proc/PID/task/TID/syscall starts.
inline std::vector<std::pair<std::string, std::string>> blocking_calls(pid_t pid) {
  std::vector<std::pair<std::string, std::string>> calls;
  std::error_code error;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::ifstream in(it->path() / "syscall");
    std::string number, first_argument;
    in >> number >> first_argument;
    calls.emplace_back(number, first_argument);
  }
  return calls;
}

// Whether one of the threads of `pid` is blocked in read(0, ...): waiting on standard
// input.
inline bool waiting_on_standard_input(pid_t pid) {
  for (const auto& [number, first_argument] : blocking_calls(pid)) {
    if (number == "0" && first_argument == "0x0") return true;
  }
  return false;
}

// How many threads of `pid` wait on one and the same lock (a futex at one address), the
// most over all addresses: threads queued for one mutex.
inline size_t threads_waiting_on_one_lock(pid_t pid) {
  std::map<std::string, size_t> waiting;
  size_t most = 0;
  for (const auto& [number, address] : blocking_calls(pid)) {
    if (number == std::to_string(SYS_futex)) most = std::max(most, ++waiting[address]);
  }
  return most;
}

// A call of the tool that the fault shim holds (BRELVANTIX_FAULT_HOLD) until the test
// lets it go; a run may be held five times, by a first hold and a second to a fifth one
// (BRELVANTIX_FAULT_HOLD2 to BRELVANTIX_FAULT_HOLD5), whose faults() are given together.
// The holds of runs at once are told apart by their `run`.
class HeldCall {
 public:
  enum class Order : uint8_t { First, Second, Third, Fourth, Fifth };
  HeldCall(const test::TempDir& dir, const std::string& call, Order order = Order::First,
           const std::string& run = "")
      : suffix_(order == Order::First ? "" : std::to_string(static_cast<int>(order) + 1)),
        release_(dir.file("release" + run + suffix_)),
        call_(call) {
    for (const char* marker : {"", ".held", ".made"}) std::filesystem::remove(release_ + marker);
  }
  std::vector<std::string> faults() const {
    return {"BRELVANTIX_FAULT_HOLD" + suffix_ + "=" + call_,
            "BRELVANTIX_FAULT_RELEASE" + suffix_ + "=" + release_};
  }
  // Whether the run reached the call (false: it ended without).
  bool reached(pid_t pid) const {
    return watch_child(pid, [this] { return held(); });
  }
  // Whether the run waits at the call now.
  bool held() const { return std::filesystem::exists(release_ + ".held"); }
  // Whether a call held before it is made (before-copy) was made once let go (false: the
  // run ended without).
  bool made(pid_t pid) const {
    return watch_child(pid, [this] { return std::filesystem::exists(release_ + ".made"); });
  }
  void let_go() const { test::write_file(release_, ""); }

 private:
  std::string suffix_;  // of the shim's variables
  std::string release_;
  std::string call_;
};

// The fault shim (tests/fault_shim.cpp) preloaded into the tool, with its settings
// ("NAME=value").
inline ChildOptions with_faults(std::vector<std::string> settings) {
  ChildOptions options;
  options.env = std::move(settings);
  options.env.push_back(std::string("LD_PRELOAD=") + BRELVANTIX_FAULT_SHIM);
  // AddressSanitizer wants its runtime first among the libraries; the shim passes every
  // call on to it.
  options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  return options;
}

// ThreadSanitizer's runtime lives in the executable, whose operator new comes before the
// shim's: allocation failures cannot be injected there.
inline constexpr bool kCanFailAllocations = !test::kThreadSanitized;

// The temporary outputs (".{name}.brelvantix-tmp") lying in `dir`.
inline size_t temp_files_in(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().find(".brelvantix-tmp") != std::string::npos) ++n;
  }
  return n;
}

}  // namespace child_test
