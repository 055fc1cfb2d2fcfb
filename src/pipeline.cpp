#include "pipeline.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>

#include "interrupts.h"
#include "output.h"
#include "report.h"
#include "signing_block.h"

namespace brelvantix {

namespace {

// The unchanged entries section being copied into a temporary file on a thread of the
// job's scope. The path is removed when this is dropped before the file is put in place.
struct HeadCopy {
  HeadCopy(TempOutput temp, std::future<Result<Fd>> done, std::shared_ptr<std::atomic<bool>> cancel)
      : temp(std::move(temp)), done(std::move(done)), cancel(std::move(cancel)) {}
  HeadCopy(const HeadCopy&) = delete;
  HeadCopy& operator=(const HeadCopy&) = delete;
  // A copy nobody waits for any more stops early; the job's scope still joins it.
  ~HeadCopy() { cancel->store(true, std::memory_order_relaxed); }

  TempOutput temp;
  std::future<Result<Fd>> done;
  std::shared_ptr<std::atomic<bool>> cancel;
};

enum class SignerOutcome : uint8_t { Disabled, Signed, Failed };

struct SignerResult {
  SignerOutcome outcome = SignerOutcome::Disabled;
  Bytes signer;
  std::string error;
};

SignerResult to_signer_result(Result<Bytes> r) {
  if (!r.ok()) return {SignerOutcome::Failed, {}, r.error().message};
  return {SignerOutcome::Signed, std::move(r.value()), {}};
}

// A failed in-place write puts back what it overwrote or cut off; should that fail
// too, the message says the file is damaged.
Error restore_after(const TailBackup& backup, std::string message) {
  const int error = restore_tail(backup);
  if (error != 0) {
    message += "; the original tail could not be restored: " + os_error_text(error);
  }
  return Error{std::move(message)};
}

class Pipeline {
 public:
  Pipeline(ApkContext& ctx, ThreadScope& scope) : ctx_(ctx), scope_(scope) {}

  Result<std::string> run();

 private:
  Status rewrite(const std::function<std::string(const RewriteOutcome&)>& label);
  Status start_output();
  void first_digest_pass();
  Status full_check();
  Result<Bytes> sign(const KeyMaterial& key);
  Result<uint64_t> write(ByteView t1, ByteView t2, ByteView t3, uint64_t n);
  Result<uint64_t> write_in_place(ByteView t1, ByteView t2, ByteView t3, uint64_t n);
  Status input_intact() const;
  bool path_names_input() const;

  ApkContext& ctx_;
  ThreadScope& scope_;
  std::string zipalign_label_;
  std::optional<TempOutput> rewrite_temp_;
  std::optional<HeadCopy> head_copy_;
  ContentDigest apk_digest_;
  std::optional<DigestAlgorithm> first_pass_algorithm_;
};

Status Pipeline::rewrite(const std::function<std::string(const RewriteOutcome&)>& label) {
  Result<TempOutput> temp = create_temp_output(ctx_.dest_path, ctx_.is_run_input);
  if (!temp.ok()) return temp.error();
  Result<RewriteOutcome> outcome = rewrite_entries(ctx_.rewrite_input, temp.value().file.get());
  if (!outcome.ok()) return outcome.error();  // dropping the temp removes it
  RewriteOutcome& r = outcome.value();
  apk_digest_ =
      finish_content_digest(r.entry_digests, r.chunk_count, r.entries_end, r.central_directory,
                            r.entry_count, ctx_.eocd, r.digest_algorithm);
  zipalign_label_ = label(r);
  ctx_.central_directory.own(std::move(r.central_directory));
  ctx_.entry_count = r.entry_count;
  ctx_.entries_end = r.entries_end;
  rewrite_temp_.emplace(std::move(temp.value()));
  first_pass_algorithm_.reset();
  return Unit{};
}

Status Pipeline::start_output() {
  if (!ctx_.output_path) return Unit{};  // in place: the input itself is the output
  Result<TempOutput> temp = create_temp_output(ctx_.dest_path, ctx_.is_run_input);
  if (!temp.ok()) return temp.error();
  auto promise = std::make_shared<std::promise<Result<Fd>>>();
  std::future<Result<Fd>> done = promise->get_future();
  int input_fd = ctx_.input_file.get();
  uint64_t length = ctx_.entries_end;
  // The copy owns the file until it is waited for; the path stays with the pipeline.
  auto out = std::make_shared<Fd>(std::move(temp.value().file));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  scope_.spawn([promise, input_fd, length, out, cancel] {
    promise->set_value(
        copy_head(input_fd, length, std::move(*out), CopyWay::CopyFileRange, cancel.get()));
  });
  head_copy_.emplace(std::move(temp.value()), std::move(done), std::move(cancel));
  return Unit{};
}

void Pipeline::first_digest_pass() {
  const Result<KeyMaterial>* key = ctx_.key_cell.key.get();
  DigestAlgorithm algorithm = key != nullptr && key->ok() ? key->value().digest_algorithm : kSha256;
  first_pass_algorithm_ = algorithm;
  ChunkHooks hooks;
  if (ctx_.header_scan.lfh_offsets) {
    HeaderScan& scan = ctx_.header_scan;
    hooks.on_chunk = [&scan](uint64_t offset, ByteView bytes) {
      scan_chunk_headers(scan, offset, bytes);
    };
  }
  const MappedInput& mapped = ctx_.mapped_input;
  hooks.on_hashed = [&mapped](ByteView bytes) { release_chunk_pages(mapped, bytes); };
  apk_digest_ =
      compute_content_digest(ctx_.input_bytes, ctx_.entries_end, ctx_.central_directory.bytes,
                             ctx_.eocd, ctx_.entry_count, algorithm, ctx_.threads, hooks);
}

Status Pipeline::full_check() {
  if (!ctx_.entries || !ctx_.header_scan.lfh_offsets) return Unit{};
  Result<std::vector<MisalignedEntry>> misaligned =
      full_alignment_check(ctx_.header_scan, *ctx_.entries, ctx_.central_directory.bytes,
                           ctx_.input_bytes, ctx_.entries_end, ctx_.lib_page_size);
  if (!misaligned.ok()) return misaligned.error();
  if (misaligned.value().empty()) return Unit{};
  if (head_copy_) {
    // Its file is about to be replaced by the rewrite's; whatever it did no longer matters.
    head_copy_->cancel->store(true, std::memory_order_relaxed);
    head_copy_->done.wait();
    head_copy_.reset();
  }
  const std::vector<MisalignedEntry>& list = misaligned.value();
  return rewrite([&list](const RewriteOutcome& r) {
    return fmt::format(
        "realigned ({} misaligned, e.g. {} data at {} needs {}; {} entries dropped; {})",
        list.size(), list.front().name, list.front().data_offset, list.front().alignment, r.dropped,
        r.stats_line);
  });
}

// What we are about to commit was made from the input as it was when opened only if no
// read of it came back as zeros and it is still the same file with the same length and
// modification time.
Status Pipeline::input_intact() const {
  if (input_unchanged(ctx_.mapped_input, ctx_.input_file.get())) return Unit{};
  return Error{std::string(kInputChanged)};
}

// Signing in place, the path must still lead to the file the job opened.
bool Pipeline::path_names_input() const {
  return link_file_id(ctx_.dest_path) == ctx_.mapped_input.stamp().id;
}

Result<uint64_t> Pipeline::write(ByteView t1, ByteView t2, ByteView t3, uint64_t n) {
  auto check_input = [this] { return input_intact(); };
  if (rewrite_temp_) {
    TempOutput& temp = *rewrite_temp_;
    Result<uint64_t> written = write_tail(ctx_.entries_end, temp.file.get(), t1, t2, t3);
    if (!written.ok()) return written.error();
    if (::ftruncate(temp.file.get(), static_cast<off_t>(n)) != 0) {
      return Error{format_truncate_error(os_error_text(errno))};
    }
    // Replacing the input itself: only onto the file it was made from, and the new file
    // keeps what the old one granted, and to whom.
    std::optional<OpenedInput> in_place;
    if (!ctx_.output_path)
      in_place = OpenedInput{ctx_.input_file.get(), ctx_.mapped_input.stamp().id};
    Status committed = temp.commit(ctx_.dest_path, in_place, check_input);
    if (!committed.ok()) return committed.error();
    return written;
  }
  if (head_copy_) {
    Result<Fd> copied = head_copy_->done.get();
    if (!copied.ok()) return Error{format_write_error(copied.error().message)};
    TempOutput& temp = head_copy_->temp;
    temp.file = std::move(copied.value());
    Result<uint64_t> written = write_tail(ctx_.entries_end, temp.file.get(), t1, t2, t3);
    if (!written.ok()) return written.error();
    Status committed = temp.commit(ctx_.dest_path, std::nullopt, check_input);
    if (!committed.ok()) return committed.error();
    return written;
  }
  return write_in_place(t1, t2, t3, n);
}

// Only the tail of the input is written. An interrupt or an abnormal end waits until it
// is complete or put back; a failure puts back the bytes it overwrote or cut off.
Result<uint64_t> Pipeline::write_in_place(ByteView t1, ByteView t2, ByteView t3, uint64_t n) {
  const ApkLayout& layout = ctx_.layout;
  ByteView input = ctx_.input_bytes;
  const int fd = ctx_.input_file.get();
  Bytes kept;
  const bool tail_unchanged =
      n == layout.file_len && n >= t2.size() + t3.size() &&
      std::ranges::equal(input.subspan(n - t3.size() - t2.size(), t2.size()), t2) &&
      std::ranges::equal(input.subspan(n - t3.size(), t3.size()), t3);
  if (tail_unchanged) {
    // The archive's central directory and EOCD are already right: only the padding and
    // the block are written.
    t2 = {};
    t3 = {};
    kept.assign(input.begin() + static_cast<ptrdiff_t>(ctx_.entries_end),
                input.begin() + static_cast<ptrdiff_t>(ctx_.entries_end + t1.size()));
  } else {
    // The write overwrites the bytes the mapping shows. The copy kept holds everything
    // from the end of the entries on, a central directory still borrowed from the
    // mapping too: write that one from the copy.
    kept.assign(input.begin() + static_cast<ptrdiff_t>(ctx_.entries_end), input.end());
    if (ctx_.central_directory.borrowed() && !t2.empty()) {
      CHECK(t2.data() >= input.data() + ctx_.entries_end &&
            t2.data() + t2.size() <= input.data() + input.size());
      size_t at = static_cast<size_t>(t2.data() - (input.data() + ctx_.entries_end));
      t2 = ByteView(kept).subspan(at, t2.size());
    }
  }
  const TailBackup backup{fd, ctx_.entries_end, kept, layout.file_len};
  OutputLock lock = lock_outputs();
  Status intact = input_intact();
  if (!intact.ok()) return intact.error();
  if (!path_names_input()) return Error{std::string(kInputChanged)};
  set_in_place_tail(&backup);
  ctx_.input_written = true;
  Result<uint64_t> written = write_tail(ctx_.entries_end, fd, t1, t2, t3);
  std::optional<Error> failed;
  if (!written.ok()) {
    failed = restore_after(backup, written.error().message);
  } else if (n != layout.file_len && ::ftruncate(fd, static_cast<off_t>(n)) != 0) {
    failed = restore_after(backup, format_truncate_error(os_error_text(errno)));
  } else if (!path_names_input()) {
    // The file written is no longer the one at the path (moved away, or another moved
    // onto it): it goes back as it was, and what stands at the path is not ours.
    failed = restore_after(backup, std::string(kInputChanged));
  }
  set_in_place_tail(nullptr);
  if (failed) return *failed;
  // The tail is complete: a close that reports a failed write is an error, but there is
  // nothing left to restore.
  Status closed = ctx_.input_file.close();
  if (!closed.ok()) return Error{format_write_error(closed.error().message)};
  return written;
}

Result<std::string> Pipeline::run() {
  // 1. Zipalign decision.
  bool rewritten = false;
  switch (ctx_.zipalign) {
    case ZipalignMode::Off:
      zipalign_label_ = "not checked";
      break;
    case ZipalignMode::Check: {
      zipalign_label_ = "aligned";
      CHECK(ctx_.entries.has_value());
      Result<bool> misaligned =
          quick_alignment_check(*ctx_.entries, ctx_.central_directory.bytes, ctx_.input_bytes,
                                ctx_.entries_end, ctx_.lib_page_size);
      if (!misaligned.ok()) return misaligned.error();
      if (misaligned.value()) {
        ctx_.header_scan = HeaderScan{};
        Status done = rewrite([](const RewriteOutcome& r) {
          return fmt::format(
              "realigned (misaligned within the first stored entries; {} entries dropped; {})",
              r.dropped, r.stats_line);
        });
        if (!done.ok()) return done.error();
        rewritten = true;
      } else {
        // Reading the headers of stored entries spread over the file may have mapped
        // whole large folios around each of them; let them go before the digest pass
        // walks the file, so peak memory stays that of the pass alone.
        release_chunk_pages(ctx_.mapped_input, ctx_.input_bytes.first(ctx_.entries_end));
      }
      break;
    }
    case ZipalignMode::Always: {
      zipalign_label_.clear();
      Status done = rewrite([](const RewriteOutcome& r) {
        return fmt::format("rewritten unconditionally ({} entries dropped; {})", r.dropped,
                           r.stats_line);
      });
      if (!done.ok()) return done.error();
      rewritten = true;
      break;
    }
  }

  if (rewritten) {
    mark_phase(ctx_.phase_timer, "digest");
  } else {
    // 3. Output without a rewrite, 4. the first digest pass and the full check.
    Status output = start_output();
    if (!output.ok()) return output.error();
    first_digest_pass();
    mark_phase(ctx_.phase_timer, "digest");
    Status checked = full_check();
    if (!checked.ok()) return checked.error();
  }
  mark_phase(ctx_.phase_timer, "align");

  // 6. The key.
  const Result<KeyMaterial>& loaded = ctx_.key_cell.key.wait();
  if (!loaded.ok()) return Error{"no key"};
  const KeyMaterial& key = loaded.value();

  // 7. A key that needs another digest than the first pass used.
  if (first_pass_algorithm_ && !(*first_pass_algorithm_ == key.digest_algorithm)) {
    apk_digest_ = compute_content_digest(ctx_.input_bytes, ctx_.entries_end,
                                         ctx_.central_directory.bytes, ctx_.eocd, ctx_.entry_count,
                                         key.digest_algorithm, ctx_.threads, ChunkHooks{});
  }

  // 8. Signers: v3 on a thread of its own, v2 here.
  SignerInput input{apk_digest_.digest, key.cert_chain, key.spki, key.signature_algorithm_id};
  SignerResult v2, v3;
  {
    ThreadScope signers;
    if (ctx_.v3) {
      signers.spawn([&v3, &input, &key] { v3 = to_signer_result(build_v3_signer(input, key)); });
    }
    if (ctx_.v2) v2 = to_signer_result(build_v2_signer(input, ctx_.v3, key));
  }
  std::vector<SigningBlockPair> pairs;
  for (auto [result, id] : {std::pair{&v2, kV2BlockId}, std::pair{&v3, kV3BlockId}}) {
    if (result->outcome == SignerOutcome::Failed) return Error{result->error};
    if (result->outcome == SignerOutcome::Signed) {
      pairs.push_back(scheme_pair(id, std::move(result->signer)));
    }
  }

  // 9. The block and the central-directory offset that follows it.
  Bytes block = build_signing_block(std::move(pairs));
  uint64_t new_cd_offset = apk_digest_.block_offset + block.size();
  if (new_cd_offset > 0xFFFFFFFFu) return Error{"output would exceed 4 GiB (Zip64 not supported)"};
  CHECK(apk_digest_.eocd.size() >= kEocdSize);
  store_u32le(apk_digest_.eocd.data() + 16, static_cast<uint32_t>(new_cd_offset));
  mark_phase(ctx_.phase_timer, "sign");

  // 10. The tail.
  Bytes t1(apk_digest_.pad, 0);
  t1.insert(t1.end(), block.begin(), block.end());
  ByteView t2 = ctx_.central_directory.bytes;
  ByteView t3 = apk_digest_.eocd;
  uint64_t n = ctx_.entries_end + t1.size() + t2.size() + t3.size();

  // 11. Write.
  Result<uint64_t> written = write(t1, t2, t3, n);
  if (!written.ok()) return written.error();
  mark_phase(ctx_.phase_timer, "write");

  if (!ctx_.timing) return std::string();
  ApkReport report;
  report.input_path = ctx_.input_path;
  report.file_len = ctx_.layout.file_len;
  report.old_block = ctx_.old_block;
  report.key_description = key.description;
  report.entries_end = ctx_.entries_end;
  report.pad = apk_digest_.pad;
  report.block_len = block.size();
  report.cd_len = ctx_.central_directory.bytes.size();
  report.entry_count = ctx_.entry_count;
  report.removed = ctx_.removed_names.size();
  report.zipalign_label = zipalign_label_;
  report.threads = ctx_.threads();
  report.written = written.value();
  report.output_path = ctx_.output_path;
  return format_apk_report(report, ctx_.phase_timer);
}

}  // namespace

Result<std::string> sign_apk(ApkContext& context, ThreadScope& scope) {
  return Pipeline(context, scope).run();
}

}  // namespace brelvantix
