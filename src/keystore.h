// Loading the signing key: from key and certificate files or from a JKS or PKCS#12
// keystore, once per process, into the KeyCell every job shares.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "bytes.h"
#include "key_material.h"
#include "once_cell.h"
#include "result.h"

namespace brelvantix {

// ---- Where the key comes from (built from the command line) ----

struct KeySourceFiles {
  std::string key_path;
  std::string cert_path;
};

struct KeySourceKeystore {
  std::string path;
  std::optional<std::string> store_pass;  // password source text, as typed
  std::optional<std::string> alias;
  std::optional<std::string> key_pass;  // password source text, as typed
};

using KeySource = std::variant<KeySourceFiles, KeySourceKeystore>;

// Key, certificate and keystore files above this many bytes are refused.
inline constexpr size_t kMaxKeyFileLen = size_t{64} << 20;

// The whole file, read in a loop until its end, so that pipes and character devices
// work as well as plain files; its size is never consulted. Messages (no path in
// front): "larger than 64 MiB" once more than kMaxKeyFileLen bytes have arrived, else
// the system's error text.
Result<Bytes> read_key_file(const std::string& path);

// What the run hands the loader beside the source.
struct KeyLoadInputs {
  // The keystore file as the run read it (its bytes, or the error of reading it), so
  // that a keystore given through a pipe is read once; absent: the loader reads it.
  std::optional<Result<Bytes>> keystore_file;
  // The most threads that decrypt a PKCS#12 keystore at once, besides its MAC check.
  size_t decrypt_workers = 1;
};

// The keystore file read whole with read_key_file when `source` names a keystore and
// a store password source; absent otherwise, since without --ks-pass the loader reads
// nothing at all.
std::optional<Result<Bytes>> read_keystore_ahead(const KeySource& source);

// Files: PEM or DER key and certificate files. Keystore: passwords, then the file
// (`inputs.keystore_file` when present), its type by the first four bytes, its
// entries, then select_key_entry.
Result<KeyMaterial> load_key_material(const KeySource& source, const KeyLoadInputs& inputs = {});

struct KeyCell {
  OnceCell<Result<KeyMaterial>> key;
  OnceCell<std::chrono::nanoseconds> load_time;
};

// Waits until the key is loaded and gives its digest algorithm, or "no key" when
// loading failed (the loader's own message is reported by the run).
Result<DigestAlgorithm> wait_for_digest_algorithm(const KeyCell& cell);

// Runs load_key_material once and sets both cells (key first, then the load time);
// afterwards both are set, also when loading failed.
void load_key_into_cell(KeyCell& cell, const KeySource& source, const KeyLoadInputs& inputs = {});

}  // namespace brelvantix
