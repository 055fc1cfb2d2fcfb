#include "cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

#include "cores.h"
#include "descriptors.h"
#include "interrupts.h"
#include "io.h"
#include "job.h"
#include "mmap.h"
#include "output.h"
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

// Whether `path`, which mkdir found taken (`error`, EEXIST) or could not make, is a
// directory we can use: none, or the error to give. Something there that cannot be looked
// at (a link the kernel will not follow for us) says why, not merely that it exists.
Status existing_directory(const std::string& path, int error) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Unit{};
    return errno_error(error);
  }
  return errno_error(error == EEXIST ? errno : error);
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

std::optional<std::string> path_file_name(std::string_view path) {
  const std::optional<PathFileName> split = split_file_name(path);
  if (!split) return std::nullopt;
  return std::string(split->name);
}

Status create_dir_all(const std::string& path) {
  if (path.empty()) return Unit{};
  if (::mkdir(path.c_str(), 0777) == 0) return Unit{};
  const int error = errno;
  if (error != ENOENT) return existing_directory(path, error);
  auto parent = parent_path(path);
  if (!parent) return errno_error(error);
  if (Status made = create_dir_all(*parent); !made.ok()) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return Unit{};
  return existing_directory(path, errno);
}

namespace {

// Which name in which directory: two paths lead to one entry, whatever links or mounts
// they go through, when the directory (device and inode) and the name are the same.
struct EntryKey {
  FileId directory;
  std::string name;
  bool operator==(const EntryKey&) const = default;
};

std::optional<EntryKey> entry_key(const DirEntry& entry) {
  const std::optional<FileId> directory = open_file_id(entry.directory->get());
  if (!directory) return std::nullopt;
  return EntryKey{*directory, entry.name};
}

// The file a path led to, with how many names it has and the one the path reached.
struct FoundFile {
  FileId file;
  nlink_t names = 0;
  std::optional<EntryKey> entry;
  bool through_link = false;  // the path's last component is a symbolic link
};

// Whether two paths that led to one file led to it under one name: what replacing the
// one does to the other. Hard links are other names of the file, which a replacement of
// one name leaves alone; a file with a single name (or a case-insensitive directory's
// two spellings of it) is one entry however it was reached (links, bind mounts).
bool same_file(const FoundFile& a, const FoundFile& b) {
  if (a.file != b.file) return false;
  if (a.names <= 1) return true;
  return a.entry && a.entry == b.entry;
}

// `path`, opened by the kernel under its link rules, as the plan finds it; absent when
// the kernel finds nothing there or will not look.
std::optional<FoundFile> find_file(const std::string& path) {
  // The last name itself first (an O_PATH descriptor of a link is the link's), which says
  // whether it is a link, at no extra cost for a file that is not; then, for a link, the
  // file the kernel follows it to.
  Fd opened(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!opened.valid() || ::fstat(opened.get(), &st) != 0) return std::nullopt;
  const bool through_link = S_ISLNK(st.st_mode);
  if (through_link) {
    opened = Fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!opened.valid() || ::fstat(opened.get(), &st) != 0) return std::nullopt;
  }
  const FileId file{st.st_dev, st.st_ino, st.st_mode & S_IFMT};
  FoundFile found{file, st.st_nlink, std::nullopt, through_link};
  if (found.names > 1) {
    Result<std::optional<DirEntry>> located = locate_file(path, file);
    if (located.ok() && located.value()) found.entry = entry_key(*located.value());
  }
  return found;
}

// What a look at a destination opens besides the directories held: the destination
// itself (O_PATH), the directory the file lives in and, while a link in its last component
// is followed, the next directory before the one before it is closed.
constexpr size_t kMostALookOpens = 3;

// What the look at `destination` will open, from a glance that opens nothing.
size_t descriptors_to_look_at(const std::string& destination) {
  struct stat st {};
  if (::lstat(destination.c_str(), &st) != 0) return 1;  // the directory a new file goes in
  return S_ISLNK(st.st_mode) ? kMostALookOpens : 2;
}

// The directories the plan holds open for the jobs: one descriptor per directory, however
// many destinations live in it, so that thousands of them stay far below the usual limit
// of descriptors. One directory reached through two mounts with other flags (a read-only
// bind mount of it) is held once per way in. Before each look it makes room, raising the
// soft limit as far as the hard one; where even that is short, the directories met from
// then on are only counted (opened, looked at and closed), for the run's refusal.
class HeldDirectories {
 public:
  HeldDirectories() : hard_(descriptor_limit().hard) {}

  // Before the inputs are looked at: room for their looks. No job holds fewer than two
  // descriptors (its input, and its directory or its temporary file), so a limit that
  // leaves fewer free ends the run here, naming that least.
  Status prepare_inputs() {
    make_room(kMostALookOpens);
    constexpr size_t kLeastAJobHolds = 2;
    if (room_.limit_for(kLeastAJobHolds) > hard_) {
      return Error{too_few_descriptors(room_.limit_for(kLeastAJobHolds), hard_)};
    }
    return Unit{};
  }

  // Before `destination` is looked at, and `next` after it (null: none): room for the
  // look, and whether a directory it meets for the first time may be held, which must
  // leave room for the next look. Fails when not even this look fits under the hard
  // limit (then the count is as far as it got).
  Status prepare_look(const std::string& destination, const std::string* next) {
    size_t look = kMostALookOpens;
    if (room_.limit_for(look) > hard_) look = descriptors_to_look_at(destination);
    if (!make_room_for_descriptors(room_.limit_for(look))) {
      return Error{too_few_descriptors(room_.limit_for(unheld_.size() + look), hard_)};
    }
    may_hold_ = false;
    if (counting_) return Unit{};
    size_t after = next != nullptr ? kMostALookOpens : 0;
    if (next != nullptr && room_.limit_for(1 + after) > hard_) {
      after = descriptors_to_look_at(*next);
    }
    may_hold_ = make_room_for_descriptors(room_.limit_for(1 + after));
    return Unit{};
  }

  // The directory held for `directory` (open, O_PATH): the one already held for it, or
  // this one, now held; null when it can only be counted.
  HeldDirectory share(HeldDirectory directory) {
    const std::optional<FileId> id = open_file_id(directory->get());
    struct statfs mount {};
    if (!id || ::fstatfs(directory->get(), &mount) != 0) {
      room_.keep(directory->get());
      return directory;
    }
    const Key key{id->device, id->inode, id->type, mount.f_flags};
    if (auto found = held_.find(key); found != held_.end()) return found->second;
    if (counting_ || !may_hold_) {
      counting_ = true;
      unheld_.insert(key);
      return nullptr;
    }
    may_hold_ = false;
    room_.keep(directory->get());
    held_.emplace(key, directory);
    return directory;
  }

  // Room for `more` descriptors at once besides those held, as far as the hard limit lets.
  void make_room(size_t more) { (void)make_room_for_descriptors(room_.limit_for(more)); }

  // The directories met that could not be held.
  size_t unheld() const { return unheld_.size(); }

 private:
  using Key = std::tuple<dev_t, ino_t, mode_t, long>;  // the directory and its mount flags
  std::map<Key, HeldDirectory> held_;
  std::set<Key> unheld_;
  FreeDescriptors room_;  // looked at before anything is held
  size_t hard_;
  bool may_hold_ = false;
  bool counting_ = false;
};

// What the plan makes of one destination: the input's own entry (signed in place), or an
// output of its own, with the file found there to compare with the inputs and the other
// destinations.
struct Destination {
  bool is_input = false;
  PlannedOutput output;
  std::optional<FoundFile> found;
};

// Whether anything follows the last name of `path` ("out/x.apk/", "out/x.apk/."): then
// the path asks for a directory.
bool asks_for_directory(const std::string& path, const PathFileName& split) {
  return split.name.data() + split.name.size() != path.data() + path.size();
}

// A destination where nothing stands yet: the directory it would be made in, held from
// now on. Where there is no such directory, the job fails with its own message about the
// temporary file it cannot make, as it would have on its own, without looking again.
// `error` is why the kernel found nothing at `destination` (ENOENT or ENOTDIR).
Result<PlannedOutput> plan_new_file(const std::string& destination, int error,
                                    HeldDirectories& held) {
  struct stat link {};
  if (::lstat(destination.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // A link to nothing: creating what it names would put the output wherever its text
    // happens to point.
    return Error{fmt::format("{} is a dangling symbolic link", destination)};
  }
  PlannedOutput output{.path = destination, .entry = {nullptr, error, "", destination}, .file = {}};
  const std::optional<PathFileName> split = split_file_name(destination);
  if (!split) return output;  // "missing/..": no name to make
  output.entry.name = std::string(split->name);
  const int directory = open_parent(AT_FDCWD, split->parent);
  if (directory < 0) {
    const int missing = errno;
    if (missing != ENOENT && missing != ENOTDIR) return errno_error(missing).context(destination);
    output.entry.missing = missing;
    return output;
  }
  HeldDirectory opened = std::make_shared<const Fd>(directory);
  // The directory is there, but the path asks for a directory at its name, which a
  // file cannot be.
  if (error == ENOTDIR || asks_for_directory(destination, *split)) {
    return errno_error(ENOTDIR).context(destination);
  }
  output.entry.directory = held.share(std::move(opened));
  return output;
}

// A destination is looked at here, once, by the kernel, whose link rules apply (under
// fs.protected_symlinks it refuses to follow a link another user planted in a sticky
// directory, as it refuses cp). It is the input's own entry (through any links and
// mounts), or must lead to a regular file, which the output replaces, or to nothing;
// never to a file the key is read from, which the output would destroy. Anything but
// "nothing there" that keeps us from looking is an error.
Result<Destination> plan_destination(const std::string& destination,
                                     const std::optional<FoundFile>& input, const CommandLine& cl,
                                     HeldDirectories& held) {
  // A look that finds the file's name gone while the path still leads somewhere saw the
  // path change under it (a directory or a link swapped meanwhile): it looks again.
  constexpr int kLooks = 3;
  for (int look = 1;; ++look) {
    Fd opened(::open(destination.c_str(), O_PATH | O_CLOEXEC));
    if (!opened.valid()) {
      const int error = errno;
      if (error != ENOENT && error != ENOTDIR) return errno_error(error).context(destination);
      Result<PlannedOutput> output = plan_new_file(destination, error, held);
      if (!output.ok()) return output.error();
      return Destination{.is_input = false, .output = std::move(output.value()), .found = {}};
    }
    struct stat st {};
    const std::optional<FileId> file = open_file_id(opened.get());
    if (!file || ::fstat(opened.get(), &st) != 0) return errno_error().context(destination);
    Result<std::optional<DirEntry>> located = locate_file(destination, *file);
    FoundFile found{*file, st.st_nlink, std::nullopt};
    if (located.ok() && located.value()) found.entry = entry_key(*located.value());
    if (input && same_file(found, *input)) {
      return Destination{.is_input = true, .output = {}, .found = {}};
    }
    if (file->type == S_IFDIR) return Error{fmt::format("{} is a directory", destination)};
    if (file->type != S_IFREG) return Error{fmt::format("{} is not a regular file", destination)};
    for (const std::optional<std::string>& key_file : {cl.key, cl.cert, cl.ks}) {
      if (key_file && file_id(*key_file) == file) {
        return Error{fmt::format("{} holds the signing key material", destination)};
      }
    }
    if (!located.ok()) return located.error().context(destination);
    if (!located.value()) {
      if (file_id(destination) != file) {
        if (look < kLooks) continue;
        return Error{fmt::format("{} kept changing while it was looked at", destination)};
      }
      // Removed since it was opened, a memfd, a file of another mount namespace: nothing
      // a new file could be put in place of.
      return Error{fmt::format("{}: no path leads to the file it names", destination)};
    }
    DirEntry entry = std::move(*located.value());
    entry.directory = held.share(std::move(entry.directory));
    return Destination{.is_input = false,
                       .output = {.path = destination, .entry = std::move(entry), .file = file},
                       .found = found};
  }
}

// No APK's temporary file may take a name another APK's output is written to: its job
// would take that output, finished or not, for a leftover of a killed run and remove it,
// and both would report success. Nor may two APKs' temporary files take one name: a name
// too long for its own is shortened to a prefix and a hash, which another input may be
// named after, and one job would take the other's file ("… was replaced while it was
// written"). Only a realignment makes a temporary file for an input signed in place,
// beside it; those count too, looked at by the typed path's directory, without opening
// anything, unless the path ends in a link.
Status check_temporary_names(const std::vector<std::string>& inputs, const OutputPlan& plan) {
  struct Directory {
    dev_t device;
    ino_t inode;
    size_t name_max;
  };
  auto directory_of = [](int fd) -> std::optional<Directory> {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    const long name_max = ::fpathconf(fd, _PC_NAME_MAX);
    return Directory{st.st_dev, st.st_ino, name_max > 0 ? static_cast<size_t>(name_max) : 255};
  };
  // Each directory is looked at once, however many names live in it.
  std::map<const Fd*, std::optional<Directory>> held;
  std::map<std::string, std::optional<Directory>, std::less<>> typed;
  auto held_directory = [&](const HeldDirectory& directory) {
    auto [it, added] = held.try_emplace(directory.get());
    if (added) it->second = directory_of(directory->get());
    return it->second;
  };
  auto typed_directory = [&](std::string_view parent) {
    auto it = typed.find(parent);
    if (it != typed.end()) return it->second;
    // As the job's own look opens it: "parent/.".
    const std::string path = std::string(parent) + ".";
    std::optional<Directory> directory;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      const long name_max = ::pathconf(path.c_str(), _PC_NAME_MAX);
      directory =
          Directory{st.st_dev, st.st_ino, name_max > 0 ? static_cast<size_t>(name_max) : 255};
    }
    return typed.emplace(std::string(parent), directory).first->second;
  };

  using Key = std::tuple<dev_t, ino_t, std::string>;
  struct Temp {
    Key key;
    std::string name;   // of the file it is made for, in the same directory
    std::string shown;  // the temporary file's path as messages show it
  };
  std::map<Key, const std::string*> outputs;
  std::vector<Temp> temps;
  auto add_temp = [&](const Directory& directory, std::string_view name, const std::string& shown) {
    const std::string temp_name = temp_output_path(std::string(name), directory.name_max);
    temps.push_back(Temp{Key{directory.device, directory.inode, temp_name}, std::string(name),
                         temp_output_path(shown, directory.name_max)});
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (plan.outputs[i]) {
      const DirEntry& entry = plan.outputs[i]->entry;
      if (!entry.directory) continue;
      const std::optional<Directory> directory = held_directory(entry.directory);
      if (!directory) continue;
      outputs.emplace(Key{directory->device, directory->inode, entry.name}, &plan.outputs[i]->path);
      add_temp(*directory, entry.name, entry.shown);
      continue;
    }
    if (!plan.input_files[i]) continue;  // its job cannot open it
    const bool link = i < plan.in_place_links.size() && plan.in_place_links[i];
    if (!link) {
      const std::optional<PathFileName> split = split_file_name(inputs[i]);
      if (!split) continue;
      const std::optional<Directory> directory = typed_directory(split->parent);
      if (directory) add_temp(*directory, split->name, inputs[i]);
      continue;
    }
    Result<std::optional<DirEntry>> located = locate_file(inputs[i], *plan.input_files[i]);
    if (!located.ok() || !located.value()) continue;
    const DirEntry& entry = *located.value();
    if (const std::optional<Directory> directory = directory_of(entry.directory->get())) {
      add_temp(*directory, entry.name, entry.shown);
    }
  }
  // One name twice is one file twice, which the plan refuses as that.
  std::map<Key, const std::string*> earlier;
  for (const Temp& temp : temps) {
    if (auto taken = outputs.find(temp.key); taken != outputs.end()) {
      return Error{fmt::format("two inputs would both be written to {}", *taken->second)};
    }
    auto [first, added] = earlier.emplace(temp.key, &temp.name);
    if (!added && *first->second != temp.name) {
      return Error{fmt::format("two inputs would both be written to {}", temp.shown)};
    }
  }
  return Unit{};
}

// A destination must not be another input's entry (its job would replace a file that
// another job reads, or that the user keeps), nor two destinations one entry.
Status check_destinations_apart(const std::vector<std::string>& inputs,
                                const std::vector<std::optional<FoundFile>>& input_files,
                                const std::vector<Destination>& destinations) {
  std::vector<const Destination*> seen;
  for (const Destination& destination : destinations) {
    if (!destination.found) continue;  // in place, or a new file of its own
    const FoundFile& found = *destination.found;
    const std::string& path = destination.output.path;
    for (size_t j = 0; j < inputs.size(); ++j) {
      if (input_files[j] && same_file(found, *input_files[j])) {
        return Error{fmt::format("{} and {} are the same file", path, inputs[j])};
      }
    }
    for (const Destination* earlier : seen) {
      if (same_file(found, *earlier->found)) {
        return Error{fmt::format("two inputs would both be written to {}", path)};
      }
    }
    seen.push_back(&destination);
  }
  return Unit{};
}

}  // namespace

Result<OutputPlan> plan_outputs(const CommandLine& cl) {
  HeldDirectories held;
  if (Status room = held.prepare_inputs(); !room.ok()) return room.error();
  // The file each input leads to now, as the kernel follows its links: what its job signs.
  std::vector<std::optional<FoundFile>> input_files;
  input_files.reserve(cl.inputs.size());
  for (const std::string& input : cl.inputs) input_files.push_back(find_file(input));
  OutputPlan plan;
  plan.input_files.reserve(cl.inputs.size());
  for (const std::optional<FoundFile>& found : input_files) {
    plan.input_files.push_back(found ? std::optional<FileId>(found->file) : std::nullopt);
  }
  for (const std::string& input : cl.inputs) {
    const std::optional<FileId> link = link_file_id(input);
    if (link && link->type == S_IFLNK) plan.input_links.push_back(*link);
  }
  std::vector<Destination> destinations;
  auto plan_one = [&](const std::string& destination, const std::string* next,
                      size_t input) -> Status {
    if (Status room = held.prepare_look(destination, next); !room.ok()) return room;
    Result<Destination> looked = plan_destination(destination, input_files[input], cl, held);
    if (!looked.ok()) return looked.error();
    if (looked.value().is_input) {
      plan.outputs.emplace_back();
    } else {
      plan.outputs.emplace_back(looked.value().output);
      destinations.push_back(std::move(looked.value()));
    }
    return Unit{};
  };
  if (cl.out) {
    CHECK(cl.inputs.size() == 1);
    if (Status planned = plan_one(*cl.out, nullptr, 0); !planned.ok()) return planned.error();
  } else if (!cl.out_dir) {
    plan.outputs.resize(cl.inputs.size());
  } else {
    const std::string& dir = *cl.out_dir;
    // Created before the inputs are looked at, so it stays when a later check fails.
    if (Status made = create_dir_all(dir); !made.ok()) return made.error().context(dir);
    // All named first: each look makes room for the one after it.
    std::vector<std::optional<std::string>> file_names, paths;
    for (const std::string& input : cl.inputs) {
      const std::optional<std::string>& name = file_names.emplace_back(path_file_name(input));
      paths.push_back(!name               ? std::nullopt
                      : dir.empty()       ? name
                      : dir.back() == '/' ? dir + *name
                                          : dir + "/" + *name);
    }
    std::set<std::string> names;
    for (size_t i = 0; i < cl.inputs.size(); ++i) {
      const std::string& input = cl.inputs[i];
      if (!paths[i]) return Error{fmt::format("{}: not a file name", input)};
      const std::string& destination = *paths[i];
      // Every destination shares `dir`, so equal names are equal destinations.
      if (!names.insert(*file_names[i]).second) {
        return Error{fmt::format("two inputs would both be written to {}", destination)};
      }
      const std::string* next = i + 1 < paths.size() && paths[i + 1] ? &*paths[i + 1] : nullptr;
      if (Status planned = plan_one(destination, next, i); !planned.ok()) return planned.error();
    }
  }
  plan.unheld_directories = held.unheld();
  // Which inputs signed in place are reached through a link: their jobs follow it.
  plan.in_place_links.resize(cl.inputs.size());
  for (size_t i = 0; i < cl.inputs.size(); ++i) {
    plan.in_place_links[i] = !plan.outputs[i] && input_files[i] && input_files[i]->through_link;
  }
  if (Status apart = check_destinations_apart(cl.inputs, input_files, destinations); !apart.ok()) {
    return apart.error();
  }
  held.make_room(2);  // to find an input signed in place through a link: two directories
  if (Status names = check_temporary_names(cl.inputs, plan); !names.ok()) return names.error();
  // Two in-place jobs on one file (two names, a link, a hard link) would rewrite it at
  // the same time.
  std::vector<std::pair<FileId, size_t>> in_place;
  for (size_t i = 0; i < cl.inputs.size(); ++i) {
    const std::optional<FileId>& id = plan.input_files[i];
    if (plan.outputs[i] || !id) continue;  // no file: the job reports why it cannot open it
    for (const auto& [seen, first] : in_place) {
      if (seen == *id) {
        return Error{fmt::format("{} and {} are the same file", cl.inputs[first], cl.inputs[i])};
      }
    }
    in_place.emplace_back(*id, i);
  }
  return plan;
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
