#include "pipeline.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>

#include "byte_reader.h"
#include "interrupts.h"
#include "output.h"
#include "report.h"
#include "signing_block.h"

namespace brelvantix {

namespace {

// The unchanged entries section being copied into a temporary file on a thread of the
// job's scope. The path is removed when this is dropped before the file is put in place.
struct HeadCopy {
  HeadCopy(TempOutput output, std::future<Status> copied, std::shared_ptr<std::atomic<bool>> stop)
      : temp(std::move(output)), done(std::move(copied)), cancel(std::move(stop)) {}
  HeadCopy(const HeadCopy&) = delete;
  HeadCopy& operator=(const HeadCopy&) = delete;
  ~HeadCopy() { stop(); }

  // A copy nobody waits for any more stops early, and is waited for: it writes into the
  // temporary file, which must not be closed under it.
  void stop() {
    cancel->store(true, std::memory_order_relaxed);
    if (done.valid()) done.wait();
  }

  TempOutput temp;
  std::future<Status> done;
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
    message += fmt::format("; {}: {}", kTailNotRestored, os_error_text(error));
  }
  return Error{std::move(message)};
}

// What goes after the entries section: T1, the zero padding and the signing block in one
// buffer; T2, the central directory; T3, the end-of-central-directory record; and the
// length the file then has.
struct Tail {
  Bytes padded_block;
  ByteView central_directory;
  ByteView eocd;
  uint64_t file_length = 0;
};

// What an in-place tail write is made of: the pieces to write after the padded block (the
// central directory and EOCD, or nothing where the file holds them already) and the bytes
// it may overwrite, kept so that they can be put back.
struct InPlaceTail {
  ByteView central_directory;
  ByteView eocd;
  Bytes kept;
};

class Pipeline {
 public:
  Pipeline(ApkContext& ctx, ThreadScope& scope)
      : ctx_(ctx),
        input_(ctx.input),
        archive_(ctx.input.archive),
        scope_(scope),
        central_directory_(std::move(ctx.input.archive.central_directory)),
        entry_count_(ctx.input.archive.entries.size()),
        entries_end_(ctx.input.archive.layout.entries_end),
        header_scan_(std::move(ctx.input.header_scan)) {
    // Only the alignment checks look at the records one by one: without them the list
    // need not stay in memory while the digest runs.
    if (ctx.options.zipalign != ZipalignMode::Check) {
      std::vector<CentralDirectoryEntry>().swap(ctx.input.archive.entries);
    }
  }

  Result<std::string> run();

 private:
  using RewriteLabel = std::function<std::string(const RewriteOutcome&)>;

  Status decide_alignment();
  Status rewrite_as_digest(const RewriteLabel& label);
  Status rewrite(const RewriteLabel& label);
  Status start_output();
  Status digest_input();
  void first_digest_pass();
  Status full_check();
  Result<const KeyMaterial*> wait_for_key();
  void repeat_digest_for(const KeyMaterial& key);
  Result<std::vector<SigningBlockPair>> build_signers(const KeyMaterial& key);
  Result<Tail> place_block(std::vector<SigningBlockPair> pairs);
  Result<uint64_t> write(const Tail& tail);
  Result<uint64_t> write_temp(TempOutput& temp, const Tail& tail);
  Result<uint64_t> write_in_place(const Tail& tail);
  InPlaceTail prepare_in_place(const Tail& tail) const;
  Status settle_in_place(TailBackup& backup, uint64_t length);
  std::string report(const KeyMaterial& key, const Tail& tail, uint64_t written) const;
  Result<std::string> steps();
  Status input_intact() const;
  Status name_holds_input() const;

  ApkContext& ctx_;
  ApkInput& input_;
  const LocatedArchive& archive_;
  ThreadScope& scope_;
  // What the pipeline changes: the central directory to write (borrowed from the input
  // until a record is removed or the entries are rewritten), its record count, and the
  // end of the entries section (moved by a rewrite).
  CurrentCentralDirectory central_directory_;
  uint64_t entry_count_;
  uint64_t entries_end_;
  HeaderScan header_scan_;  // lfh_offsets present in Check mode only
  std::string zipalign_label_;
  std::optional<TempOutput> rewrite_temp_;
  std::optional<HeadCopy> head_copy_;
  // Set once a temporary output is committed: the commit looks at the input itself, and
  // its failure, which may name a file it could not remove, is told as it is.
  bool commit_started_ = false;
  ContentDigest apk_digest_;
  std::optional<DigestAlgorithm> first_pass_algorithm_;
};

// The zipalign decision: no check, the quick check (which may call for a rewrite), or a
// rewrite in any case.
Status Pipeline::decide_alignment() {
  switch (ctx_.options.zipalign) {
    case ZipalignMode::Off:
      zipalign_label_ = "not checked";
      return Unit{};
    case ZipalignMode::Check: {
      zipalign_label_ = "aligned";
      Result<bool> misaligned =
          quick_alignment_check(archive_.entries, central_directory_.bytes, input_.mapped.bytes(),
                                entries_end_, ctx_.options.lib_page_size);
      if (!misaligned.ok()) return misaligned.error();
      if (!misaligned.value()) {
        // Reading the headers of stored entries spread over the file may have mapped
        // whole large folios around each of them; let them go before the digest pass
        // walks the file, so peak memory stays that of the pass alone.
        release_chunk_pages(input_.mapped, input_.mapped.bytes().first(entries_end_));
        return Unit{};
      }
      header_scan_ = HeaderScan{};
      return rewrite_as_digest([](const RewriteOutcome& r) {
        return fmt::format(
            "realigned (misaligned within the first stored entries; {} entries dropped; {})",
            r.dropped, r.stats_line);
      });
    }
    case ZipalignMode::Always:
      zipalign_label_.clear();
      return rewrite_as_digest([](const RewriteOutcome& r) {
        return fmt::format("rewritten unconditionally ({} entries dropped; {})", r.dropped,
                           r.stats_line);
      });
  }
  return Unit{};
}

// A rewrite that takes the place of the digest pass, and its mark.
Status Pipeline::rewrite_as_digest(const RewriteLabel& label) {
  Status rewritten = rewrite(label);
  if (rewritten.ok()) mark_phase(ctx_.phase_timer, "digest");
  return rewritten;
}

// The realigning rewrite into a temporary file; its producers hash what they write.
Status Pipeline::rewrite(const RewriteLabel& label) {
  Result<TempOutput> temp = create_temp_output(input_.destination, ctx_.is_run_input);
  if (!temp.ok()) return temp.error();
  const ApkLayout& layout = archive_.layout;
  KeyCell& key_cell = ctx_.key_cell;
  const RewriteInput rewrite_input{
      .digest_algorithm = [&key_cell] { return wait_for_digest_algorithm(key_cell); },
      .central_directory = input_.mapped.bytes().subspan(layout.cd_offset, layout.cd_size),
      .input_fd = input_.file.get(),
      .entries_end = layout.entries_end,
      .lib_page_size = ctx_.options.lib_page_size,
      .threads = ctx_.threads};
  Result<RewriteOutcome> outcome = rewrite_entries(rewrite_input, temp.value().fd());
  if (!outcome.ok()) return outcome.error();  // dropping the temp removes it
  RewriteOutcome& r = outcome.value();
  apk_digest_ =
      finish_content_digest(r.entry_digests, r.chunk_count, r.entries_end, r.central_directory,
                            r.entry_count, archive_.eocd, r.digest_algorithm);
  zipalign_label_ = label(r);
  central_directory_.own(std::move(r.central_directory));
  entry_count_ = r.entry_count;
  entries_end_ = r.entries_end;
  rewrite_temp_.emplace(std::move(temp.value()));
  first_pass_algorithm_.reset();
  return Unit{};
}

// Without a rewrite: the output set up, the first digest pass, and in Check mode the full
// alignment check, which may still call for a rewrite.
Status Pipeline::digest_input() {
  if (rewrite_temp_) return Unit{};
  Status output = start_output();
  if (!output.ok()) return output.error();
  first_digest_pass();
  mark_phase(ctx_.phase_timer, "digest");
  return full_check();
}

Status Pipeline::start_output() {
  if (!input_.output_path) return Unit{};  // in place: the input itself is the output
  Result<TempOutput> temp = create_temp_output(input_.destination, ctx_.is_run_input);
  if (!temp.ok()) return temp.error();
  auto promise = std::make_shared<std::promise<Status>>();
  std::future<Status> done = promise->get_future();
  const int input_fd = input_.file.get();
  const uint64_t length = entries_end_;
  // The file stays the temporary output's; the copy is waited for before that lets it go.
  const int out_fd = temp.value().fd();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  scope_.spawn([promise, input_fd, length, out_fd, cancel] {
    promise->set_value(copy_head(input_fd, length, out_fd, CopyWay::CopyFileRange, cancel.get()));
  });
  head_copy_.emplace(std::move(temp.value()), std::move(done), std::move(cancel));
  return Unit{};
}

void Pipeline::first_digest_pass() {
  const Result<KeyMaterial>* key = ctx_.key_cell.key.get();
  DigestAlgorithm algorithm = key != nullptr && key->ok() ? key->value().digest_algorithm : kSha256;
  first_pass_algorithm_ = algorithm;
  ChunkHooks hooks;
  if (header_scan_.lfh_offsets) {
    HeaderScan& scan = header_scan_;
    hooks.on_chunk = [&scan](uint64_t offset, ByteView bytes) {
      scan_chunk_headers(scan, offset, bytes);
    };
  }
  const MappedInput& mapped = input_.mapped;
  hooks.on_hashed = [&mapped](ByteView bytes) { release_chunk_pages(mapped, bytes); };
  apk_digest_ = compute_content_digest(mapped.bytes(), entries_end_, central_directory_.bytes,
                                       archive_.eocd, entry_count_, algorithm, ctx_.threads, hooks);
}

Status Pipeline::full_check() {
  if (!header_scan_.lfh_offsets) return Unit{};
  Result<std::vector<MisalignedEntry>> misaligned =
      full_alignment_check(header_scan_, archive_.entries, central_directory_.bytes,
                           input_.mapped.bytes(), entries_end_, ctx_.options.lib_page_size);
  if (!misaligned.ok()) return misaligned.error();
  if (misaligned.value().empty()) return Unit{};
  // Its file is about to be replaced by the rewrite's; whatever it did no longer matters.
  // Dropped, the copy is stopped and waited for before its file is let go.
  head_copy_.reset();
  // The pass that found the misalignment has taken the "digest" mark already.
  const std::vector<MisalignedEntry>& list = misaligned.value();
  return rewrite([&list](const RewriteOutcome& r) {
    return fmt::format(
        "realigned ({} misaligned, e.g. {} data at {} needs {}; {} entries dropped; {})",
        list.size(), list.front().name, list.front().data_offset, list.front().alignment, r.dropped,
        r.stats_line);
  });
}

Result<const KeyMaterial*> Pipeline::wait_for_key() {
  const Result<KeyMaterial>& loaded = ctx_.key_cell.key.wait();
  if (!loaded.ok()) return Error{"no key"};
  return &loaded.value();
}

// A key that needs another digest than the first pass used: the pass again, without hooks.
void Pipeline::repeat_digest_for(const KeyMaterial& key) {
  if (!first_pass_algorithm_ || *first_pass_algorithm_ == key.digest_algorithm) return;
  apk_digest_ = compute_content_digest(input_.mapped.bytes(), entries_end_,
                                       central_directory_.bytes, archive_.eocd, entry_count_,
                                       key.digest_algorithm, ctx_.threads, ChunkHooks{});
}

// The v3 signer on a thread of its own, v2 here; the v2 signer's error wins.
Result<std::vector<SigningBlockPair>> Pipeline::build_signers(const KeyMaterial& key) {
  const SignerInput input{.content_digest = apk_digest_.digest,
                          .cert_chain = key.cert_chain,
                          .public_key = key.spki,
                          .signature_algorithm_id = key.signature_algorithm_id};
  const bool v2_enabled = ctx_.options.v2;
  const bool v3_enabled = ctx_.options.v3;
  SignerResult v2, v3;
  {
    ThreadScope signers;
    if (v3_enabled) {
      signers.spawn([&v3, &input, &key] { v3 = to_signer_result(build_v3_signer(input, key)); });
    }
    if (v2_enabled) v2 = to_signer_result(build_v2_signer(input, v3_enabled, key));
  }
  std::vector<SigningBlockPair> pairs;
  for (auto [result, id] : {std::pair{&v2, kV2BlockId}, std::pair{&v3, kV3BlockId}}) {
    if (result->outcome == SignerOutcome::Failed) return Error{result->error};
    if (result->outcome == SignerOutcome::Signed) {
      pairs.push_back(scheme_pair(id, std::move(result->signer)));
    }
  }
  return pairs;
}

// The signing block, the central-directory offset that follows it, and the tail.
Result<Tail> Pipeline::place_block(std::vector<SigningBlockPair> pairs) {
  Bytes block = build_signing_block(std::move(pairs));
  const uint64_t new_cd_offset = apk_digest_.block_offset + block.size();
  if (new_cd_offset > 0xFFFFFFFFu) return Error{"output would exceed 4 GiB (Zip64 not supported)"};
  CHECK(apk_digest_.eocd.size() >= kEocdSize);
  store_u32le(apk_digest_.eocd.data() + kEocdCdOffset, static_cast<uint32_t>(new_cd_offset));
  mark_phase(ctx_.phase_timer, "sign");
  Tail tail;
  tail.padded_block.assign(apk_digest_.pad, 0);
  tail.padded_block.insert(tail.padded_block.end(), block.begin(), block.end());
  tail.central_directory = central_directory_.bytes;
  tail.eocd = apk_digest_.eocd;
  tail.file_length =
      entries_end_ + tail.padded_block.size() + tail.central_directory.size() + tail.eocd.size();
  return tail;
}

// What we are about to commit was made from the input as it was when opened only if no
// read of it came back as zeros and it is still the same file with the same length and
// modification time (and, signed in place, change time).
Status Pipeline::input_intact() const {
  if (input_unchanged(input_.mapped, input_.file.get(), !input_.output_path)) return Unit{};
  return Error{std::string(kInputChanged)};
}

// Signing in place, the input's name must still hold the file the job opened. A look
// that cannot be made says so: it tells nothing of whether the input moved.
Status Pipeline::name_holds_input() const {
  Result<std::optional<FileId>> standing = entry_file(input_.destination);
  if (!standing.ok()) return standing.error();
  if (standing.value() != input_.mapped.stamp().id) return Error{std::string(kInputChanged)};
  return Unit{};
}

Result<uint64_t> Pipeline::write(const Tail& tail) {
  if (rewrite_temp_) return write_temp(*rewrite_temp_, tail);
  if (head_copy_) {
    Status copied = head_copy_->done.get();
    if (!copied.ok()) return Error{format_write_error(copied.error().message)};
    return write_temp(head_copy_->temp, tail);
  }
  return write_in_place(tail);
}

// The tail into a temporary file, which is then committed. A rewrite's file is cut to its
// length first; when it replaces the input itself it goes only onto the file it was made
// from, and keeps what the old one granted, and to whom.
Result<uint64_t> Pipeline::write_temp(TempOutput& temp, const Tail& tail) {
  Result<uint64_t> written =
      write_tail(entries_end_, temp.fd(), tail.padded_block, tail.central_directory, tail.eocd);
  if (!written.ok()) return written.error();
  const bool rewritten = rewrite_temp_.has_value();
  if (rewritten && ::ftruncate(temp.fd(), static_cast<off_t>(tail.file_length)) != 0) {
    return Error{format_truncate_error(os_error_text(errno))};
  }
  Replacing replacing;
  replacing.planned = input_.planned_file;
  if (!input_.output_path) {
    replacing.input = OpenedInput{.fd = input_.file.get(), .id = input_.mapped.stamp().id};
  }
  commit_started_ = true;
  // Another job may sign the file found at the destination in place, under another of its
  // names: replacing this one moves that file's change time, so it waits until that job
  // is done. Taken before the end hold, as that job takes them.
  std::unique_lock<std::mutex> after_in_place_job;
  if (input_.shared_file != nullptr) {
    after_in_place_job = std::unique_lock<std::mutex>(*input_.shared_file);
  }
  Status committed = temp.commit(input_.destination, replacing, [this, &replacing] {
    Status intact = input_intact();
    // From here on the exchange renews the input's change time: that is us.
    if (intact.ok() && replacing.input) input_.changed_in_place = true;
    return intact;
  });
  if (!committed.ok()) return committed.error();
  return written;
}

InPlaceTail Pipeline::prepare_in_place(const Tail& tail) const {
  const uint64_t file_len = archive_.layout.file_len;
  const uint64_t n = tail.file_length;
  ByteView input = input_.mapped.bytes();
  InPlaceTail out{.central_directory = tail.central_directory, .eocd = tail.eocd, .kept = {}};
  ByteView& t2 = out.central_directory;
  ByteView& t3 = out.eocd;
  const bool tail_unchanged =
      n == file_len && n >= t2.size() + t3.size() &&
      std::ranges::equal(input.subspan(n - t3.size() - t2.size(), t2.size()), t2) &&
      std::ranges::equal(input.subspan(n - t3.size(), t3.size()), t3);
  if (tail_unchanged) {
    // The archive's central directory and EOCD are already right: only the padding and
    // the block are written.
    t2 = {};
    t3 = {};
    out.kept.assign(
        input.begin() + static_cast<ptrdiff_t>(entries_end_),
        input.begin() + static_cast<ptrdiff_t>(entries_end_ + tail.padded_block.size()));
    return out;
  }
  // The write overwrites the bytes the mapping shows. The copy kept holds everything from
  // the end of the entries on, a central directory still borrowed from the mapping too:
  // write that one from the copy.
  out.kept.assign(input.begin() + static_cast<ptrdiff_t>(entries_end_), input.end());
  if (central_directory_.borrowed() && !t2.empty()) {
    CHECK(t2.data() >= input.data() + entries_end_ &&
          t2.data() + t2.size() <= input.data() + input.size());
    size_t at = static_cast<size_t>(t2.data() - (input.data() + entries_end_));
    t2 = ByteView(out.kept).subspan(at, t2.size());
  }
  return out;
}

// Only the tail of the input is written, and flushed to disk before the success. An
// interrupt or an abnormal end waits until it is complete or put back; a failure puts
// back the bytes it overwrote or cut off.
Result<uint64_t> Pipeline::write_in_place(const Tail& tail) {
  const InPlaceTail pieces = prepare_in_place(tail);
  const int fd = input_.file.get();
  TailBackup backup{.fd = fd,
                    .offset = entries_end_,
                    .bytes = pieces.kept,
                    .file_len = archive_.layout.file_len,
                    .written_end = entries_end_,
                    .path = input_.path.c_str()};
  // Another job may read the file under another of its names: not while its tail changes.
  // Taken before the end hold, as that job takes its turns.
  std::unique_lock<std::mutex> readers_wait;
  if (input_.tail_turn != nullptr) readers_wait = std::unique_lock<std::mutex>(*input_.tail_turn);
  EndHold hold = hold_the_end();
  if (Status intact = input_intact(); !intact.ok()) return intact.error();
  if (Status named = name_holds_input(); !named.ok()) return named.error();
  if (Status reached = still_reachable(input_.destination); !reached.ok()) return reached.error();
  set_in_place_tail(&backup);
  input_.changed_in_place = true;
  Result<uint64_t> written = write_tail(entries_end_, fd, tail.padded_block,
                                        pieces.central_directory, pieces.eocd, &backup.written_end);
  const Status settled = written.ok() ? settle_in_place(backup, tail.file_length)
                                      : Status(restore_after(backup, written.error().message));
  set_in_place_tail(nullptr);
  if (!settled.ok()) return settled.error();
  // The tail is complete: a close that reports a failed write is an error, but there is
  // nothing left to restore.
  Status closed = input_.file.close();
  if (!closed.ok()) return Error{format_write_error(closed.error().message)};
  return written;
}

// After the tail was written into the input, which is to be `length` bytes long: the file
// cut to that length, still at the input's name, on disk, written by nobody else since,
// and still reachable; where any of that fails, what was overwritten goes back (but over
// another writer's bytes).
Status Pipeline::settle_in_place(TailBackup& backup, uint64_t length) {
  const int fd = backup.fd;
  const uint64_t file_len = backup.file_len;
  // A shorter file loses the old bytes past its new end: from here on a restore must put
  // back all it kept, not only what the write reached.
  if (length < file_len) backup.written_end = std::max(backup.written_end, file_len);
  if (length != file_len && ::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    return restore_after(backup, format_truncate_error(os_error_text(errno)));
  }
  // The file as our own write left it, which tells another writer's later bytes from ours.
  Result<FileStamp> ours = file_stamp(fd);
  if (!ours.ok()) return restore_after(backup, ours.error().message);
  // The file written is no longer the one at the path (moved away, or another moved onto
  // it): it goes back as it was, and what stands at the path is not ours.
  if (Status named = name_holds_input(); !named.ok()) {
    return restore_after(backup, named.error().message);
  }
  // A success must survive a crash: the kernel may otherwise keep the new length on disk
  // without the bytes that fill it.
  if (Status flushed = flush_file_data(fd); !flushed.ok()) {
    return restore_after(backup, format_write_error(flushed.error().message));
  }
  // Another writer (a build still writing the APK) came after our tail: what the file
  // holds now is neither our APK nor, after a restore, the old one. It is theirs; we only
  // say that we did not sign it.
  Result<FileStamp> now = file_stamp(fd);
  if (!now.ok() || now.value() != ours.value()) return Error{std::string(kInputChanged)};
  if (Status reached = still_reachable(input_.destination); !reached.ok()) {
    return restore_after(backup, reached.error().message);
  }
  return Unit{};
}

std::string Pipeline::report(const KeyMaterial& key, const Tail& tail, uint64_t written) const {
  ApkReport report;
  report.input_path = input_.path;
  report.file_len = archive_.layout.file_len;
  report.old_block = archive_.old_block;
  report.key_description = key.description;
  report.entries_end = entries_end_;
  report.pad = apk_digest_.pad;
  report.block_len = tail.padded_block.size() - apk_digest_.pad;
  report.cd_len = central_directory_.bytes.size();
  report.entry_count = entry_count_;
  report.removed = archive_.removed_names.size();
  report.zipalign_label = zipalign_label_;
  report.threads = ctx_.threads();
  report.written = written;
  report.output_path = input_.output_path;
  return format_apk_report(report, ctx_.phase_timer);
}

Result<std::string> Pipeline::run() {
  Result<std::string> done = steps();
  if (done.ok()) return done;
  Error failure = commit_started_ ? done.error() : explain_failure(input_, done.error());
  // What it made is of no use now; a file that stays where the user will find it is named.
  if (rewrite_temp_) failure = rewrite_temp_->discarded(std::move(failure));
  if (head_copy_) {
    head_copy_->stop();
    failure = head_copy_->temp.discarded(std::move(failure));
  }
  return failure;
}

Result<std::string> Pipeline::steps() {
  Status aligned = decide_alignment();
  if (!aligned.ok()) return aligned.error();
  Status digested = digest_input();
  if (!digested.ok()) return digested.error();
  mark_phase(ctx_.phase_timer, "align");

  Result<const KeyMaterial*> waited = wait_for_key();
  if (!waited.ok()) return waited.error();
  const KeyMaterial& key = *waited.value();
  repeat_digest_for(key);
  Result<std::vector<SigningBlockPair>> pairs = build_signers(key);
  if (!pairs.ok()) return pairs.error();
  Result<Tail> tail = place_block(std::move(pairs.value()));
  if (!tail.ok()) return tail.error();

  Result<uint64_t> written = write(tail.value());
  if (!written.ok()) return written.error();
  mark_phase(ctx_.phase_timer, "write");
  if (!ctx_.options.timing) return std::string();
  return report(key, tail.value(), written.value());
}

}  // namespace

Result<std::string> sign_apk(ApkContext& context, ThreadScope& scope) {
  return Pipeline(context, scope).run();
}

Error explain_failure(const ApkInput& input, Error failure) {
  if (input.changed_in_place || !input.file.valid() ||
      input_unchanged(input.mapped, input.file.get(), !input.output_path)) {
    return failure;
  }
  return Error{std::string(kInputChanged)};
}

}  // namespace brelvantix
