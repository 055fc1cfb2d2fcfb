#include "keystore.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "der.h"
#include "io.h"
#include "jks.h"
#include "password.h"
#include "pem.h"
#include "pkcs12.h"
#include "utf8.h"

namespace brelvantix {

Result<Bytes> read_key_file(const std::string& path) {
  return read_whole_file(path, kMaxKeyFileLen);
}

std::optional<Result<Bytes>> read_keystore_ahead(const KeySource& source) {
  const auto* keystore = std::get_if<KeySourceKeystore>(&source);
  if (keystore == nullptr || !keystore->store_pass) return std::nullopt;
  return read_key_file(keystore->path);
}

namespace {

// A file is PEM when, after leading white space (vertical tab excluded), it starts
// with "-----BEGIN".
bool looks_like_pem(ByteView file) {
  size_t i = 0;
  while (i < file.size() &&
         (file[i] == 9 || file[i] == 10 || file[i] == 12 || file[i] == 13 || file[i] == 32)) {
    ++i;
  }
  return as_text(file.subspan(i)).starts_with("-----BEGIN");
}

Result<std::vector<KeyBlock>> read_key_blocks(const std::string& path, Bytes file) {
  std::vector<KeyBlock> blocks;
  if (!looks_like_pem(file)) {
    blocks.push_back(KeyBlock{std::nullopt, std::move(file)});
    return blocks;
  }
  auto pem = parse_pem(file);
  if (!pem.ok()) return pem.error().context(path);
  for (PemBlock& block : pem.value()) {
    if (block.label.size() >= 11 && block.label.ends_with("PRIVATE KEY")) {
      blocks.push_back(KeyBlock{std::move(block.label), std::move(block.data)});
    }
  }
  if (blocks.empty()) return Error{"no PRIVATE KEY block in PEM file"}.context(path);
  return blocks;
}

Result<std::vector<Bytes>> read_cert_chain(const std::string& path, const Bytes& file) {
  std::vector<Bytes> chain;
  if (looks_like_pem(file)) {
    auto pem = parse_pem(file);
    if (!pem.ok()) return pem.error().context(path);
    for (PemBlock& block : pem.value()) {
      if (block.label == "CERTIFICATE") chain.push_back(std::move(block.data));
    }
  } else {
    size_t pos = 0;
    while (pos < file.size()) {
      auto header = read_der_header(file, pos);
      if (!header.ok()) return header.error().context(path);
      if (header.value().tag != 0x30) {
        return Error{"certificate file is neither PEM nor DER"}.context(path);
      }
      chain.emplace_back(file.begin() + static_cast<ptrdiff_t>(pos),
                         file.begin() + static_cast<ptrdiff_t>(header.value().end()));
      pos = header.value().end();
    }
  }
  if (chain.empty()) return Error{fmt::format("{}: no certificate found", path)};
  return chain;
}

Result<KeyMaterial> load_from_files(const KeySourceFiles& source) {
  auto key_file = read_key_file(source.key_path);
  if (!key_file.ok()) return key_file.error().context(source.key_path);
  auto cert_file = read_key_file(source.cert_path);
  if (!cert_file.ok()) return cert_file.error().context(source.cert_path);
  // The key file is judged before the certificate file.
  auto blocks = read_key_blocks(source.key_path, std::move(key_file).value());
  if (!blocks.ok()) return blocks.error();
  auto chain = read_cert_chain(source.cert_path, cert_file.value());
  if (!chain.ok()) return chain.error();
  auto material = build_key_material(std::move(blocks).value(), std::move(chain).value());
  if (!material.ok()) return material.error().context(source.key_path);
  return material;
}

// The entries of a keystore with the unprotect operation of its format.
struct KeystoreEntries {
  std::vector<KeyEntry> entries;
  UnprotectKey unprotect_key;
};

// JKS (magic 0xFEEDFEED).
Result<KeystoreEntries> read_jks_entries(ByteView file, const std::string& store_password) {
  auto entries = parse_jks_keystore(file, store_password);
  if (!entries.ok()) return entries.error();
  return KeystoreEntries{std::move(entries).value(), unprotect_jks_key};
}

// PKCS#12 (first byte 0x30).
Result<KeystoreEntries> read_pkcs12_entries(ByteView file, const std::string& store_password,
                                            const std::string& key_password,
                                            const std::optional<std::string>& alias,
                                            size_t decrypt_workers) {
  auto entries = read_pkcs12_keystore(file, store_password, key_password, alias, decrypt_workers);
  if (!entries.ok()) return entries.error();
  return KeystoreEntries{std::move(entries).value(), decrypt_key_bag};
}

constexpr uint32_t kJceksMagic = 0xcececece;
constexpr uint32_t kJksMagic = 0xfeedfeed;

Result<KeystoreEntries> read_keystore_entries(ByteView file, const std::string& store_password,
                                              const std::string& key_password,
                                              const std::optional<std::string>& alias,
                                              size_t decrypt_workers) {
  if (file.size() < 4) return Error{"not a JKS keystore"};
  const uint32_t magic = uint32_t{file[0]} << 24 | uint32_t{file[1]} << 16 |
                         uint32_t{file[2]} << 8 | uint32_t{file[3]};
  if (magic == kJceksMagic) {
    return Error{
        "JCEKS keystores are not supported (convert with keytool -importkeystore "
        "-deststoretype JKS)"};
  }
  if (magic == kJksMagic) return read_jks_entries(file, store_password);
  if (file[0] == 0x30) {
    return read_pkcs12_entries(file, store_password, key_password, alias, decrypt_workers);
  }
  return Error{"not a JKS keystore"};
}

struct KeystorePasswords {
  std::string store;
  std::string key;  // the store's where none is given
};

// Both passwords, read before the file: with two "stdin" sources the store password is
// the first line.
Result<KeystorePasswords> resolve_passwords(const KeySourceKeystore& source) {
  const PasswordsBeingRead reading;  // a terminal's echo off from the first to the last
  Result<std::string> store = resolve_password(*source.store_pass, "--ks-pass");
  if (!store.ok()) return store.error();
  if (!source.key_pass) return KeystorePasswords{store.value(), store.value()};
  Result<std::string> key = resolve_password(*source.key_pass, "--key-pass");
  if (!key.ok()) return key.error();
  return KeystorePasswords{std::move(store.value()), std::move(key.value())};
}

Result<KeyMaterial> load_from_keystore(const KeySourceKeystore& source,
                                       const KeyLoadInputs& inputs) {
  if (!source.store_pass) {
    return Error{"--ks-pass is required with --ks (pass:<pw>, env:<VAR>, file:<path> or stdin)"};
  }
  Result<KeystorePasswords> passwords = resolve_passwords(source);
  if (!passwords.ok()) return passwords.error();
  const std::string& store_password = passwords.value().store;
  const std::string& key_password = passwords.value().key;
  // The run usually read the file before the passwords were resolved; its read error
  // still comes after theirs, as if the file were read only now.
  std::optional<Result<Bytes>> own_file;
  if (!inputs.keystore_file) own_file.emplace(read_key_file(source.path));
  const Result<Bytes>& file = inputs.keystore_file ? *inputs.keystore_file : *own_file;
  if (!file.ok()) return file.error().context(source.path);
  auto keystore = read_keystore_entries(file.value(), store_password, key_password, source.alias,
                                        inputs.decrypt_workers);
  if (!keystore.ok()) return keystore.error().context(source.path);
  return select_key_entry(std::move(keystore.value().entries), source.alias, key_password,
                          keystore.value().unprotect_key, source.path);
}

}  // namespace

Result<KeyMaterial> load_key_material(const KeySource& source, const KeyLoadInputs& inputs) {
  if (const auto* files = std::get_if<KeySourceFiles>(&source)) return load_from_files(*files);
  return load_from_keystore(std::get<KeySourceKeystore>(source), inputs);
}

Result<DigestAlgorithm> wait_for_digest_algorithm(const KeyCell& cell) {
  const Result<KeyMaterial>& key = cell.key.wait();
  if (!key.ok()) return Error{"no key"};
  return key.value().digest_algorithm;
}

void load_key_into_cell(KeyCell& cell, const KeySource& source, const KeyLoadInputs& inputs) {
  const auto start = std::chrono::steady_clock::now();
  cell.key.set(load_key_material(source, inputs));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  cell.load_time.set(std::max(std::chrono::nanoseconds(0),
                              std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
}

}  // namespace brelvantix
