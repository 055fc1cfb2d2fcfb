// The command line, the job driver and the signing of one APK.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "align.h"
#include "digest.h"
#include "io.h"
#include "keystore.h"
#include "mmap.h"
#include "result.h"
#include "threads.h"
#include "utf8.h"

namespace brelvantix {

enum class ZipalignMode : uint8_t { Off, Check, Always };

// ---- The command line ----

// The usage text: 32 lines, each ending in a line break.
extern const std::string_view USAGE;

// What every job reads about how to sign.
struct JobOptions {
  uint32_t lib_page_size = 16384;  // bytes; 0 = no .so page alignment
  ZipalignMode zipalign = ZipalignMode::Check;
  bool v2 = true;
  bool v3 = true;
  bool timing = false;
};

// The parsed command line. Paths and option values stay exactly as typed.
struct CommandLine {
  std::vector<std::string> inputs;
  std::optional<std::string> key;
  std::optional<std::string> cert;
  std::optional<std::string> ks;
  std::optional<std::string> ks_pass;
  std::optional<std::string> ks_key_alias;
  std::optional<std::string> key_pass;
  std::optional<std::string> out;
  std::optional<std::string> out_dir;
  std::optional<size_t> jobs;     // at least 1 when present
  std::optional<size_t> threads;  // at least 1 when present
  bool v1 = false;
  JobOptions options;
  // -h or --help was reached: the caller prints USAGE and exits with status 0. The
  // arguments after it were not looked at, and the other fields are incomplete.
  bool help = false;
};

// is_valid_utf8 (keys.h) over the bytes of `text`.
inline bool is_valid_utf8_text(std::string_view text) {
  return is_valid_utf8(text_bytes(text));
}

// The process arguments as text, or "argument {} is not valid UTF-8" naming the first
// argument that is not (the program name being argument 0).
Result<std::vector<std::string>> arguments_as_text(int argc, char** argv);

// Parses the argument list (program name already dropped), left to right; the first
// bad argument ends the parse with its message.
Result<CommandLine> parse_command_line(const std::vector<std::string>& args);

// ---- Option checks and the output plan ----

// What the checks fix for the rest of the run.
struct CheckedOptions {
  KeySource key_source;
  JobOptions options;
  std::chrono::steady_clock::time_point wall_start;  // the summary line's wall clock
};

// Validates the option combination in its fixed order and starts the wall clock.
Result<CheckedOptions> check_command_line(const CommandLine& command_line);

// True when both paths exist and resolve to the same canonical path; false otherwise,
// errors included.
bool same_file(const std::string& a, const std::string& b);

// The last component of `path` ignoring trailing separators and "." components; absent
// for an empty path, a root, "." alone, or a path ending in "..".
std::optional<std::string> path_file_name(std::string_view path);

// Creates `path` and its missing parents with mode 0777 (less the umask); an existing
// directory, or an empty path, is fine.
Status create_dir_all(const std::string& path);

// One output per input (a single entry with --out): absent means "sign in place".
// Creates the --out-dir directory. Refuses two inputs that would both be signed in
// place while being the same file, since two jobs would then rewrite one file at once.
Result<std::vector<std::optional<std::string>>> plan_outputs(const CommandLine& command_line);

// ---- Physical cores, jobs and digest threads ----

// What the core count is computed from; count_physical_cores reads them from the system.
struct CoreCountInputs {
  size_t affinity_cpus = 0;                    // processors in the affinity mask; 0: unusable
  size_t online_cpus = 0;                      // online processors; 0: unknown
  std::optional<size_t> quota_cpus;            // the cgroup CPU quota in whole processors
  std::optional<std::string> thread_siblings;  // cpu0's thread_siblings_list; absent: unreadable
};

// Processors this process may use: the affinity count (else the online count) capped by
// the quota; at least 1.
size_t available_cpus(const CoreCountInputs& inputs);

// Hardware threads per core from a thread_siblings_list text ("0,4", "0-1", ...); at least 1.
size_t threads_per_core(std::string_view siblings_list);

// available_cpus / threads_per_core, at least 1.
size_t physical_cores_from(const CoreCountInputs& inputs);

// The cgroup quota in whole processors from a cgroup v2 cpu.max text ("max 100000",
// "200000 100000"), or from cgroup v1 cfs_quota_us and cfs_period_us texts; absent
// when there is no limit or the text is unusable. A fraction rounds down, to at least 1.
std::optional<size_t> cgroup2_quota_cpus(std::string_view cpu_max);
std::optional<size_t> cgroup1_quota_cpus(std::string_view quota_us, std::string_view period_us);

// Reads this machine's inputs and computes the physical core count (at least 1). Never fails.
size_t count_physical_cores();

// Processors this process may use on this machine: available_cpus of the affinity mask
// (else the online count) and the cgroup quota. At least 1; never fails.
size_t count_available_cpus();

// The run's physical core count, computed on first use only; concurrent first users wait
// for the one computation.
class PhysicalCores {
 public:
  explicit PhysicalCores(std::function<size_t()> count = count_physical_cores)
      : count_(std::move(count)) {}
  PhysicalCores(const PhysicalCores&) = delete;
  PhysicalCores& operator=(const PhysicalCores&) = delete;

  size_t get() {
    std::call_once(once_, [this] { value_ = count_(); });
    return value_;
  }

 private:
  std::function<size_t()> count_;
  std::once_flag once_;
  size_t value_ = 0;
};

// Jobs for `input_count` inputs: one for a single input; otherwise the smaller of the
// inputs and --jobs (else the physical core count), at least 1.
size_t job_count(size_t input_count, std::optional<size_t> jobs_option, PhysicalCores& cores);

// Physical cores / jobs, at least 1.
size_t default_threads_per_apk(PhysicalCores& cores, size_t jobs);

// --threads when given, else default_threads_per_apk.
size_t threads_per_apk(const std::optional<size_t>& threads_option, PhysicalCores& cores,
                       size_t jobs);

// A ThreadsPerApk over references: all three must outlive it.
ThreadsPerApk make_threads_per_apk(const std::optional<size_t>& threads_option,
                                   PhysicalCores& cores, const size_t& jobs);

// One finished input: its report text, or its error message.
struct JobResult {
  size_t index = 0;
  bool failed = false;
  std::string text;
};

struct JobResults {
  std::mutex mutex;
  std::vector<JobResult> list;

  void push(JobResult result) {
    std::lock_guard<std::mutex> lock(mutex);
    list.push_back(std::move(result));
  }
};

// Shared read-only by all jobs for the duration of the run's thread scope.
struct JobContext {
  const std::vector<std::string>& inputs;  // paths as typed
  const JobOptions& options;
  const std::vector<std::optional<std::string>>& outputs;  // absent: sign in place
  KeyCell& key_cell;
  const ThreadsPerApk& threads;
  JobResults& results;
};

// ---- The job driver ----

// True when the key should load on a thread of its own: a keystore file that was read,
// holds at least 4 bytes and starts with 0x30 (PKCS#12). `keystore_file` is what
// read_keystore_ahead gave.
bool load_key_in_background(const std::optional<Result<Bytes>>& keystore_file);

// Runs `job(i)` for every i below `input_count` exactly once: on the calling thread in
// order when `jobs` is 1, else on `jobs` threads pulling indexes from a shared counter
// (the calling thread runs none and returns when all have ended).
void run_jobs(size_t jobs, size_t input_count, const std::function<void(size_t)>& job);

// The per-APK lines of sorted `results` (error lines with the input as typed, reports
// unchanged), and the number of failed ones.
struct Report {
  std::vector<std::string> lines;  // each ends in a line break, or is a report as made
  size_t failed = 0;
};
Report format_report(std::vector<JobResult>& results, const std::vector<std::string>& inputs);

// The --timing summary line, line break included.
std::string format_summary(size_t inputs, size_t failed, std::chrono::nanoseconds key_time,
                           size_t jobs, size_t threads, std::chrono::nanoseconds wall);

// Signs input `index` and pushes exactly one JobResult for it.
void run_job(const JobContext& context, size_t index);

// What a run calls out to. run() uses the real ones; tests substitute their own.
struct RunHooks {
  std::function<void(KeyCell&, const KeySource&, const KeyLoadInputs&)>
      load_key;                                              // must set both cells
  std::function<void(const JobContext&, size_t)> run_job;    // must push one result
  std::function<size_t()> count_cores;                       // physical cores, at least 1
  std::FILE* usage_out;                                      // -h / --help
  std::FILE* report_out;                                     // per-APK lines and the summary line
};

// The whole run: options, key loading, jobs, report. `args` are the process arguments
// as text, the program name first. Writes only the usage text (stdout) and the per-APK
// lines and summary (stderr); every error comes back here.
Status run(const std::vector<std::string>& args);
Status run(const std::vector<std::string>& args, const RunHooks& hooks);

// Turns the process arguments into text and calls run(); returns the exit status.
int run_main(int argc, char** argv);


// ==== Signing one APK: job, pipeline, report, signing block, signer, output files ====

// Where the archive's parts lie in the input file.
struct ApkLayout {
  uint64_t file_len = 0;
  uint64_t entries_end = 0;  // old signing block's offset when present, else cd_offset
  uint64_t cd_offset = 0;
  uint64_t cd_size = 0;
  uint64_t eocd_offset = 0;
};

// An APK Signing Block found in front of the central directory.
struct OldSigningBlock {
  bool present = false;
  uint64_t offset = 0;  // its first byte (the leading size field)
  uint64_t size = 0;    // total length, leading size field included
};

// ---- Phase timing and the per-APK report ----

using MonotonicClock = std::chrono::steady_clock;

struct PhaseMark {
  const char* label;
  MonotonicClock::time_point at;
};

struct PhaseTimer {
  std::vector<PhaseMark> marks;
  MonotonicClock::time_point start;
};

void mark_phase(PhaseTimer& timer, const char* label);

// One "  {label:<10} {ms:8.3f} ms" row per mark, then the "total" row.
std::string format_phase_times(const PhaseTimer& timer);

// The values the per-APK report shows, in template order.
struct ApkReport {
  std::string input_path;
  uint64_t file_len = 0;
  OldSigningBlock old_block;
  std::string key_description;
  uint64_t entries_end = 0;
  uint64_t pad = 0;
  uint64_t block_len = 0;
  uint64_t cd_len = 0;
  uint64_t entry_count = 0;
  uint64_t removed = 0;
  std::string zipalign_label;
  size_t threads = 0;
  uint64_t written = 0;
  std::optional<std::string> output_path;  // absent: signed in place
};

std::string format_apk_report(const ApkReport& report, const PhaseTimer& timer);

// ---- The APK Signing Block and the v2/v3 signer blocks ----

inline constexpr uint32_t kV2BlockId = 0x7109871a;
inline constexpr uint32_t kV3BlockId = 0xf05368c0;
inline constexpr uint32_t kPaddingBlockId = 0x42726577;
inline constexpr uint32_t kStrippingProtectionId = 0xbeeff00d;
inline constexpr uint32_t kV3MinSdk = 24;
inline constexpr uint32_t kV3MaxSdk = 0x7fffffff;
inline constexpr uint64_t kSigningBlockAlignment = 4096;

// What both signers read; borrowed, never changed.
struct SignerInput {
  ByteView content_digest;
  const std::vector<Bytes>& cert_chain;  // DER, leaf first
  ByteView public_key;                   // the leaf's whole SubjectPublicKeyInfo
  uint32_t signature_algorithm_id = 0;
};

struct SigningBlockPair {
  uint32_t id = 0;
  Bytes value;
};

Bytes encode_length_prefixed(ByteView x);
Bytes encode_id_value(uint32_t id, ByteView x);
Bytes encode_three_prefixed(ByteView a, ByteView b, ByteView c);
Bytes encode_four_prefixed(ByteView a, ByteView b, ByteView c, ByteView d);
Bytes encode_signer_sequence(ByteView x);

// Each fails only with sign_and_verify's message.
Result<Bytes> build_v2_signer(const SignerInput& input, bool v3_also, const KeyMaterial& key);
Result<Bytes> build_v3_signer(const SignerInput& input, const KeyMaterial& key);

// The pair holding one signer: encode_signer_sequence(signer) under the scheme's id.
SigningBlockPair scheme_pair(uint32_t id, Bytes signer);

// The whole block, a multiple of 4096 bytes long.
Bytes build_signing_block(std::vector<SigningBlockPair> pairs);

// Signs `message` with the key and checks the signature against the certificate's
// public key before handing it back.
Result<Bytes> sign_and_verify(const KeyMaterial& key, ByteView message);

// ---- Output files ----

// Owner and permission bits a finished output takes just before it is put in place.
struct OutputMode {
  mode_t mode = 0;  // permission bits (mode & 07777), set last
  std::optional<std::pair<uid_t, gid_t>> owner;  // set first; EPERM is ignored
};

// A new file's mode: 0666 less the creation mask, owned by whoever runs the tool.
OutputMode new_file_mode();

// The mode, owner and group of the open file `fd`, for a file that replaces it.
Result<OutputMode> mode_of(int fd);

// A temporary output beside its destination, created 0600 so nobody else can read it
// while it is written. Dropping one that was not put in place closes it and removes
// its path, as long as the path still names the file it created.
class TempOutput {
 public:
  TempOutput(Fd file, std::string path, FileId id)
      : file(std::move(file)), path_(std::move(path)), id_(id) {}
  TempOutput(TempOutput&& other) noexcept
      : file(std::move(other.file)),
        path_(std::move(other.path_)),
        id_(other.id_),
        live_(std::exchange(other.live_, false)) {}
  TempOutput& operator=(TempOutput&&) = delete;
  ~TempOutput();
  const std::string& path() const { return path_; }
  FileId id() const { return id_; }

  // Puts the finished file (its tail already written; `file` back in place) where
  // `destination` is: sets its owner and mode, closes it ("write: {}"), runs
  // `check_input` (the input it was made from must be unchanged), makes sure the
  // temporary path still names this file ("{} was replaced while it was written"),
  // then replace_output. All of it under the output lock, so an interrupt waits for it.
  Status commit(const std::string& destination, const OutputMode& mode,
                const std::function<Status()>& check_input);

  Fd file;  // moved out while the head copy owns it

 private:
  std::string path_;
  FileId id_;
  bool live_ = true;
};

// ".{name}.brelvantix-tmp" beside `destination`.
std::string temp_output_path(const std::string& destination);

// Creates the temporary file, mode 0600, exclusively and without following a link.
// Something already standing at that name (a leftover, a planted link) is removed and
// the creation tried once more, unless `is_run_input` says it is one of the run's
// inputs: that is never removed. Fails with "{temp path}: {os error}".
Result<TempOutput> create_temp_output(const std::string& destination,
                                      const std::function<bool(FileId)>& is_run_input = {});

// The ways copy_head tries, in this order; a refusal moves on to the next.
enum class CopyWay : uint8_t { CopyFileRange, Sendfile, ReadWrite };

// Copies bytes [0, length) of `input_fd` to the start of `output`, in the kernel where it
// can. The error is the bare I/O text ("short copy: {} of {} bytes" when the input ends
// early); the caller puts "write: " in front. `output` is closed on error. `first` lets
// tests start further down the list; a set `cancel` stops the copy early ("cancelled")
// when its result is no longer wanted.
Result<Fd> copy_head(int input_fd, uint64_t length, Fd output,
                     CopyWay first = CopyWay::CopyFileRange,
                     const std::atomic<bool>* cancel = nullptr);

// Writes the three pieces one after the other from `offset` with positional writes;
// returns their total length or "write: {}".
Result<uint64_t> write_tail(uint64_t offset, int fd, ByteView first, ByteView second,
                            ByteView third);

std::string format_write_error(const std::string& io_error);
std::string format_truncate_error(const std::string& io_error);

// Puts the finished temporary file in place of `destination` (atomic exchange, else a
// plain rename). Never leaves a swap half done: when the old file cannot be unlinked
// after the exchange, the names are exchanged back (and if even that fails, nothing
// is unlinked: the temporary name then holds the old file). The message is "replace
// {destination} with {temp}: {os error}"; the temporary path is removed where it
// still holds the new file.
Status replace_output(const std::string& temp_path, const std::string& destination);

// ---- One APK: the job's context and the pipeline ----

// The central directory to write: the input's own bytes (borrowed from the mapping)
// until an entry is removed or the entries are rewritten, then an owned buffer.
struct CurrentCentralDirectory {
  ByteView bytes;
  Bytes owned;

  bool borrowed() const { return bytes.data() != owned.data() || bytes.size() != owned.size(); }
  void own(Bytes replacement) {
    owned = std::move(replacement);
    bytes = owned;
  }
};

// What run_job finds in the input's bytes before signing: the end-of-central-directory
// record located and checked, an old signing block probed, the central directory parsed
// and cleaned of stale entries. Views (a borrowed central directory) point into `input`.
struct LocatedArchive {
  Bytes eocd;  // as found, comment included
  ApkLayout layout;
  OldSigningBlock old_block;
  std::vector<CentralDirectoryEntry> entries;  // the kept ones, offsets into central_directory
  CurrentCentralDirectory central_directory;
  std::vector<std::string> removed_names;
};

// Fails with the job's own messages (no path in front).
Result<LocatedArchive> locate_archive(ByteView input);

// Everything sign_apk needs for one APK; lives in run_job for the call.
struct ApkContext {
  HeaderScan header_scan;  // lfh_offsets present in Check mode only
  const bool& v2;
  const bool& v3;
  const bool& timing;
  const ZipalignMode& zipalign;
  std::string dest_path;  // the planned output, or the input when signing in place
  const RewriteInput& rewrite_input;
  const ApkLayout& layout;
  const OldSigningBlock& old_block;
  const Bytes& eocd;  // as found in the input, comment included
  CurrentCentralDirectory& central_directory;
  uint64_t& entry_count;
  uint64_t& entries_end;
  PhaseTimer& phase_timer;
  const std::optional<std::vector<CentralDirectoryEntry>>& entries;  // Check mode only
  ByteView input_bytes;
  const uint32_t& lib_page_size;
  const std::optional<std::string>& output_path;  // absent: sign in place
  Fd& input_file;  // closed (and the close checked) after an in-place write
  const MappedInput& mapped_input;
  KeyCell& key_cell;
  const ThreadsPerApk& threads;
  const std::string& input_path;  // as typed
  const std::vector<std::string>& removed_names;
  // Whether a file is one of the run's inputs, which a temporary file never replaces.
  const std::function<bool(FileId)>& is_run_input;
};

// The failure of an APK whose input changed (shrank, or a read saw a vanished page)
// while it was being signed, whatever step noticed it.
inline constexpr std::string_view kInputChanged = "input changed while it was being signed";

// From the alignment decision to the written output: the report text (empty without
// --timing) or the APK's error message.
Result<std::string> sign_apk(ApkContext& context, ThreadScope& scope);

// The most central-directory records the end-of-central-directory record can count.
inline constexpr uint64_t kMaxZipEntries = 65535;

}  // namespace brelvantix
