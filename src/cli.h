// The command line: the usage text, parsing, the checks of the option combination,
// what it asks of the output plan, and the entry point that runs the whole tool.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apk.h"
#include "keystore.h"
#include "output_plan.h"
#include "result.h"
#include "run.h"

namespace brelvantix {

// The usage text: 32 lines, each ending in a line break.
extern const std::string_view USAGE;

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

// The process arguments as text, or "argument {} is not valid UTF-8" naming the first
// argument that is not (the program name being argument 0).
Result<std::vector<std::string>> arguments_as_text(int argc, char** argv);

// Parses the argument list (program name already dropped), left to right; the first
// bad argument ends the parse with its message.
Result<CommandLine> parse_command_line(const std::vector<std::string>& args);

// ---- Option checks ----

// What the checks fix for the rest of the run.
struct CheckedOptions {
  KeySource key_source;
  JobOptions options;
  std::chrono::steady_clock::time_point wall_start;  // the summary line's wall clock
};

// Validates the option combination in its fixed order and starts the wall clock.
Result<CheckedOptions> check_command_line(const CommandLine& command_line);

// Where the command line asks the signed APKs to go (--out, --out-dir), and the files the
// key material is read from, which no output may replace.
OutputRequest output_request(const CommandLine& command_line);

// The whole run: options, key loading, jobs, report. `args` are the process arguments
// as text, the program name first. `watcher` is what start_interrupt_watcher gave: when
// it failed, the run ends with its error once the options are checked, before anything
// is created. Writes only the usage text (stdout) and the per-APK lines and summary
// (stderr); every error comes back here.
Status run(const std::vector<std::string>& args, const Status& watcher);
Status run(const std::vector<std::string>& args, const Status& watcher, const RunHooks& hooks);

// Turns the process arguments into text and calls run(); returns the exit status.
int run_main(int argc, char** argv);

}  // namespace brelvantix
