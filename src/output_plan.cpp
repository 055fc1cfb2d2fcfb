#include "output_plan.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "descriptors.h"
#include "output.h"
#include "text.h"

namespace brelvantix {

bool OutputPlan::is_input(FileId file) const {
  return std::ranges::any_of(inputs, [file](const PlannedInput& input) {
    return input.file == file || input.link == file;
  });
}

std::optional<std::string> path_file_name(std::string_view path) {
  const std::optional<PathFileName> split = split_file_name(path);
  if (!split) return std::nullopt;
  return std::string(split->name);
}

namespace {

// Which name in which directory: two paths lead to one entry, whatever links or mounts
// they go through, when the directory (device and inode) and the name are the same.
struct EntryKey {
  FileId directory;
  std::string name;
  bool operator==(const EntryKey&) const = default;
  bool operator<(const EntryKey& other) const {
    return std::tie(directory.device, directory.inode, name) <
           std::tie(other.directory.device, other.directory.inode, other.name);
  }
};

Result<EntryKey> entry_key(const DirEntry& entry) {
  Result<FileId> directory = open_file_id(entry.directory->get());
  if (!directory.ok()) return directory.error();
  return EntryKey{directory.value(), entry.name};
}

// The file a path led to, as the plan compares files: which one it is, how many names it
// has, and the one the path reached, where that matters (a file of several names).
struct FoundFile {
  FileId file;
  nlink_t link_count = 0;
  std::optional<EntryKey> entry;
};

// Whether two paths that led to one file led to it under one name: what replacing the
// one does to the other. Hard links are other names of the file, which a replacement of
// one name leaves alone; a file with a single name (or a case-insensitive directory's
// two spellings of it) is one entry however it was reached (links, bind mounts).
bool same_file(const FoundFile& a, const FoundFile& b) {
  if (a.file != b.file) return false;
  if (a.link_count <= 1) return true;
  return a.entry && a.entry == b.entry;
}

// The file the kernel opened (`opened`, O_PATH), as the plan compares files.
Result<FoundFile> found_file(int opened) {
  struct stat st {};
  if (::fstat(opened, &st) != 0) return errno_error();
  return FoundFile{FileId{st.st_dev, st.st_ino, st.st_mode & S_IFMT}, st.st_nlink, std::nullopt};
}

// Where it matters (a file of several names), which of them the path reached: `entry`.
Status note_entry(FoundFile& found, const DirEntry& entry) {
  if (found.link_count <= 1) return Unit{};
  Result<EntryKey> key = entry_key(entry);
  if (!key.ok()) return key.error();
  found.entry = std::move(key.value());
  return Unit{};
}

// An input's path, opened by the kernel under its link rules, as the plan finds it:
// `found` absent when the kernel finds nothing there or will not open it (its job opens it
// the same way and says why). The last name itself is looked at first (an O_PATH
// descriptor of a link is the link's), which tells a link, at no extra cost for a file
// that is not one; a link is then followed. Fails where the entry of a file of several
// names cannot be looked at: which of them the path reached decides what replacing
// another does to it.
Result<PlannedInput> find_input(const std::string& path, std::optional<FoundFile>& found) {
  PlannedInput input;
  Fd opened(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.valid()) return input;
  Result<FileId> name = open_file_id(opened.get());
  if (!name.ok()) return name.error().context(path);
  if (name.value().type == S_IFLNK) {
    input.link = name.value();
    opened = Fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!opened.valid()) return input;
  }
  Result<FoundFile> file = found_file(opened.get());
  if (!file.ok()) return file.error().context(path);
  found = file.value();
  input.file = found->file;
  if (found->link_count > 1) {
    Result<std::optional<DirEntry>> located = locate_file(path, found->file);
    if (!located.ok()) return located.error().context(path);
    if (located.value()) {
      if (Status noted = note_entry(*found, *located.value()); !noted.ok()) {
        return noted.error().context(path);
      }
    }
  }
  return input;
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
    const Result<FileId> id = open_file_id(directory->get());
    struct statfs mount {};
    if (!id.ok() || ::fstatfs(directory->get(), &mount) != 0) {
      // Not shared with another way in, but held all the same: nothing is lost but a
      // descriptor.
      room_.keep(directory->get());
      return directory;
    }
    const Key key{id.value().device, id.value().inode, id.value().type, mount.f_flags};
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

// What the plan makes of a destination that is not the input's own entry (that one is
// signed in place): an output of its own, with the file found there to compare with the
// inputs and the other destinations (absent: nothing there yet).
struct Destination {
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
  PlannedOutput output{.path = destination,
                       .entry = {nullptr, error, "", destination},
                       .file = {},
                       .shared_file = {}};
  const std::optional<PathFileName> split = split_file_name(destination);
  if (!split) return output;  // "missing/..": no name to make
  output.entry.name = std::string(split->name);
  const int directory = open_parent(AT_FDCWD, split->parent);
  if (directory < 0) {
    const int missing = errno;
    if (missing != ENOENT && missing != ENOTDIR) return errno_error(missing).context(destination);
    output.entry.missing_errno = missing;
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
// mounts: absent), or must lead to a regular file, which the output replaces, or to
// nothing; never to a file the key is read from, which the output would destroy.
// Anything but "nothing there" that keeps us from looking is an error.
Result<std::optional<Destination>> plan_destination(const std::string& destination,
                                                    const std::optional<FoundFile>& input,
                                                    const std::vector<std::string>& key_files,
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
      return std::optional(Destination{.output = std::move(output.value()), .found = {}});
    }
    Result<FoundFile> looked = found_file(opened.get());
    if (!looked.ok()) return looked.error().context(destination);
    FoundFile& found = looked.value();
    const FileId file = found.file;
    Result<std::optional<DirEntry>> located = locate_file(destination, file);
    Status noted = Unit{};
    if (located.ok() && located.value()) noted = note_entry(found, *located.value());
    if (input && noted.ok() && same_file(found, *input)) return std::optional<Destination>();
    if (file.type == S_IFDIR) return Error{fmt::format("{} is a directory", destination)};
    if (file.type != S_IFREG) return Error{fmt::format("{} is not a regular file", destination)};
    for (const std::string& key_file : key_files) {
      Result<std::optional<FileId>> key = look_at(AT_FDCWD, key_file.c_str(), Links::Followed);
      if (!key.ok()) return key.error().context(key_file);
      if (key.value() == file) {
        return Error{fmt::format("{} holds the signing key material", destination)};
      }
    }
    if (!located.ok()) return located.error().context(destination);
    if (!noted.ok()) return noted.error().context(destination);
    if (!located.value()) {
      Result<std::optional<FileId>> now = look_at(AT_FDCWD, destination.c_str(), Links::Followed);
      if (!now.ok()) return now.error().context(destination);
      if (now.value() != file) {
        if (look < kLooks) continue;
        return Error{fmt::format("{} kept changing while it was looked at", destination)};
      }
      // Removed since it was opened, a memfd, a file of another mount namespace: nothing
      // a new file could be put in place of.
      return Error{fmt::format("{}: no path leads to the file it names", destination)};
    }
    DirEntry entry = std::move(*located.value());
    entry.directory = held.share(std::move(entry.directory));
    return std::optional(Destination{
        .output = {.path = destination, .entry = std::move(entry), .file = file, .shared_file = {}},
        .found = found});
  }
}

// The temporary names of a run's outputs, and the names the outputs themselves take,
// found by the directories they live in: each looked at once, however many names live
// in it, for which one it is and the longest name it takes, which decides the temporary
// names in it. A look that fails ends the plan: a clash it hides would be a lost output.
class TemporaryNames {
 public:
  // The output planned for `path` at `entry`, and its temporary file beside it.
  Status add_output(const DirEntry& entry, const std::string& path) {
    if (!entry.directory) return Unit{};  // its job fails: nothing is made there
    Result<Directory> directory = held_directory(entry.directory);
    if (!directory.ok()) return directory.error().context(entry.shown);
    add_output_at(directory.value(), entry.name, entry.shown, path);
    return Unit{};
  }

  // An input signed in place: its output is written at its own entry, and a realignment
  // makes a temporary file beside it. Looked at by the typed path's directory, without
  // opening anything, unless the path ends in a link, which is followed as its job would.
  // (Its own name counts as an output's: once realigned it is a new file, which no look
  // by identity tells from a leftover at another output's temporary name.)
  Status add_in_place(const std::string& path, const PlannedInput& input) {
    if (!input.file) return Unit{};  // its job cannot open it
    if (!input.link) {
      const std::optional<PathFileName> split = split_file_name(path);
      if (!split) return Unit{};
      Result<std::optional<Directory>> directory = typed_directory(split->parent);
      if (!directory.ok()) return directory.error().context(path);
      if (directory.value()) add_output_at(*directory.value(), split->name, path, path);
      return Unit{};
    }
    Result<std::optional<DirEntry>> located = locate_file(path, *input.file);
    if (!located.ok()) return located.error().context(path);
    if (!located.value()) return Unit{};  // its job fails: no name to write through
    const DirEntry& entry = *located.value();
    Result<Directory> directory = directory_of(entry.directory->get());
    if (!directory.ok()) return directory.error().context(path);
    add_output_at(directory.value(), entry.name, entry.shown, path);
    return Unit{};
  }

  // A temporary name that is another output's name, or two outputs' temporary names
  // alike. One name twice is one file twice, which the plan refuses as that.
  Status apart() const {
    std::map<EntryKey, const std::string*> earlier;
    for (const Temp& temp : temps_) {
      if (auto taken = outputs_.find(temp.key); taken != outputs_.end()) {
        return Error{fmt::format("two inputs would both be written to {}", *taken->second)};
      }
      auto [first, added] = earlier.emplace(temp.key, &temp.name);
      if (!added && *first->second != temp.name) {
        return Error{fmt::format("two inputs would both be written to {}", temp.shown)};
      }
    }
    return Unit{};
  }

 private:
  struct Directory {
    FileId id;
    size_t name_max;
  };
  struct Temp {
    EntryKey key;
    std::string name;   // of the file it is made for, in the same directory
    std::string shown;  // the temporary file's path as messages show it
  };

  static Result<Directory> directory_of(int fd) {
    Result<FileId> id = open_file_id(fd);
    if (!id.ok()) return id.error();
    return Directory{id.value(), longest_name(fd)};
  }

  Result<Directory> held_directory(const HeldDirectory& directory) {
    if (auto it = held_.find(directory.get()); it != held_.end()) return it->second;
    Result<Directory> found = directory_of(directory->get());
    if (found.ok()) held_.emplace(directory.get(), found.value());
    return found;
  }

  // As the job's own look opens it: "parent/."; absent where there is no such directory.
  Result<std::optional<Directory>> typed_directory(std::string_view parent) {
    if (auto it = typed_.find(parent); it != typed_.end()) return it->second;
    const std::string path = std::string(parent) + ".";
    Result<std::optional<FileId>> id = look_at(AT_FDCWD, path.c_str(), Links::Followed);
    if (!id.ok()) return id.error();
    std::optional<Directory> directory;
    if (id.value() && id.value()->type == S_IFDIR) {
      directory = Directory{*id.value(), longest_name(path)};
    }
    return typed_.emplace(std::string(parent), directory).first->second;
  }

  // The output written at `name` in `directory` (as messages show it: `shown`) for the
  // input or destination typed as `path`, and its temporary file beside it.
  void add_output_at(const Directory& directory, std::string_view name, const std::string& shown,
                     const std::string& path) {
    outputs_.emplace(EntryKey{directory.id, std::string(name)}, &path);
    const std::string temp_name = temp_output_path(std::string(name), directory.name_max);
    temps_.push_back(Temp{EntryKey{directory.id, temp_name}, std::string(name),
                          temp_output_path(shown, directory.name_max)});
  }

  std::map<const Fd*, Directory> held_;
  std::map<std::string, std::optional<Directory>, std::less<>> typed_;
  std::map<EntryKey, const std::string*> outputs_;
  std::vector<Temp> temps_;
};

// No APK's temporary file may take a name another APK's output is written to: its job
// would take that output, finished or not, for a leftover of a killed run and remove it,
// and both would report success. Nor may two APKs' temporary files take one name: a name
// too long for its own is shortened to a prefix and a hash, which another input may be
// named after, and one job would take the other's file ("… was replaced while it was
// written"). Only a realignment makes a temporary file for an input signed in place,
// beside it; those count too, looked at by the typed path's directory, without opening
// anything, unless the path ends in a link.
Status check_temporary_names(const std::vector<std::string>& inputs, const OutputPlan& plan) {
  TemporaryNames names;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::optional<PlannedOutput>& output = plan.outputs[i];
    Status added = output ? names.add_output(output->entry, output->path)
                          : names.add_in_place(inputs[i], plan.inputs[i]);
    if (!added.ok()) return added;
  }
  return names.apart();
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

// Two in-place jobs on one file (two names, a link, a hard link) would rewrite it at the
// same time: refused. A file signed in place that another job reads, or whose other name
// another job's output replaces, is shared between those jobs (SharedFile).
Status share_files_signed_in_place(const std::vector<std::string>& inputs, OutputPlan& plan) {
  std::map<std::pair<dev_t, ino_t>, size_t> in_place;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::optional<FileId>& id = plan.inputs[i].file;
    if (plan.outputs[i] || !id) continue;  // no file: the job reports why it cannot open it
    auto [first, added] = in_place.emplace(std::pair(id->device, id->inode), i);
    if (!added) {
      return Error{fmt::format("{} and {} are the same file", inputs[first->second], inputs[i])};
    }
  }
  // The turn of the file `id`, where a job signs it in place; null otherwise.
  auto turn_of = [&](const std::optional<FileId>& id) -> SharedFile* {
    if (!id) return nullptr;
    auto signed_in_place = in_place.find(std::pair(id->device, id->inode));
    if (signed_in_place == in_place.end()) return nullptr;
    SharedFile& shared = plan.inputs[signed_in_place->second].shared_file;
    if (!shared) shared = std::make_shared<FileTurns>();
    return &shared;
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::optional<PlannedOutput>& output = plan.outputs[i];
    if (!output) continue;
    if (SharedFile* read = turn_of(plan.inputs[i].file)) plan.inputs[i].shared_file = *read;
    if (SharedFile* replaced = turn_of(output->file)) output->shared_file = *replaced;
  }
  return Unit{};
}

// Plans one destination: `destination` for input `input`, with the one planned after it
// (null: none), whose look it makes room for.
using PlanOne =
    std::function<Status(const std::string& destination, const std::string* next, size_t input)>;

// --out-dir `dir`: created (with its parents) before the destinations in it are looked at
// (the inputs have been), so it stays when a later check fails; then each input's file
// name in it, planned in input order.
Status plan_in_directory(const std::string& dir, const std::vector<std::string>& inputs,
                         const PlanOne& plan_one) {
  if (Status made = create_dir_all(dir); !made.ok()) return made.error().context(dir);
  // All named first: each look makes room for the one after it.
  std::vector<std::optional<std::string>> file_names, paths;
  for (const std::string& input : inputs) {
    const std::optional<std::string>& name = file_names.emplace_back(path_file_name(input));
    paths.push_back(!name               ? std::nullopt
                    : dir.empty()       ? name
                    : dir.back() == '/' ? dir + *name
                                        : dir + "/" + *name);
  }
  std::set<std::string> names;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!paths[i]) return Error{fmt::format("{}: not a file name", inputs[i])};
    const std::string& destination = *paths[i];
    // Every destination shares `dir`, so equal names are equal destinations.
    if (!names.insert(*file_names[i]).second) {
      return Error{fmt::format("two inputs would both be written to {}", destination)};
    }
    const std::string* next = i + 1 < paths.size() && paths[i + 1] ? &*paths[i + 1] : nullptr;
    if (Status planned = plan_one(destination, next, i); !planned.ok()) return planned;
  }
  return Unit{};
}

}  // namespace

Result<OutputPlan> plan_outputs(const std::vector<std::string>& inputs,
                                const OutputRequest& request) {
  HeldDirectories held;
  if (Status room = held.prepare_inputs(); !room.ok()) return room.error();
  // The file each input leads to now, as the kernel follows its links: what its job signs.
  OutputPlan plan;
  std::vector<std::optional<FoundFile>> input_files(inputs.size());
  plan.inputs.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    Result<PlannedInput> input = find_input(inputs[i], input_files[i]);
    if (!input.ok()) return input.error();
    plan.inputs.push_back(std::move(input.value()));
  }
  std::vector<Destination> destinations;
  const PlanOne plan_one = [&](const std::string& destination, const std::string* next,
                               size_t input) -> Status {
    if (Status room = held.prepare_look(destination, next); !room.ok()) return room;
    Result<std::optional<Destination>> looked =
        plan_destination(destination, input_files[input], request.key_files, held);
    if (!looked.ok()) return looked.error();
    if (!looked.value()) {
      plan.outputs.emplace_back();  // the input's own entry: signed in place
    } else {
      plan.outputs.emplace_back(looked.value()->output);
      destinations.push_back(std::move(*looked.value()));
    }
    return Unit{};
  };
  if (request.out) {
    CHECK(inputs.size() == 1);
    if (Status planned = plan_one(*request.out, nullptr, 0); !planned.ok()) return planned.error();
  } else if (!request.out_dir) {
    plan.outputs.resize(inputs.size());
  } else if (Status planned = plan_in_directory(*request.out_dir, inputs, plan_one);
             !planned.ok()) {
    return planned.error();
  }
  plan.unheld_directories = held.unheld();
  if (Status apart = check_destinations_apart(inputs, input_files, destinations); !apart.ok()) {
    return apart.error();
  }
  held.make_room(2);  // to find an input signed in place through a link: two directories
  if (Status names = check_temporary_names(inputs, plan); !names.ok()) return names.error();
  if (Status shared = share_files_signed_in_place(inputs, plan); !shared.ok()) {
    return shared.error();
  }
  return plan;
}

}  // namespace brelvantix
