// Key material: password sources, the DER reader and PEM parser, private keys and
// certificates, and the loading of the signing key into the process-wide KeyCell.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto.h"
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
  std::optional<std::string> key_pass;    // password source text, as typed
};

using KeySource = std::variant<KeySourceFiles, KeySourceKeystore>;

// ---- The signing key ----

// One private-key input of build_key_material.
struct KeyBlock {
  std::optional<std::string> label;  // PEM label; absent for DER; "PRIVATE KEY" from a keystore
  Bytes der;
};

// Built once per process, then read-only and shared by every job and thread.
struct KeyMaterial {
  std::vector<Bytes> cert_chain;  // DER, leaf first
  Bytes spki;                     // the leaf's SubjectPublicKeyInfo element, header included
  std::string description;        // "RSA-2048 / PKCS#1 v1.5 / SHA-256", ...
  SigningKey key;                 // RSA (with its SHA-512 flag) or ECDSA P-256
  DigestAlgorithm digest_algorithm = kSha256;
  uint32_t signature_algorithm_id = 0;
};

// ---- The process-wide once-cells of key loading ----

// A value that goes from empty to set exactly once. Waiting blocks until it is set.
template <typename T>
class OnceCell {
 public:
  // Sets the value if the cell is empty; a value offered to a set cell is discarded.
  void set(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
  }
  // The value if set, else nullptr; never blocks. The value never changes once set.
  const T* get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_ ? &*value_ : nullptr;
  }
  const T& wait() const {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    return *value_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::optional<T> value_;
};

struct KeyCell {
  OnceCell<Result<KeyMaterial>> key;
  OnceCell<std::chrono::nanoseconds> load_time;
};

}  // namespace brelvantix
