#include "mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "io.h"

namespace brelvantix {
namespace {

// Another process may truncate an input while we read its mapping; touching a page past
// the new end raises SIGBUS, which would kill the process and leave its temporary output
// behind. The handler below swaps a zero page in for the lost one and marks the mapping
// damaged, so the job can notice and refuse to commit. Faults anywhere else keep their
// old action.
//
// The live mappings sit in a fixed table the handler reads without locks: each slot is a
// small seqlock (odd `seq` while its range changes), claimed by one owner at a time.
// Sequentially consistent throughout: it changes once per input, so order costs nothing.
struct LiveMapping {
  std::atomic<bool> claimed{false};
  std::atomic<uint32_t> seq{0};
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};  // 0: no mapping
  std::atomic<bool> damaged{false};
};

constexpr int kLiveMappings = 256;
LiveMapping g_live[kLiveMappings];
struct sigaction g_previous_sigbus {};
uintptr_t g_page_size = 4096;  // system_page_size(), set before the handler can run

// Kernels with 16 KiB and 64 KiB pages exist; nothing here may assume 4 KiB.
uintptr_t system_page_size() {
  static const uintptr_t size = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<uintptr_t>(page) : uintptr_t{4096};
  }();
  return size;
}

void on_sigbus(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (LiveMapping& slot : g_live) {
    const uint32_t before = slot.seq.load();
    // Changing: a mapping being registered or dropped, which nobody reads.
    if ((before & 1) != 0) continue;
    const uintptr_t begin = slot.begin.load();
    const uintptr_t end = slot.end.load();
    if (slot.seq.load() != before) continue;
    if (address < begin || address >= end) continue;
    void* page = reinterpret_cast<void*>(address & ~(g_page_size - 1));
    void* zeros =
        ::mmap(page, g_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros == MAP_FAILED) break;
    slot.damaged.store(true, std::memory_order_release);
    errno = saved_errno;
    return;
  }
  // Not ours: put the old action back. A real fault repeats when the instruction runs
  // again; a signal someone sent is sent again.
  static_cast<void>(context);
  ::sigaction(SIGBUS, &g_previous_sigbus, nullptr);
  if (info->si_code <= 0) ::raise(signal);
  errno = saved_errno;
}

bool install_sigbus_handler() {
  g_page_size = system_page_size();
  struct sigaction action {};
  action.sa_sigaction = on_sigbus;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  return ::sigaction(SIGBUS, &action, &g_previous_sigbus) == 0;
}

// -1 when the table is full: the caller then reads the file into memory instead.
int register_mapping(const void* mapping, size_t length) {
  for (int i = 0; i < kLiveMappings; ++i) {
    LiveMapping& slot = g_live[i];
    bool expected = false;
    if (!slot.claimed.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      continue;
    }
    const uintptr_t begin = reinterpret_cast<uintptr_t>(mapping);
    slot.seq.fetch_add(1);
    slot.begin.store(begin);
    slot.end.store(begin + ((length + g_page_size - 1) & ~(g_page_size - 1)));
    slot.damaged.store(false);
    slot.seq.fetch_add(1);
    return i;
  }
  return -1;
}

void unregister_mapping(int index) {
  LiveMapping& slot = g_live[index];
  slot.seq.fetch_add(1);
  slot.begin.store(0);
  slot.end.store(0);
  slot.seq.fetch_add(1);
  slot.claimed.store(false, std::memory_order_release);
}

}  // namespace

MappedInput::MappedInput(MappedInput&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_len_(std::exchange(other.mapping_len_, 0)),
      slot_(std::exchange(other.slot_, -1)),
      heap_(std::move(other.heap_)),
      bytes_(std::exchange(other.bytes_, ByteView{})),
      stamp_(other.stamp_) {}

MappedInput& MappedInput::operator=(MappedInput&& other) noexcept {
  std::swap(mapping_, other.mapping_);
  std::swap(mapping_len_, other.mapping_len_);
  std::swap(slot_, other.slot_);
  std::swap(heap_, other.heap_);
  std::swap(bytes_, other.bytes_);
  std::swap(stamp_, other.stamp_);
  return *this;
}

MappedInput::~MappedInput() {
  if (slot_ >= 0) unregister_mapping(slot_);
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_len_);
}

bool MappedInput::damaged() const {
  return slot_ >= 0 && g_live[slot_].damaged.load(std::memory_order_acquire);
}

bool input_unchanged(const MappedInput& input, int fd, bool change_time) {
  if (input.damaged()) return false;
  Result<FileStamp> now = file_stamp(fd);
  if (!now.ok()) return false;
  FileStamp then = input.stamp();
  if (!change_time) {
    then.ctime_sec = now.value().ctime_sec;
    then.ctime_nsec = now.value().ctime_nsec;
  }
  return now.value() == then;
}

Result<MappedInput> read_input_to_heap(int fd, const FileStamp& stamp) {
  MappedInput input;
  input.heap_.resize(stamp.size);
  Status read = pread_exact(fd, input.heap_, 0);
  if (!read.ok()) return read.error();
  input.bytes_ = ByteView(input.heap_.data(), input.heap_.size());
  input.stamp_ = stamp;
  return input;
}

void unblock_mapping_faults() {
  sigset_t faults;
  sigemptyset(&faults);
  sigaddset(&faults, SIGBUS);
  ::pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
}

Result<MappedInput> open_mapped_input(int fd) {
  Result<FileStamp> stamp = file_stamp(fd);
  if (!stamp.ok()) return stamp.error();
  const uint64_t length = stamp.value().size;
  if (length == 0) {
    // mmap rejects a length of 0, and an empty file has nothing to map anyway.
    MappedInput empty;
    empty.stamp_ = stamp.value();
    return empty;
  }
  // Without the handler a truncation would kill us, so no handler, no mapping.
  static const bool handler_installed = install_sigbus_handler();
  if (!handler_installed) return read_input_to_heap(fd, stamp.value());
  void* mapping = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) return read_input_to_heap(fd, stamp.value());
  int slot = register_mapping(mapping, length);
  if (slot < 0) {
    ::munmap(mapping, length);
    return read_input_to_heap(fd, stamp.value());
  }
  MappedInput input;
  input.mapping_ = mapping;
  input.slot_ = slot;
  input.mapping_len_ = length;
  input.bytes_ = ByteView(static_cast<const uint8_t*>(mapping), length);
  input.stamp_ = stamp.value();
  return input;
}

void release_chunk_pages(const MappedInput& input, ByteView range) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(input.bytes().data());
  const uintptr_t end = begin + input.bytes().size();
  const uintptr_t first = reinterpret_cast<uintptr_t>(range.data());
  if (first < begin || first > end || range.size() > end - first) {
    fatal_error("release: slice is not part of the mapping");
  }
  if (!input.is_mapped()) return;
  // Only pages wholly inside the range: the partial pages at its ends belong as much to
  // the neighbouring chunks, which another thread may still be reading.
  const PageSpan pages = whole_pages_within(first, range.size(), system_page_size());
  if (pages.end > pages.begin) {
    ::madvise(reinterpret_cast<void*>(pages.begin), pages.end - pages.begin, MADV_DONTNEED);
  }
}

PageSpan whole_pages_within(uintptr_t first, size_t len, uintptr_t page_size) {
  CHECK(page_size != 0 && (page_size & (page_size - 1)) == 0);
  const uintptr_t begin = (first + page_size - 1) & ~(page_size - 1);
  const uintptr_t end = (first + len) & ~(page_size - 1);
  if (end <= begin) return PageSpan{};
  return PageSpan{begin, end};
}

}  // namespace brelvantix
