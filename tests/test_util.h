// Helpers shared by the test files: hex input, temporary directories, files,
// child processes, and a small ZIP writer that places entries where a test wants them.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "io.h"

namespace test {

// Which file stands at `path` now (absent: nothing, or a look that failed): the name
// itself, or the file its link leads to.
inline std::optional<brelvantix::FileId> file_at(
    const std::string& path, brelvantix::Links links = brelvantix::Links::Kept) {
  brelvantix::Result<std::optional<brelvantix::FileId>> looked =
      brelvantix::look_at(AT_FDCWD, path.c_str(), links);
  return looked.ok() ? looked.value() : std::nullopt;
}

// Whether this test binary (and the tool beside it) runs under a sanitizer: their runtimes
// take signals, allocations and address-space limits their own way. GCC names them with
// __SANITIZE_*__, clang through __has_feature.
#if defined(__has_feature)
#define BRELVANTIX_TEST_HAS_FEATURE(name) __has_feature(name)
#else
#define BRELVANTIX_TEST_HAS_FEATURE(name) 0
#endif
#if defined(__SANITIZE_THREAD__) || BRELVANTIX_TEST_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
#if defined(__SANITIZE_ADDRESS__) || BRELVANTIX_TEST_HAS_FEATURE(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = kThreadSanitized;
#endif

using Bytes = std::vector<uint8_t>;

inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int high = -1;
  for (char c : hex) {
    int v = nibble(c);
    if (v < 0) continue;  // blanks and separators are allowed
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string to_hex(std::span<const uint8_t> bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Little-endian fields, as ZIP records and the signing block store them; `width` is a
// byte count of at most 8. Every test writes and reads them through these, never through
// the code under test.
inline void put_le(Bytes& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Overwrites the field at `at`, which must lie inside `bytes`.
inline void set_le(std::span<uint8_t> bytes, size_t at, uint64_t value, size_t width) {
  if (at > bytes.size() || width > bytes.size() - at) std::abort();
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint64_t get_le(std::span<const uint8_t> bytes, size_t at, size_t width) {
  if (at > bytes.size() || width > bytes.size() - at) std::abort();
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | bytes[at + i];
  return value;
}

inline std::string source_dir() {
  const char* env = std::getenv("BRELVANTIX_SOURCE_DIR");
  if (env != nullptr && *env != '\0') return env;
#ifdef BRELVANTIX_SOURCE_DIR
  return BRELVANTIX_SOURCE_DIR;
#else
  return ".";
#endif
}

inline std::string data_path(const std::string& relative) {
  return source_dir() + "/tests/data/" + relative;
}

// The tool under test: the one built beside the tests, or another build named by
// BRELVANTIX_TEST_BINARY (to see a new test fail on an older binary).
inline std::string binary_path() {
  if (const char* other = std::getenv("BRELVANTIX_TEST_BINARY")) return other;
#ifdef BRELVANTIX_BINARY
  return BRELVANTIX_BINARY;
#else
  return "brelvantix";
#endif
}

// A fresh directory under /tmp, removed with everything in it at scope exit.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "brelvantix-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

inline void write_file(const std::string& path, std::string_view text) {
  write_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Waits until the coarse clock that file systems stamp files with has passed the change
// time of `path`: a change made after that gets another change time, whatever the file
// system's granularity.
inline void wait_for_the_clock_to_pass(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) std::abort();
  for (;;) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec ||
        (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) {
      return;
    }
    ::usleep(200);
  }
}

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::string& path) {
  Bytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a shell command line with stdout and stderr captured (through files, so
// large outputs cannot block) and optional text on standard input.
inline ProcessResult run_command(const std::string& command, const std::string& stdin_text = "") {
  TempDir dir;
  std::string in_path = dir.file("stdin"), out_path = dir.file("stdout"),
              err_path = dir.file("stderr");
  write_file(in_path, stdin_text);
  std::string full =
      "(" + command + ") <'" + in_path + "' >'" + out_path + "' 2>'" + err_path + "'";
  int raw = std::system(full.c_str());
  ProcessResult r;
  if (raw != -1 && WIFEXITED(raw))
    r.status = WEXITSTATUS(raw);
  else if (raw != -1 && WIFSIGNALED(raw))
    r.status = 128 + WTERMSIG(raw);
  r.out = read_text(out_path);
  r.err = read_text(err_path);
  return r;
}

// Single-quotes a word for the shell.
inline std::string shell_quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

inline bool have_command(const std::string& name) {
  return run_command("command -v " + name).status == 0;
}

// Builds ZIP archives byte by byte. Entries are placed at the current end unless
// a test pads first; names, extra fields, methods and flags are the test's choice.
class ZipBuilder {
 public:
  struct Entry {
    std::string name;
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t local_offset = 0;
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint32_t crc = 0;
    Bytes central_extra;
  };

  // Appends raw bytes to the entries section (padding, garbage, a signing block).
  void append_raw(std::span<const uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  void pad_to(size_t offset) {
    if (out_.size() < offset) out_.resize(offset, 0);
  }
  size_t size() const { return out_.size(); }

  // Pads so that the data of the next entry with this name and extra length lands on
  // a multiple of `alignment` plus `misalign`.
  void place_data_at(size_t name_len, size_t extra_len, size_t alignment, size_t misalign = 0) {
    size_t data = out_.size() + 30 + name_len + extra_len;
    size_t want = (data + alignment - 1) / alignment * alignment + misalign;
    pad_to(out_.size() + (want - data));
  }

  // Adds a local header, the data (stored as given: method only labels it), and,
  // with flag bit 3, a data descriptor (with its signature when descriptor_signature).
  size_t add(const std::string& name, std::span<const uint8_t> data, uint16_t method = 0,
             Bytes extra = {}, uint16_t flags = 0, bool descriptor_signature = true) {
    Entry e;
    e.name = name;
    e.method = method;
    e.flags = flags;
    e.local_offset = static_cast<uint32_t>(out_.size());
    e.compressed_size = static_cast<uint32_t>(data.size());
    e.uncompressed_size = static_cast<uint32_t>(data.size());
    e.crc = crc32(data);
    put_le(out_, 0x04034b50, 4);
    put_le(out_, 20, 2);
    put_le(out_, flags, 2);
    put_le(out_, method, 2);
    put_le(out_, 0, 2);
    put_le(out_, 0x21, 2);
    put_le(out_, flags & 8 ? 0 : e.crc, 4);
    put_le(out_, flags & 8 ? 0 : e.compressed_size, 4);
    put_le(out_, flags & 8 ? 0 : e.uncompressed_size, 4);
    put_le(out_, name.size(), 2);
    put_le(out_, extra.size(), 2);
    out_.insert(out_.end(), name.begin(), name.end());
    out_.insert(out_.end(), extra.begin(), extra.end());
    size_t data_offset = out_.size();
    out_.insert(out_.end(), data.begin(), data.end());
    if (flags & 8) {
      if (descriptor_signature) put_le(out_, 0x08074b50, 4);
      put_le(out_, e.crc, 4);
      put_le(out_, e.compressed_size, 4);
      put_le(out_, e.uncompressed_size, 4);
    }
    entries_.push_back(std::move(e));
    return data_offset;
  }

  // Adds a central-directory record that has no local entry (or points anywhere).
  void add_central_only(Entry e) { entries_.push_back(std::move(e)); }
  std::vector<Entry>& entries() { return entries_; }

  Bytes central_directory() const {
    Bytes cd;
    for (const Entry& e : entries_) {
      put_le(cd, 0x02014b50, 4);
      put_le(cd, 20, 2);
      put_le(cd, 20, 2);
      put_le(cd, e.flags, 2);
      put_le(cd, e.method, 2);
      put_le(cd, 0, 2);
      put_le(cd, 0x21, 2);
      put_le(cd, e.crc, 4);
      put_le(cd, e.compressed_size, 4);
      put_le(cd, e.uncompressed_size, 4);
      put_le(cd, e.name.size(), 2);
      put_le(cd, e.central_extra.size(), 2);
      put_le(cd, 0, 2);
      put_le(cd, 0, 2);
      put_le(cd, 0, 2);
      put_le(cd, 0, 4);
      put_le(cd, e.local_offset, 4);
      cd.insert(cd.end(), e.name.begin(), e.name.end());
      cd.insert(cd.end(), e.central_extra.begin(), e.central_extra.end());
    }
    return cd;
  }

  // An EOCD record with every field given, `comment_len` included (the comment itself
  // is not added): for records the tool must refuse.
  static Bytes eocd_record(uint16_t disk, uint16_t cd_disk, uint16_t entries_here,
                           uint16_t entries_total, uint32_t cd_size, uint32_t cd_offset,
                           uint16_t comment_len) {
    Bytes r;
    put_le(r, 0x06054b50, 4);
    put_le(r, disk, 2);
    put_le(r, cd_disk, 2);
    put_le(r, entries_here, 2);
    put_le(r, entries_total, 2);
    put_le(r, cd_size, 4);
    put_le(r, cd_offset, 4);
    put_le(r, comment_len, 2);
    return r;
  }

  // An EOCD record on disk 0 with both entry counts `count`, then its comment.
  static Bytes eocd(size_t count, size_t cd_size, size_t cd_offset, std::string_view comment = "") {
    Bytes r = eocd_record(0, 0, static_cast<uint16_t>(count), static_cast<uint16_t>(count),
                          static_cast<uint32_t>(cd_size), static_cast<uint32_t>(cd_offset),
                          static_cast<uint16_t>(comment.size()));
    r.insert(r.end(), comment.begin(), comment.end());
    return r;
  }

  // The entries section so far, then the central directory and the EOCD.
  Bytes finish(std::string_view comment = "") const {
    Bytes all = out_;
    Bytes cd = central_directory();
    size_t cd_offset = all.size();
    all.insert(all.end(), cd.begin(), cd.end());
    Bytes end = eocd(entries_.size(), cd.size(), cd_offset, comment);
    all.insert(all.end(), end.begin(), end.end());
    return all;
  }

  const Bytes& entries_section() const { return out_; }

  static uint32_t crc32(std::span<const uint8_t> data) {
    uint32_t c = 0xffffffffu;
    for (uint8_t b : data) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
  }

 private:
  Bytes out_;
  std::vector<Entry> entries_;
};

}  // namespace test
