#include "output_plan.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
  bool operator<(const EntryKey& other) const {
    return std::tie(directory.device, directory.inode, name) <
           std::tie(other.directory.device, other.directory.inode, other.name);
  }
};

std::optional<EntryKey> entry_key(const DirEntry& entry) {
  const std::optional<FileId> directory = open_file_id(entry.directory->get());
  if (!directory) return std::nullopt;
  return EntryKey{*directory, entry.name};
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

// The file the kernel opened (`opened`, O_PATH), as the plan compares files; absent when
// it cannot be looked at.
std::optional<FoundFile> found_file(int opened) {
  struct stat st {};
  if (::fstat(opened, &st) != 0) return std::nullopt;
  return FoundFile{FileId{st.st_dev, st.st_ino, st.st_mode & S_IFMT}, st.st_nlink, std::nullopt};
}

// Where it matters (a file of several names), which of them the path reached: `entry`.
void note_entry(FoundFile& found, const DirEntry& entry) {
  if (found.link_count > 1) found.entry = entry_key(entry);
}

// An input's path, opened by the kernel under its link rules, as the plan finds it:
// `found` absent when the kernel finds nothing there or will not look. The last name
// itself is looked at first (an O_PATH descriptor of a link is the link's), which tells a
// link, at no extra cost for a file that is not one; a link is then followed.
PlannedInput find_input(const std::string& path, std::optional<FoundFile>& found) {
  PlannedInput input;
  Fd opened(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  const std::optional<FileId> name = opened.valid() ? open_file_id(opened.get()) : std::nullopt;
  if (!name) return input;
  if (name->type == S_IFLNK) {
    input.link = name;
    opened = Fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!opened.valid()) return input;
  }
  found = found_file(opened.get());
  if (!found) return input;
  input.file = found->file;
  if (found->link_count > 1) {
    Result<std::optional<DirEntry>> located = locate_file(path, found->file);
    if (located.ok() && located.value()) note_entry(*found, *located.value());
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
  PlannedOutput output{.path = destination, .entry = {nullptr, error, "", destination}, .file = {}};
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
    std::optional<FoundFile> found = found_file(opened.get());
    if (!found) return errno_error().context(destination);
    const FileId file = found->file;
    Result<std::optional<DirEntry>> located = locate_file(destination, file);
    if (located.ok() && located.value()) note_entry(*found, *located.value());
    if (input && same_file(*found, *input)) return std::optional<Destination>();
    if (file.type == S_IFDIR) return Error{fmt::format("{} is a directory", destination)};
    if (file.type != S_IFREG) return Error{fmt::format("{} is not a regular file", destination)};
    for (const std::string& key_file : key_files) {
      if (file_id(key_file) == file) {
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
    return std::optional(Destination{
        .output = {.path = destination, .entry = std::move(entry), .file = file}, .found = found});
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
  // A directory as names in it are compared: which one it is, and the longest name it
  // takes, which decides the temporary names in it.
  struct Directory {
    FileId id;
    size_t name_max;
  };
  auto directory_of = [](int fd) -> std::optional<Directory> {
    const std::optional<FileId> id = open_file_id(fd);
    if (!id) return std::nullopt;
    const long name_max = ::fpathconf(fd, _PC_NAME_MAX);
    return Directory{*id, name_max > 0 ? static_cast<size_t>(name_max) : 255};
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
      directory = Directory{FileId{st.st_dev, st.st_ino, S_IFDIR},
                            name_max > 0 ? static_cast<size_t>(name_max) : 255};
    }
    return typed.emplace(std::string(parent), directory).first->second;
  };

  struct Temp {
    EntryKey key;
    std::string name;   // of the file it is made for, in the same directory
    std::string shown;  // the temporary file's path as messages show it
  };
  std::map<EntryKey, const std::string*> outputs;
  std::vector<Temp> temps;
  auto add_temp = [&](const Directory& directory, std::string_view name, const std::string& shown) {
    const std::string temp_name = temp_output_path(std::string(name), directory.name_max);
    temps.push_back(Temp{EntryKey{directory.id, temp_name}, std::string(name),
                         temp_output_path(shown, directory.name_max)});
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (plan.outputs[i]) {
      const DirEntry& entry = plan.outputs[i]->entry;
      if (!entry.directory) continue;
      const std::optional<Directory> directory = held_directory(entry.directory);
      if (!directory) continue;
      outputs.emplace(EntryKey{directory->id, entry.name}, &plan.outputs[i]->path);
      add_temp(*directory, entry.name, entry.shown);
      continue;
    }
    const PlannedInput& input = plan.inputs[i];
    if (!input.file) continue;  // its job cannot open it
    if (!input.link) {
      const std::optional<PathFileName> split = split_file_name(inputs[i]);
      if (!split) continue;
      const std::optional<Directory> directory = typed_directory(split->parent);
      if (directory) add_temp(*directory, split->name, inputs[i]);
      continue;
    }
    Result<std::optional<DirEntry>> located = locate_file(inputs[i], *input.file);
    if (!located.ok() || !located.value()) continue;
    const DirEntry& entry = *located.value();
    if (const std::optional<Directory> directory = directory_of(entry.directory->get())) {
      add_temp(*directory, entry.name, entry.shown);
    }
  }
  // One name twice is one file twice, which the plan refuses as that.
  std::map<EntryKey, const std::string*> earlier;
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

Result<OutputPlan> plan_outputs(const std::vector<std::string>& inputs,
                                const OutputRequest& request) {
  HeldDirectories held;
  if (Status room = held.prepare_inputs(); !room.ok()) return room.error();
  // The file each input leads to now, as the kernel follows its links: what its job signs.
  OutputPlan plan;
  std::vector<std::optional<FoundFile>> input_files(inputs.size());
  plan.inputs.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    plan.inputs.push_back(find_input(inputs[i], input_files[i]));
  }
  std::vector<Destination> destinations;
  auto plan_one = [&](const std::string& destination, const std::string* next,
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
  } else {
    const std::string& dir = *request.out_dir;
    // Created before the destinations in it are looked at (the inputs have been), so it
    // stays when a later check fails.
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
      if (Status planned = plan_one(destination, next, i); !planned.ok()) return planned.error();
    }
  }
  plan.unheld_directories = held.unheld();
  if (Status apart = check_destinations_apart(inputs, input_files, destinations); !apart.ok()) {
    return apart.error();
  }
  held.make_room(2);  // to find an input signed in place through a link: two directories
  if (Status names = check_temporary_names(inputs, plan); !names.ok()) return names.error();
  // Two in-place jobs on one file (two names, a link, a hard link) would rewrite it at
  // the same time.
  std::map<std::pair<dev_t, ino_t>, size_t> in_place;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::optional<FileId>& id = plan.inputs[i].file;
    if (plan.outputs[i] || !id) continue;  // no file: the job reports why it cannot open it
    auto [first, added] = in_place.emplace(std::pair(id->device, id->inode), i);
    if (!added) {
      return Error{fmt::format("{} and {} are the same file", inputs[first->second], inputs[i])};
    }
  }
  return plan;
}

}  // namespace brelvantix
