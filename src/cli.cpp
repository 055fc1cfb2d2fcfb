#include "cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

#include "cores.h"
#include "interrupts.h"
#include "io.h"
#include "job.h"
#include "mmap.h"
#include "report.h"
#include "text.h"
#include "utf8.h"

namespace brelvantix {

// clang-format off
const std::string_view USAGE =
    "brelvantix — fast APK signer (APK Signature Scheme v2 + v3)\n"
    "\n"
    "USAGE:\n"
    "    brelvantix [sign] (--key <key> --cert <cert> | --ks <keystore> --ks-pass <src>) [OPTIONS] <apk>...\n"
    "\n"
    "KEY MATERIAL:\n"
    "    --key <file>                  Private key: PKCS#8 DER/PEM (RSA or EC P-256), PKCS#1 RSA, SEC1 EC\n"
    "    --cert <file>                 X.509 certificate (chain), PEM or DER\n"
    "    --ks <file>                   Keystore: JKS, or PKCS#12 with PBES2/AES (JDK 12+ keytool, OpenSSL 3)\n"
    "    --ks-pass <src>               Keystore password: pass:<pw> | env:<VAR> | file:<path> | stdin\n"
    "    --ks-key-alias <alias>        Key alias (optional when the store has exactly one key)\n"
    "    --key-pass <src>              Key password (default: same as --ks-pass)\n"
    "    --ks-type <type>              JKS or PKCS12 (the format is detected from the file either way)\n"
    "\n"
    "OUTPUT:\n"
    "    (none)                        Sign every input in place (only the tail of the file is rewritten)\n"
    "    --out <file>                  Write the signed APK here (single input only)\n"
    "    --out-dir <dir>               Write <dir>/<input file name> for every input\n"
    "\n"
    "OPTIONS:\n"
    "    --zipalign [true|false|always] Default true: check 4-byte alignment of stored entries and page\n"
    "                                  alignment of .so files; rewrite the entries only if misaligned.\n"
    "                                  `always` rewrites unconditionally (apksigner-style normalisation)\n"
    "    --lib-page-size <KiB>         Page size for .so alignment, default 16 (zipalign -P 16); 0 = off\n"
    "    --v2-signing-enabled [bool]   Default true\n"
    "    --v3-signing-enabled [bool]   Default true\n"
    "    --v1-signing-enabled [bool]   Default false. `true` is NOT IMPLEMENTED and exits with an error\n"
    "    --min-sdk-version <n>         Accepted for apksigner compatibility; unused by v2/v3 signing\n"
    "    --jobs <n>, -j <n>            APKs signed concurrently (default: min(inputs, physical cores))\n"
    "    --threads <n>                 Digest threads per APK (default: physical cores / jobs)\n"
    "    --timing                      Print per-phase timings to stderr\n"
    "    -h, --help                    This text\n";
// clang-format on

Result<std::vector<std::string>> arguments_as_text(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) {
    std::string arg(argv[i]);
    if (!is_valid_utf8_text(arg)) return Error{fmt::format("argument {} is not valid UTF-8", i)};
    args.push_back(std::move(arg));
  }
  return args;
}

namespace {

enum class Opt {
  kKey,
  kCert,
  kKs,
  kKsPass,
  kKsKeyAlias,
  kKeyPass,
  kKsType,
  kOut,
  kOutDir,
  kZipalign,
  kLibPageSize,
  kV1,
  kV2,
  kV3,
  kMinSdkVersion,
  kJobs,
  kThreads,
  kTiming,
  kHelp,
};

const std::unordered_map<std::string_view, Opt>& option_names() {
  static const std::unordered_map<std::string_view, Opt> kNames = {
      {"--key", Opt::kKey},
      {"--cert", Opt::kCert},
      {"--ks", Opt::kKs},
      {"--ks-pass", Opt::kKsPass},
      {"--ks-key-alias", Opt::kKsKeyAlias},
      {"--key-pass", Opt::kKeyPass},
      {"--ks-type", Opt::kKsType},
      {"--out", Opt::kOut},
      {"--out-dir", Opt::kOutDir},
      {"--zipalign", Opt::kZipalign},
      {"--lib-page-size", Opt::kLibPageSize},
      {"--v1-signing-enabled", Opt::kV1},
      {"--v2-signing-enabled", Opt::kV2},
      {"--v3-signing-enabled", Opt::kV3},
      {"--min-sdk-version", Opt::kMinSdkVersion},
      {"--jobs", Opt::kJobs},
      {"-j", Opt::kJobs},
      {"--threads", Opt::kThreads},
      {"--timing", Opt::kTiming},
      {"-h", Opt::kHelp},
      {"--help", Opt::kHelp},
  };
  return kNames;
}

}  // namespace

Result<CommandLine> parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  const size_t n = args.size();
  size_t i = 0;
  // The next argument, consumed only when `accept` likes it (optional values).
  auto take_if = [&](auto accept) -> std::optional<std::string_view> {
    if (i + 1 < n && accept(std::string_view(args[i + 1]))) return args[++i];
    return std::nullopt;
  };
  for (; i < n; ++i) {
    const std::string& arg = args[i];
    if (arg.empty()) {
      cl.inputs.push_back(arg);
      continue;
    }
    if (i == 0 && arg == "sign") continue;
    auto found = option_names().find(arg);
    if (found == option_names().end()) {
      if (arg.front() == '-') return Error{fmt::format("unknown option {}\n\n{}", arg, USAGE)};
      cl.inputs.push_back(arg);
      continue;
    }
    const Opt opt = found->second;
    auto flag_value = [&]() {
      auto value = take_if([](std::string_view v) { return v == "true" || v == "false"; });
      return !value || *value == "true";
    };
    switch (opt) {
      case Opt::kZipalign: {
        auto value = take_if(
            [](std::string_view v) { return v == "true" || v == "false" || v == "always"; });
        cl.options.zipalign = !value || *value == "true" ? ZipalignMode::Check
                              : *value == "false"        ? ZipalignMode::Off
                                                         : ZipalignMode::Always;
        continue;
      }
      case Opt::kV1:
        cl.v1 = flag_value();
        continue;
      case Opt::kV2:
        cl.options.v2 = flag_value();
        continue;
      case Opt::kV3:
        cl.options.v3 = flag_value();
        continue;
      case Opt::kTiming:
        cl.options.timing = true;
        continue;
      case Opt::kHelp:
        cl.help = true;
        return cl;
      default:
        break;
    }
    // Every other option needs the next argument, whatever it looks like.
    if (i + 1 >= n) return Error{fmt::format("{} requires a value", arg)};
    const std::string& value = args[++i];
    switch (opt) {
      case Opt::kKey:
        cl.key = value;
        break;
      case Opt::kCert:
        cl.cert = value;
        break;
      case Opt::kKs:
        cl.ks = value;
        break;
      case Opt::kKsPass:
        cl.ks_pass = value;
        break;
      case Opt::kKsKeyAlias:
        cl.ks_key_alias = value;
        break;
      case Opt::kKeyPass:
        cl.key_pass = value;
        break;
      case Opt::kOut:
        cl.out = value;
        break;
      case Opt::kOutDir:
        cl.out_dir = value;
        break;
      case Opt::kKsType: {
        // Only validated: the keystore format is always detected from the file.
        const std::string lower = ascii_lower(value);
        if (lower != "jks" && lower != "pkcs12") {
          return Error{
              fmt::format("--ks-type {}: only JKS and PKCS12 keystores are supported", value)};
        }
        break;
      }
      case Opt::kLibPageSize: {
        auto kib = parse_unsigned<uint32_t>(value);
        if (!kib) return Error{"--lib-page-size must be a number of KiB (0, 4, 16, 64)"};
        const uint32_t k = *kib;
        if (k != 0 && (k > 64 || (k & (k - 1)) != 0)) {
          return Error{"--lib-page-size must be 0 or a power of two up to 64 (KiB)"};
        }
        cl.options.lib_page_size = k * 1024;
        break;
      }
      case Opt::kMinSdkVersion:
        // Accepted for apksigner compatibility; v2 and v3 signing do not depend on it.
        if (!parse_unsigned<uint32_t>(value)) return Error{"--min-sdk-version must be a number"};
        break;
      case Opt::kJobs:
      case Opt::kThreads: {
        auto number = parse_unsigned<uint64_t>(value);
        if (!number || *number == 0) {
          return Error{fmt::format("{} must be a positive number", arg)};
        }
        (opt == Opt::kJobs ? cl.jobs : cl.threads) = static_cast<size_t>(*number);
        break;
      }
      default:
        CHECK(false);
    }
  }
  return cl;
}

Result<CheckedOptions> check_command_line(const CommandLine& cl) {
  if (cl.inputs.empty()) return Error{fmt::format("missing input APK\n\n{}", USAGE)};
  const bool key = cl.key.has_value(), cert = cl.cert.has_value(), ks = cl.ks.has_value();
  std::optional<KeySource> source;
  if (ks) {
    if (key || cert) return Error{"use either --key/--cert or --ks, not both"};
    source = KeySourceKeystore{*cl.ks, cl.ks_pass, cl.ks_key_alias, cl.key_pass};
  } else if (key && cert) {
    source = KeySourceFiles{*cl.key, *cl.cert};
  } else if (key || cert) {
    return Error{"--key and --cert must be given together"};
  } else {
    return Error{"key material required: --key <file> --cert <file>, or --ks <keystore>"};
  }
  if (cl.out && cl.inputs.size() > 1) {
    return Error{"--out works with a single input; use --out-dir for several APKs"};
  }
  if (cl.out && cl.out_dir) return Error{"--out and --out-dir are mutually exclusive"};

  CheckedOptions checked{std::move(*source), cl.options, std::chrono::steady_clock::now()};
  if (cl.v1) {
    // clang-format off
    return Error{"v1 (JAR) signing is not implemented. Run with --v1-signing-enabled false (the default). v1 is only consulted by devices below API 24; see KNOWLEDGE.md §6.1"};
    // clang-format on
  }
  if (!cl.options.v2 && !cl.options.v3) {
    return Error{"nothing to do: both --v2-signing-enabled and --v3-signing-enabled are false"};
  }
  return checked;
}

namespace {

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The parent of `path` for directory creation: absent for a root or an empty path.
std::optional<std::string> parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

}  // namespace

namespace {

// Whether `path` leads to the file of canonical name `canonical` (none: nothing does).
bool leads_to(const std::string& path, const std::optional<std::string>& canonical) {
  if (!canonical) return false;
  const std::optional<std::string> other = canonical_path(path);
  return other && *other == *canonical;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  return leads_to(b, canonical_path(a));
}

std::optional<std::string> path_file_name(std::string_view path) {
  const std::optional<PathFileName> split = split_file_name(path);
  if (!split) return std::nullopt;
  return std::string(split->name);
}

Status create_dir_all(const std::string& path) {
  if (path.empty()) return Unit{};
  if (::mkdir(path.c_str(), 0777) == 0) return Unit{};
  int error = errno;
  if (error != ENOENT) {
    if (is_directory(path)) return Unit{};
    return errno_error(error);
  }
  auto parent = parent_path(path);
  if (!parent) return errno_error(error);
  if (Status made = create_dir_all(*parent); !made.ok()) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return Unit{};
  error = errno;
  if (is_directory(path)) return Unit{};
  return errno_error(error);
}

namespace {

// A destination as the plan found it, with the canonical name of the file there (absent
// when there is none, or it has none) to compare it with the inputs and the other
// destinations.
struct CheckedDestination {
  PlannedOutput output;
  std::optional<std::string> canonical;
};

// A destination is resolved here, once, by the kernel, whose link rules apply (under
// fs.protected_symlinks it refuses to follow a link another user planted in a sticky
// directory, as it refuses cp). Absent when it leads to `input` itself: signed in place.
// Otherwise it must lead to a regular file, which the output replaces, or to nothing;
// never to a file the key is read from, which the output would destroy. Anything but
// "nothing there" that keeps us from looking is an error.
Result<std::optional<CheckedDestination>> check_destination(const std::string& destination,
                                                            const std::string& input,
                                                            const CommandLine& cl) {
  CheckedDestination checked;
  checked.output.path = destination;
  checked.output.written_path = destination;
  Fd opened(::open(destination.c_str(), O_PATH | O_CLOEXEC));
  if (!opened.valid()) {
    const int error = errno;
    // Nothing there, nor can there be (a file on the way where a directory should be):
    // the job makes the file, or fails to, with its own message.
    if (error == ENOENT || error == ENOTDIR) {
      struct stat link {};
      if (::lstat(destination.c_str(), &link) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        Result<std::string> written = written_path(destination, -1);
        if (!written.ok()) return written.error().context(destination);
        checked.output.written_path = std::move(written.value());
        return std::optional<CheckedDestination>(std::move(checked));
      }
      // A link to nothing: creating what it names would put the output wherever its text
      // happens to point.
      if (S_ISLNK(link.st_mode)) {
        return Error{fmt::format("{} is a dangling symbolic link", destination)};
      }
    }
    return Error{fmt::format("{}: {}", destination, os_error_text(error))};
  }
  Result<std::string> canonical = canonical_name(destination, opened.get());
  if (canonical.ok() && leads_to(input, canonical.value())) {
    return std::optional<CheckedDestination>();  // the input itself
  }
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) return errno_error().context(destination);
  if (S_ISDIR(st.st_mode)) return Error{fmt::format("{} is a directory", destination)};
  if (!S_ISREG(st.st_mode)) return Error{fmt::format("{} is not a regular file", destination)};
  const FileId id{st.st_dev, st.st_ino, st.st_mode & S_IFMT};
  for (const std::optional<std::string>& key_file : {cl.key, cl.cert, cl.ks}) {
    if (key_file && file_id(*key_file) == id) {
      return Error{fmt::format("{} holds the signing key material", destination)};
    }
  }
  Result<std::string> written = written_path(destination, opened.get());
  if (!written.ok()) return written.error().context(destination);
  checked.output.written_path = std::move(written.value());
  checked.output.file = id;
  if (canonical.ok()) checked.canonical = std::move(canonical.value());
  return std::optional<CheckedDestination>(std::move(checked));
}

// Written through their links, a destination must not be another input (its job would
// replace a file that another job reads), nor two destinations one file.
Status check_destinations_apart(const std::vector<std::string>& inputs,
                                const std::vector<CheckedDestination>& destinations) {
  if (destinations.empty()) return Unit{};
  std::vector<std::optional<std::string>> input_files;
  for (const std::string& input : inputs) input_files.push_back(canonical_path(input));
  std::vector<std::string> seen;
  for (const CheckedDestination& destination : destinations) {
    if (!destination.canonical) continue;  // not there yet: a new file of its own
    const std::string& file = *destination.canonical;
    const std::string& path = destination.output.path;
    for (size_t j = 0; j < inputs.size(); ++j) {
      if (input_files[j] == file) {
        return Error{fmt::format("{} and {} are the same file", path, inputs[j])};
      }
    }
    if (std::ranges::find(seen, file) != seen.end()) {
      return Error{fmt::format("two inputs would both be written to {}", path)};
    }
    seen.push_back(file);
  }
  return Unit{};
}

}  // namespace

Result<std::vector<std::optional<PlannedOutput>>> plan_outputs(const CommandLine& cl) {
  std::vector<std::optional<PlannedOutput>> outputs;
  std::vector<CheckedDestination> destinations;
  // In place when the destination is the input itself; else planned as found.
  auto plan_one = [&](const std::string& destination, const std::string& input) -> Status {
    Result<std::optional<CheckedDestination>> checked = check_destination(destination, input, cl);
    if (!checked.ok()) return checked.error();
    if (!checked.value()) {
      outputs.emplace_back();
      return Unit{};
    }
    outputs.emplace_back(checked.value()->output);
    destinations.push_back(std::move(*checked.value()));
    return Unit{};
  };
  if (cl.out) {
    CHECK(cl.inputs.size() == 1);
    if (Status planned = plan_one(*cl.out, cl.inputs[0]); !planned.ok()) return planned.error();
    return outputs;
  }
  if (!cl.out_dir) {
    outputs.resize(cl.inputs.size());
  } else {
    const std::string& dir = *cl.out_dir;
    // Created before the inputs are looked at, so it stays when a later check fails.
    if (Status made = create_dir_all(dir); !made.ok()) return made.error().context(dir);
    std::set<std::string> names;
    for (const std::string& input : cl.inputs) {
      auto name = path_file_name(input);
      if (!name) return Error{fmt::format("{}: not a file name", input)};
      std::string destination = dir.empty()         ? *name
                                : dir.back() == '/' ? dir + *name
                                                    : dir + "/" + *name;
      // Every destination shares `dir`, so equal names are equal destinations.
      if (!names.insert(*name).second) {
        return Error{fmt::format("two inputs would both be written to {}", destination)};
      }
      if (Status planned = plan_one(destination, input); !planned.ok()) return planned.error();
    }
  }
  if (Status apart = check_destinations_apart(cl.inputs, destinations); !apart.ok()) {
    return apart.error();
  }
  // Two in-place jobs on one file (two names, a link, a hard link) would rewrite it at
  // the same time.
  std::vector<std::pair<FileId, size_t>> in_place;
  for (size_t i = 0; i < cl.inputs.size(); ++i) {
    if (outputs[i]) continue;
    std::optional<FileId> id = file_id(cl.inputs[i]);
    if (!id) continue;  // the job reports why it cannot open the input
    for (const auto& [seen, first] : in_place) {
      if (seen == *id) {
        return Error{fmt::format("{} and {} are the same file", cl.inputs[first], cl.inputs[i])};
      }
    }
    in_place.emplace_back(*id, i);
  }
  return outputs;
}

Status run(const std::vector<std::string>& args, const Status& watcher) {
  return run(args, watcher,
             RunHooks{.load_key = load_key_into_cell,
                      .run_job = run_job,
                      .count_cores = count_physical_cores,
                      .usage_out = stdout,
                      .report_out = stderr});
}

Status run(const std::vector<std::string>& args, const Status& watcher, const RunHooks& hooks) {
  const std::vector<std::string> list(args.empty() ? args.begin() : args.begin() + 1, args.end());
  auto parsed = parse_command_line(list);
  if (!parsed.ok()) return parsed.error();
  const CommandLine& command_line = parsed.value();
  if (command_line.help) {
    // Output nobody receives is a failure, as coreutils has it (a full disk, a closed pipe).
    if (!write_text(hooks.usage_out, USAGE) || std::fflush(hooks.usage_out) != 0) {
      return Error{"stdout: " + os_error_text(errno)};
    }
    return Unit{};
  }
  auto checked = check_command_line(command_line);
  if (!checked.ok()) return checked.error();
  // Before the plan, which may create the --out-dir directory: a signal would end an
  // unwatched run wherever it is, leaving its temporary files or a torn tail.
  if (!watcher.ok()) return watcher.error();
  auto planned = plan_outputs(command_line);
  if (!planned.ok()) return planned.error();
  const RunPlan plan{.inputs = command_line.inputs,
                     .options = checked.value().options,
                     .key_source = checked.value().key_source,
                     .outputs = planned.value(),
                     .jobs = command_line.jobs,
                     .threads = command_line.threads,
                     .wall_start = checked.value().wall_start};
  return sign_all(plan, hooks);
}

int run_main(int argc, char** argv) {
  reserve_standard_descriptors();  // before anything is opened
  keep_memory_private();           // before any key or password is read
  (void)creation_mask();           // read while this is the only thread
  install_fatal_path();
  unblock_mapping_faults();  // before any thread starts, and so before anything is mapped
  const Status watcher = start_interrupt_watcher();
  auto args = arguments_as_text(argc, argv);
  Status status = args.ok() ? run(args.value(), watcher) : Status(args.error());
  // A signal taken by now ends the process instead, by that signal, whatever the run
  // came to: the shell must see the interrupt.
  const int exit_status = end_run(status.ok() ? 0 : 1);
  if (!status.ok()) {
    ::flockfile(stderr);
    (void)write_text(stderr, fmt::format("brelvantix: error: {}\n", status.error().message));
    (void)std::fflush(stderr);
    ::funlockfile(stderr);
  }
  return exit_status;
}

}  // namespace brelvantix
