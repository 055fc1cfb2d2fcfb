#include "align.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "byte_reader.h"

namespace brelvantix {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t elapsed_ns(Clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count());
}

ByteView name_bytes(ByteView central_directory, const CentralDirectoryEntry& entry) {
  CHECK(entry.name_start <= entry.name_end && entry.name_end <= central_directory.size());
  return central_directory.subspan(entry.name_start, entry.name_end - entry.name_start);
}

bool is_directory_name(ByteView name) { return !name.empty() && name.back() == '/'; }

}  // namespace

// ---- The rule and the checks ----

std::optional<uint32_t> required_alignment(uint16_t method, ByteView name, uint32_t lib_page_size) {
  if (method != 0 || is_directory_name(name)) return std::nullopt;
  static constexpr uint8_t kSo[] = {'.', 's', 'o'};
  if (lib_page_size > 4 && name.size() >= 3 && std::equal(name.end() - 3, name.end(), kSo)) {
    return lib_page_size;
  }
  return 4;
}

std::string entry_name_text(ByteView central_directory, const CentralDirectoryEntry& entry) {
  return lossy_utf8(name_bytes(central_directory, entry));
}

Result<std::vector<size_t>> order_entries_by_offset(std::span<const CentralDirectoryEntry> entries,
                                                    size_t count, uint64_t entries_end) {
  CHECK(count <= entries.size());
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return entries[a].local_header_offset < entries[b].local_header_offset;
  });
  for (size_t p = 0; p < order.size(); ++p) {
    const uint64_t off = entries[order[p]].local_header_offset;
    if (off + kLocalHeaderSize > entries_end) {
      return Error{fmt::format("local file header at {} lies outside the entries section", off)};
    }
    if (p > 0 && off == entries[order[p - 1]].local_header_offset) {
      return Error{fmt::format("two Central Directory entries share local header offset {}", off)};
    }
  }
  return order;
}

Result<bool> quick_alignment_check(std::span<const CentralDirectoryEntry> entries,
                                   ByteView central_directory, ByteView input, uint64_t entries_end,
                                   uint32_t lib_page_size) {
  size_t checked = 0;
  for (const CentralDirectoryEntry& entry : entries) {
    auto alignment =
        required_alignment(entry.method, name_bytes(central_directory, entry), lib_page_size);
    if (!alignment) continue;
    const uint64_t off = entry.local_header_offset;
    if (off + kLocalHeaderSize > entries_end) {
      return Error{fmt::format("local file header at {} lies outside the entries section", off)};
    }
    auto lengths = read_local_header(input, off);
    if (!lengths.ok()) return lengths.error();
    const uint64_t data =
        off + kLocalHeaderSize + (lengths.value() & 0xffff) + (lengths.value() >> 16);
    if (data % *alignment != 0) return true;
    if (++checked == kAlignmentQuickCount) return false;
  }
  return false;
}

HeaderScan::HeaderScan(HeaderScan&& other) noexcept
    : lfh_offsets(std::move(other.lfh_offsets)),
      lfh_entries(std::move(other.lfh_entries)),
      seen(std::move(other.seen)),
      straddling(std::move(other.straddling)),
      scan_error(std::move(other.scan_error)) {}

HeaderScan& HeaderScan::operator=(HeaderScan&& other) noexcept {
  lfh_offsets = std::move(other.lfh_offsets);
  lfh_entries = std::move(other.lfh_entries);
  seen = std::move(other.seen);
  straddling = std::move(other.straddling);
  scan_error = std::move(other.scan_error);
  return *this;
}

HeaderScan make_header_scan(std::span<const CentralDirectoryEntry> entries,
                            std::vector<size_t> order) {
  HeaderScan scan;
  std::vector<uint64_t> offsets;
  offsets.reserve(order.size());
  for (size_t index : order) offsets.push_back(entries[index].local_header_offset);
  scan.lfh_offsets = std::move(offsets);
  scan.lfh_entries = std::move(order);
  scan.seen.reserve(entries.size());
  return scan;
}

void scan_chunk_headers(HeaderScan& scan, uint64_t offset, ByteView chunk) {
  if (!scan.lfh_offsets || scan.lfh_offsets->empty()) return;
  const std::vector<uint64_t>& offsets = *scan.lfh_offsets;
  const size_t lo = std::lower_bound(offsets.begin(), offsets.end(), offset) - offsets.begin();
  const size_t hi = std::lower_bound(offsets.begin() + lo, offsets.end(), offset + chunk.size()) -
                    offsets.begin();
  if (lo == hi) return;
  std::vector<SeenHeader> seen;
  seen.reserve(hi - lo);
  std::vector<size_t> straddling;
  for (size_t p = lo; p < hi; ++p) {
    ByteReader in_chunk(chunk);
    in_chunk.skip(offsets[p] - offset);
    ByteReader header = in_chunk.sub(kLocalHeaderSize);
    if (!header.ok()) {
      straddling.push_back(scan.lfh_entries[p]);
      continue;
    }
    if (header.u32le() != kLocalHeaderSignature) {
      std::lock_guard<std::mutex> lock(scan.scan_error_mutex);
      scan.scan_error = fmt::format("no local file header at offset {}", offsets[p]);
      return;
    }
    header.skip(22);  // version to uncompressed size
    const uint16_t name_len = header.u16le();
    const uint16_t extra_len = header.u16le();
    seen.push_back({scan.lfh_entries[p], name_len, extra_len});
  }
  {
    std::lock_guard<std::mutex> lock(scan.seen_mutex);
    scan.seen.insert(scan.seen.end(), seen.begin(), seen.end());
  }
  if (!straddling.empty()) {
    std::lock_guard<std::mutex> lock(scan.straddling_mutex);
    scan.straddling.insert(scan.straddling.end(), straddling.begin(), straddling.end());
  }
}

Result<std::vector<MisalignedEntry>> full_alignment_check(
    HeaderScan& scan, std::span<const CentralDirectoryEntry> entries, ByteView central_directory,
    ByteView input, uint64_t entries_end, uint32_t lib_page_size) {
  {
    std::lock_guard<std::mutex> lock(scan.scan_error_mutex);
    if (scan.scan_error) return Error{*scan.scan_error};
  }
  struct Slot {
    bool seen = false;
    uint16_t name_len = 0;
    uint16_t extra_len = 0;
  };
  std::vector<Slot> slots(entries.size());
  {
    std::lock_guard<std::mutex> lock(scan.seen_mutex);
    for (const SeenHeader& header : scan.seen) {
      CHECK(header.entry < slots.size());
      slots[header.entry] = {true, header.name_len, header.extra_len};
    }
  }
  {
    std::lock_guard<std::mutex> lock(scan.straddling_mutex);
    for (size_t index : scan.straddling) {
      CHECK(index < slots.size());
      auto lengths = read_local_header(input, entries[index].local_header_offset);
      if (!lengths.ok()) return lengths.error();
      slots[index] = {true, static_cast<uint16_t>(lengths.value() & 0xffff),
                      static_cast<uint16_t>(lengths.value() >> 16)};
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!slots[i].seen) {
      return Error{fmt::format("local file header at {} was not seen by the digest pass",
                               entries[i].local_header_offset)};
    }
  }
  auto order = order_entries_by_offset(entries, entries.size(), entries_end);
  if (!order.ok()) return order.error();
  const std::vector<size_t>& sorted = order.value();
  std::vector<MisalignedEntry> misaligned;
  for (size_t p = 0; p < sorted.size(); ++p) {
    const CentralDirectoryEntry& entry = entries[sorted[p]];
    const Slot& slot = slots[sorted[p]];
    const uint64_t data =
        entry.local_header_offset + kLocalHeaderSize + slot.name_len + slot.extra_len;
    const uint64_t next =
        p + 1 < sorted.size() ? entries[sorted[p + 1]].local_header_offset : entries_end;
    if (data > next) {
      return Error{fmt::format("local file header of {} overruns the next entry",
                               entry_name_text(central_directory, entry))};
    }
    const ByteView name = name_bytes(central_directory, entry);
    auto alignment = required_alignment(entry.method, name, lib_page_size);
    if (alignment && data % *alignment != 0) {
      misaligned.push_back({lossy_utf8(name), data, *alignment});
    }
  }
  return misaligned;
}

Result<size_t> fetch_local_header(LocalHeaderWindow& window, uint64_t offset, uint64_t length) {
  if (window.start <= offset && length <= window.len &&
      offset - window.start <= window.len - length) {
    return static_cast<size_t>(offset - window.start);
  }
  const uint64_t available = offset <= window.limit ? window.limit - offset : 0;
  if (available < length) {
    return Error{fmt::format("local file header at {} overruns the entries section", offset)};
  }
  // Filled aside and swapped in whole: a read that fails part way (a file that got shorter)
  // must not leave the window claiming bytes it does not hold, nor spoil the ones it does.
  const uint64_t len = std::min(available, kWindowSize);
  Status read = pread_exact(window.input, std::span(window.spare.data(), len), offset);
  if (!read.ok()) return read.error().context("read local headers");
  std::swap(window.buffer, window.spare);
  window.start = offset;
  window.len = len;
  return size_t{0};
}

// ---- The plan ----

Bytes build_aligned_extra(ByteView old_extra, uint32_t alignment, uint64_t out, uint16_t name_len) {
  uint64_t a = alignment;
  CHECK(a >= 2);
  // A record whose data runs past the end ends both walks: it and what follows are dropped.
  ByteReader scan(old_extra);
  while (scan.remaining() >= 4) {
    const uint16_t id = scan.u16le();
    ByteReader body = scan.sub(scan.u16le());
    if (!scan.ok()) break;
    if (id == kAlignmentExtraId && body.remaining() >= 2) {
      // An old request for more is kept only when the data stays on the rule's boundary
      // too: 7 for a stored entry, or 24576 for a library on 16 KiB pages, would move it
      // off, and an archive we call aligned must pass every alignment check.
      const uint64_t requested = body.u16le();
      if (requested > a && requested % a == 0) a = requested;
      break;
    }
  }
  Bytes extra;
  extra.reserve(old_extra.size() + 6 + a);
  ByteReader records(old_extra);
  while (records.remaining() >= 4) {
    ByteReader at_record = records;  // the whole record, header included, is what gets copied
    const uint16_t id = records.u16le();
    const uint16_t size = records.u16le();
    records.skip(size);
    if (!records.ok()) break;
    if (id != kAlignmentExtraId && !(id == 0 && size == 0)) {
      const ByteView whole = at_record.bytes(4 + size);
      extra.insert(extra.end(), whole.begin(), whole.end());
    }
  }
  const uint64_t data = out + kLocalHeaderSize + name_len + extra.size() + 6;
  const uint64_t pad = (a - data % a) % a;
  uint8_t record[6];
  store_u16le(record, kAlignmentExtraId);
  store_u16le(record + 2, static_cast<uint16_t>(pad + 2));
  store_u16le(record + 4, static_cast<uint16_t>(a));
  extra.insert(extra.end(), record, record + 6);
  extra.resize(extra.size() + pad, 0);
  return extra;
}

Result<RewritePlan> plan_rewrite(const CentralDirectory& directory, ByteView central_directory,
                                 std::span<const size_t> order, LocalHeaderWindow& window,
                                 int input_fd, uint64_t entries_end, uint32_t lib_page_size) {
  const std::vector<CentralDirectoryEntry>& entries = directory.entries;
  CHECK(directory.classes.size() == entries.size());
  RewritePlan plan;
  plan.items.reserve(entries.size());
  uint64_t prev_end = 0;
  uint64_t out = 0;
  for (size_t index : order) {
    const CentralDirectoryEntry& entry = entries[index];
    const EntryClass entry_class = directory.classes[index];
    if (entry_class == EntryClass::StaleSkipped) {
      // Never read: its bytes travel inside the raw range before the next entry.
      ++plan.dropped;
      continue;
    }
    const uint64_t h = entry.local_header_offset;
    if (h < prev_end) {
      return Error{fmt::format("entry {} overlaps the previous record",
                               entry_name_text(central_directory, entry))};
    }
    if (h > prev_end) {
      plan.items.push_back({PlanItemKind::Raw, 0, {}, prev_end, h - prev_end, out});
      out += h - prev_end;
    }
    auto fixed = fetch_local_header(window, h, kLocalHeaderSize);
    if (!fixed.ok()) return fixed.error();
    ByteReader fields(ByteView(window.buffer).subspan(fixed.value(), kLocalHeaderSize));
    if (fields.u32le() != kLocalHeaderSignature) {
      return Error{fmt::format("no local file header at offset {}", h)};
    }
    fields.skip(22);  // version to uncompressed size
    const uint16_t n = fields.u16le();
    const uint16_t m = fields.u16le();
    const uint64_t header_len = kLocalHeaderSize + n + m;
    auto whole = fetch_local_header(window, h, header_len);
    if (!whole.ok()) return whole.error();
    const ByteView old_header(window.buffer.data() + whole.value(), header_len);

    const uint64_t d = h + header_len;
    uint64_t length = entry.compressed_size;
    if (entry.flags & 8) {
      uint64_t descriptor = 12;
      if (d + length + 4 <= entries_end) {
        uint8_t signature[4];
        Status read = pread_exact(input_fd, signature, d + length);
        if (!read.ok()) return read.error().context("rewrite");
        if (ByteReader(signature).u32le() == kDataDescriptorSignature) descriptor = 16;
      }
      length += descriptor;
    }
    const uint64_t end = d + length;
    if (end > entries_end) {
      return Error{fmt::format("entry {} overruns the entries section",
                               entry_name_text(central_directory, entry))};
    }
    if (entry_class == EntryClass::Stale) {
      ++plan.dropped;
      prev_end = end;
      continue;
    }

    const uint32_t alignment =
        entry.method != 0
            ? 1
            : required_alignment(entry.method, name_bytes(central_directory, entry), lib_page_size)
                  .value_or(1);
    Bytes header(old_header.begin(), old_header.begin() + kLocalHeaderSize + n);
    const ByteView old_extra = old_header.subspan(kLocalHeaderSize + n);
    if (alignment == 1) {
      header.insert(header.end(), old_extra.begin(), old_extra.end());
    } else {
      Bytes extra = build_aligned_extra(old_extra, alignment, out, n);
      if (extra.size() > 65535) {
        return Error{fmt::format("extra field of {} would exceed 64 KiB",
                                 entry_name_text(central_directory, entry))};
      }
      store_u16le(header.data() + 28, static_cast<uint16_t>(extra.size()));
      header.insert(header.end(), extra.begin(), extra.end());
    }
    const uint64_t header_size = header.size();
    plan.items.push_back({PlanItemKind::Entry, index, std::move(header), d, length, out});
    out += header_size + length;
    prev_end = end;
  }
  if (prev_end < entries_end) {
    plan.items.push_back({PlanItemKind::Raw, 0, {}, prev_end, entries_end - prev_end, out});
    out += entries_end - prev_end;
  }
  plan.entries_end = out;
  return plan;
}

RebuiltDirectory rebuild_central_directory(std::span<const CentralDirectoryEntry> entries,
                                           ByteView central_directory,
                                           std::span<const RewritePlanItem> items) {
  std::vector<std::optional<uint64_t>> new_offsets(entries.size());
  for (const RewritePlanItem& item : items) {
    if (item.kind != PlanItemKind::Entry) continue;
    CHECK(item.entry < entries.size());
    new_offsets[item.entry] = item.output_offset;
  }
  RebuiltDirectory rebuilt;
  rebuilt.central_directory.reserve(central_directory.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!new_offsets[i]) continue;
    const CentralDirectoryEntry& entry = entries[i];
    CHECK(entry.record_start + kCentralRecordSize <= entry.record_end &&
          entry.record_end <= central_directory.size());
    const size_t at = rebuilt.central_directory.size();
    rebuilt.central_directory.insert(rebuilt.central_directory.end(),
                                     central_directory.begin() + entry.record_start,
                                     central_directory.begin() + entry.record_end);
    store_u32le(rebuilt.central_directory.data() + at + 42, static_cast<uint32_t>(*new_offsets[i]));
    ++rebuilt.entry_count;
  }
  return rebuilt;
}

size_t rewrite_producer_count(size_t threads, uint64_t chunk_count) {
  if (threads < 2) return 1;
  return static_cast<size_t>(
      std::min<uint64_t>({threads - 1, std::max<uint64_t>(chunk_count, 1), kMaxRewriteProducers}));
}

std::string format_rewrite_stats(const RewriteStats& stats) {
  auto ms = [](const std::atomic<uint64_t>& ns) { return static_cast<double>(ns.load()) / 1e6; };
  return fmt::format(
      "{} producers + 1 writer, thread-summed: read {:.1f} ms, assemble {:.1f} ms, hash {:.1f} ms, "
      "buffer wait {:.1f} ms; writer {:.1f} ms; direct reads {}",
      stats.producers, ms(stats.read_ns), ms(stats.assemble_ns), ms(stats.hash_ns),
      ms(stats.buffer_wait_ns), ms(stats.writer_ns), stats.direct_reads.load());
}

// ---- Writer and producers ----

Status run_rewrite_writer(Receiver<WriteJob> jobs, RewriteStats& stats, int output_fd) {
  std::optional<Error> first_error;
  while (std::optional<WriteJob> job = jobs.recv()) {
    if (!first_error) {
      const auto started = Clock::now();
      Status written = pwrite_all(output_fd, ByteView(job->buffer.data(), job->len), job->offset);
      stats.writer_ns.fetch_add(elapsed_ns(started));
      if (!written.ok()) first_error = written.error();
    }
    // Every buffer goes home, so no producer waits for ever on a writer that stopped.
    job->reply.send(std::move(job->buffer));
  }
  if (first_error) return *first_error;
  return Unit{};
}

Result<std::vector<ChunkDigest>> run_rewrite_producer(Sender<WriteJob> jobs, RewriteWork& work) {
  static constexpr std::array<uint8_t, 4096> kZeros{};
  auto [reply, returned] = make_channel<Bytes>();
  std::optional<Bytes> in_hand{Bytes(kWriteBufferSize)};
  CHECK(reply.send(Bytes(kWriteBufferSize)));
  Bytes staging(kStagingSize);
  std::vector<ChunkDigest> digests;
  const std::span<const RewritePlanItem> items = work.items;
  RewriteStats& stats = work.stats;

  while (const std::optional<uint64_t> claimed = work.chunks.claim()) {
    const uint64_t k = *claimed;
    if (!in_hand) {
      const auto started = Clock::now();
      std::optional<Bytes> buffer = returned.recv();
      stats.buffer_wait_ns.fetch_add(elapsed_ns(started));
      if (!buffer) return Error{"writer thread stopped"};
      in_hand = std::move(buffer);
    }
    uint8_t* buffer = in_hand->data();
    const uint64_t start = k * kChunkSize;
    const uint64_t end = std::min(start + kChunkSize, work.padded_end);
    const uint64_t data_end = std::min(work.entries_end, end);
    const uint64_t data_len = data_end > start ? data_end - start : 0;
    const uint64_t zero_len = end - start - data_len;

    if (data_len > 0) {
      auto first = std::partition_point(
          items.begin(), items.end(),
          [&](const RewritePlanItem& item) { return item.output_end() <= start; });
      auto last = std::partition_point(first, items.end(), [&](const RewritePlanItem& item) {
        return item.output_offset < data_end;
      });
      const std::span<const RewritePlanItem> overlap(first, last);

      // The copied part of an item inside the window, in output offsets.
      struct Part {
        uint64_t from, to, input;
      };
      auto copied_part = [&](const RewritePlanItem& item) {
        const uint64_t q = item.output_offset + item.header.size();
        const uint64_t from = std::max(q, start), to = std::min(q + item.length, data_end);
        return Part{from, to, from < to ? from - q + item.input_offset : 0};
      };

      auto started = Clock::now();
      uint64_t span_start = UINT64_MAX, span_end = 0;
      for (const RewritePlanItem& item : overlap) {
        const Part part = copied_part(item);
        if (part.from >= part.to) continue;
        span_start = std::min(span_start, part.input);
        span_end = std::max(span_end, part.input + (part.to - part.from));
      }
      const bool staged = span_start < span_end && span_end - span_start <= kStagingSize;
      if (staged) {
        Status read =
            pread_exact(work.input, std::span(staging.data(), span_end - span_start), span_start);
        if (!read.ok()) return read.error();
      }
      stats.read_ns.fetch_add(elapsed_ns(started));

      started = Clock::now();
      for (const RewritePlanItem& item : overlap) {
        const uint64_t header_end = item.output_offset + item.header.size();
        const uint64_t hfrom = std::max(item.output_offset, start);
        const uint64_t hto = std::min(header_end, data_end);
        if (hfrom < hto) {
          std::memcpy(buffer + (hfrom - start), item.header.data() + (hfrom - item.output_offset),
                      hto - hfrom);
        }
        const Part part = copied_part(item);
        if (part.from >= part.to) continue;
        uint8_t* target = buffer + (part.from - start);
        if (staged) {
          std::memcpy(target, staging.data() + (part.input - span_start), part.to - part.from);
        } else {
          // Items far apart in the input (a large removed entry between them): read each
          // part straight into place rather than the whole span.
          Status read = pread_exact(work.input, std::span(target, part.to - part.from), part.input);
          stats.direct_reads.fetch_add(1);
          if (!read.ok()) return read.error();
        }
      }
      stats.assemble_ns.fetch_add(elapsed_ns(started));
    }

    const auto hash_started = Clock::now();
    DigestContext context(work.digest_algorithm);
    const ChunkPrefix prefix = chunk_prefix(end - start);
    context.update(prefix.data(), prefix.size());
    context.update(buffer, data_len);
    for (uint64_t left = zero_len; left > 0;) {
      const uint64_t piece = std::min<uint64_t>(left, kZeros.size());
      context.update(kZeros.data(), piece);
      left -= piece;
    }
    ChunkDigest chunk;
    chunk.index = k;
    context.finish(chunk.digest.data());
    digests.push_back(chunk);
    stats.hash_ns.fetch_add(elapsed_ns(hash_started));

    if (data_len > 0) {
      WriteJob job{reply, std::move(*in_hand), start, data_len};
      in_hand.reset();
      if (!jobs.send(std::move(job))) return Error{"writer thread stopped"};
    }
  }
  return digests;
}

Result<RewriteOutcome> rewrite_entries(const RewriteInput& input, int output_fd) {
  const Result<DigestAlgorithm> key_algorithm = input.digest_algorithm();
  if (!key_algorithm.ok()) return key_algorithm.error();
  const DigestAlgorithm algorithm = key_algorithm.value();

  auto parsed = parse_central_directory(input.central_directory);
  if (!parsed.ok()) return parsed.error();
  const CentralDirectory& directory = parsed.value();
  const size_t thread_count = input.threads();
  auto order =
      order_entries_by_offset(directory.entries, directory.entries.size(), input.entries_end);
  if (!order.ok()) return order.error();
  LocalHeaderWindow window(input.input_fd, input.entries_end);

  auto planned = plan_rewrite(directory, input.central_directory, order.value(), window,
                              input.input_fd, input.entries_end, input.lib_page_size);
  if (!planned.ok()) return planned.error();
  const RewritePlan& plan = planned.value();

  const uint64_t entries_end = plan.entries_end;
  const uint64_t pad = padding_to_block_alignment(entries_end);
  const uint64_t padded_end = entries_end + pad;
  const uint64_t chunk_count = (padded_end + kChunkSize - 1) / kChunkSize;
  while (::ftruncate(output_fd, static_cast<off_t>(entries_end)) != 0) {
    if (errno != EINTR) return errno_error().context("rewrite");
  }

  const size_t producers = rewrite_producer_count(thread_count, chunk_count);
  RewriteStats stats;
  stats.producers = producers;
  RewriteWork work{.chunks = WorkCounter(chunk_count),
                   .items = plan.items,
                   .entries_end = entries_end,
                   .padded_end = padded_end,
                   .stats = stats,
                   .input = input.input_fd,
                   .digest_algorithm = algorithm};

  std::vector<std::optional<Result<std::vector<ChunkDigest>>>> results(producers);
  std::optional<Status> writer_status;
  {
    auto [sender, receiver] = make_channel<WriteJob>();
    // Joined in start order, the writer first: it returns once the last producer has
    // dropped its sender, and this thread drops its own before the scope ends.
    ThreadScope threads;
    threads.spawn([&stats, &writer_status, output_fd, jobs = std::move(receiver)]() mutable {
      writer_status = run_rewrite_writer(std::move(jobs), stats, output_fd);
    });
    for (size_t i = 0; i < producers; ++i) {
      threads.spawn([&results, &work, i, jobs = sender]() mutable {
        results[i] = run_rewrite_producer(std::move(jobs), work);
      });
    }
    sender.reset();
  }

  const size_t digest_len = algorithm.output_len;
  RewriteOutcome outcome;
  outcome.entry_digests.assign(chunk_count * digest_len, 0);
  std::optional<Error> first_error;
  uint64_t placed = 0;
  for (auto& result : results) {
    CHECK(result.has_value());
    if (!result->ok()) {
      if (!first_error) first_error = result->error();
      continue;
    }
    for (const ChunkDigest& chunk : result->value()) {
      CHECK(chunk.index < chunk_count);
      std::memcpy(outcome.entry_digests.data() + chunk.index * digest_len, chunk.digest.data(),
                  digest_len);
      ++placed;
    }
  }
  CHECK(writer_status.has_value());
  if (!first_error && !writer_status->ok()) first_error = writer_status->error();
  if (first_error) return first_error->context("rewrite");
  CHECK(placed == chunk_count);

  RebuiltDirectory rebuilt =
      rebuild_central_directory(directory.entries, input.central_directory, plan.items);
  outcome.central_directory = std::move(rebuilt.central_directory);
  outcome.stats_line = format_rewrite_stats(stats);
  outcome.entries_end = entries_end;
  outcome.entry_count = rebuilt.entry_count;
  outcome.dropped = plan.dropped;
  outcome.pad = pad;
  outcome.chunk_count = chunk_count;
  outcome.digest_algorithm = algorithm;
  return outcome;
}

}  // namespace brelvantix
