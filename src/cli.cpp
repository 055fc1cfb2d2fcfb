#include "cli.h"

#include <algorithm>
#include <cerrno>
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

// Where the command line asks the signed APKs to go, and the files no output may be.
OutputRequest output_request(const CommandLine& cl) {
  OutputRequest request{.out = cl.out, .out_dir = cl.out_dir, .key_files = {}};
  for (const std::optional<std::string>& key_file : {cl.key, cl.cert, cl.ks}) {
    if (key_file) request.key_files.push_back(*key_file);
  }
  return request;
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
  auto planned = plan_outputs(command_line.inputs, output_request(command_line));
  if (!planned.ok()) return planned.error();
  const RunPlan plan{.inputs = command_line.inputs,
                     .options = checked.value().options,
                     .key_source = checked.value().key_source,
                     .output_plan = planned.value(),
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
