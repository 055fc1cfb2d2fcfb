#include "keys.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "jks.h"
#include "pkcs12.h"

namespace brelvantix {

// ---- The DER reader ----

Result<DerHeader> read_der_header(ByteView bytes, size_t pos) {
  const size_t n = bytes.size();
  if (pos >= n) return Error{"truncated or malformed DER"};
  const uint8_t tag = bytes[pos];
  // The high-tag-number test comes first, so a lone such byte at the end names it.
  if ((tag & 0x1f) == 0x1f) return Error{"multi-byte DER tags are not supported"};
  if (pos + 1 >= n) return Error{"truncated or malformed DER"};
  const uint8_t first = bytes[pos + 1];
  size_t length = first;
  size_t content_start = pos + 2;
  if (first >= 0x80) {
    const size_t k = first & 0x7f;
    if (k == 0 || k > 4) return Error{"unsupported DER length encoding"};
    if (k > n - pos - 2) return Error{"truncated or malformed DER"};
    length = 0;
    for (size_t i = 0; i < k; ++i) length = (length << 8) | bytes[pos + 2 + i];
    content_start += k;
  }
  if (length > n - content_start) return Error{"truncated or malformed DER"};
  return DerHeader{content_start, tag, length};
}

Result<DerHeader> expect_der_tag(ByteView bytes, size_t pos, uint8_t tag) {
  auto header = read_der_header(bytes, pos);
  if (!header.ok()) return header.error();
  if (header.value().tag != tag) {
    return Error{fmt::format("expected DER tag {:#04x}, found {:#04x} at offset {}", tag,
                             header.value().tag, pos)};
  }
  return header;
}

Result<size_t> skip_der_element(ByteView bytes, size_t pos) {
  auto header = read_der_header(bytes, pos);
  if (!header.ok()) return header.error();
  return header.value().end();
}

// ---- UTF-8 ----


namespace {

// Decodes the code point starting at `i` of valid UTF-8 and advances `i`.
uint32_t next_code_point(std::string_view text, size_t& i) {
  const uint8_t b = static_cast<uint8_t>(text[i]);
  size_t len = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : 4;
  uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3f);
  i += len;
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    if (!is_white_space(next_code_point(text, next))) break;
    start = next;
  }
  size_t end = start;
  for (size_t i = start; i < text.size();) {
    if (!is_white_space(next_code_point(text, i))) end = i;
  }
  return text.substr(start, end - start);
}

// The character whose code point is `byte`, in the quoted, escaped form of a message.
std::string quoted_char(uint8_t byte) {
  if (byte == '\'') return "'\\''";
  if (byte == '\\') return "'\\\\'";
  if (byte == 0) return "'\\0'";
  if (byte == '\t') return "'\\t'";
  if (byte == '\r') return "'\\r'";
  if (byte == '\n') return "'\\n'";
  if (byte >= 0x20 && byte < 0x7f) return fmt::format("'{}'", static_cast<char>(byte));
  if (byte >= 0xa1 && byte != 0xad) {
    // Printable Latin-1 characters stand for themselves, written as UTF-8.
    std::string out = "'";
    out += static_cast<char>(0xc0 | (byte >> 6));
    out += static_cast<char>(0x80 | (byte & 0x3f));
    return out + "'";
  }
  return fmt::format("'\\u{{{:x}}}'", byte);
}

int base64_value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Lenient on purpose: padding, blanks and the bit count are not judged; the standard
// and URL-safe alphabets are accepted together.
Result<Bytes> decode_base64(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  uint32_t accumulator = 0;
  int pending = 0;
  for (char ch : text) {
    const uint8_t c = static_cast<uint8_t>(ch);
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '=') continue;
    const int v = base64_value(c);
    if (v < 0) return Error{fmt::format("invalid base64 character {}", quoted_char(c))};
    accumulator = (accumulator << 6) | static_cast<uint32_t>(v);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<uint8_t>(accumulator >> pending));
    }
    accumulator &= (1u << pending) - 1;
  }
  return out;
}

}  // namespace

// ---- The PEM parser ----

Result<std::vector<PemBlock>> parse_pem(ByteView bytes) {
  if (!is_valid_utf8(bytes)) return Error{"PEM file is not valid UTF-8"};
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<PemBlock> blocks;
  std::optional<std::string> open_label;
  std::string buffer;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t newline = text.find('\n', pos);
    std::string_view line;
    if (newline == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, newline - pos);
      pos = newline + 1;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.size() >= 11 && line.starts_with("-----BEGIN ")) {
      std::string_view label = line.substr(11);
      while (!label.empty() && label.back() == '-') label.remove_suffix(1);
      open_label = std::string(trim_white_space(label));
      buffer.clear();
    } else if (line.size() >= 9 && line.starts_with("-----END ")) {
      if (!open_label) return Error{"PEM END without BEGIN"};
      auto data = decode_base64(buffer);
      if (!data.ok()) return data.error();
      blocks.push_back(PemBlock{std::move(*open_label), std::move(data).value()});
      open_label.reset();
      buffer.clear();
    } else if (open_label && !line.empty() && line.find(':') == std::string_view::npos) {
      buffer += line;
    }
  }
  return blocks;
}

// ---- Aliases ----

std::string unicode_lower_case(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_len = 0;
  u_strFromUTF8WithSub(nullptr, 0, &utf16_len, text.data(), static_cast<int32_t>(text.size()),
                       0xfffd, nullptr, &status);
  std::u16string utf16(static_cast<size_t>(utf16_len), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), utf16_len, nullptr, text.data(),
                       static_cast<int32_t>(text.size()), 0xfffd, nullptr, &status);
  CHECK(U_SUCCESS(status));
  // The root locale: the language-neutral full mapping (final sigma included).
  status = U_ZERO_ERROR;
  int32_t lower_len = u_strToLower(nullptr, 0, utf16.data(), utf16_len, "", &status);
  std::u16string lower(static_cast<size_t>(lower_len), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), lower_len, utf16.data(), utf16_len, "", &status);
  CHECK(U_SUCCESS(status));
  status = U_ZERO_ERROR;
  int32_t utf8_len = 0;
  u_strToUTF8(nullptr, 0, &utf8_len, lower.data(), lower_len, &status);
  std::string out(static_cast<size_t>(utf8_len), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), utf8_len, nullptr, lower.data(), lower_len, &status);
  CHECK(U_SUCCESS(status));
  return out;
}

// ---- PKCS#12 bags ----

bool key_bag_matches_alias(const KeyBag& bag, const std::optional<std::string>& alias) {
  if (!alias) return true;
  if (!bag.friendly_name) return false;
  return unicode_lower_case(*bag.friendly_name) == unicode_lower_case(*alias);
}

namespace {
bool equal_bytes(ByteView a, ByteView b) { return std::ranges::equal(a, b); }
}  // namespace

const KeyBagResult* find_decrypted_bag(const std::vector<KeyBagResult>& results, ByteView der) {
  for (const KeyBagResult& r : results) {
    if (equal_bytes(r.der, der)) return &r;
  }
  return nullptr;
}

std::optional<size_t> find_cert_bag_by_key_id(const std::vector<CertBag>& bags, ByteView key_id) {
  for (size_t i = 0; i < bags.size(); ++i) {
    if (bags[i].local_key_id && equal_bytes(*bags[i].local_key_id, key_id)) return i;
  }
  return std::nullopt;
}

std::pair<KeyEntryKind, Bytes> decrypted_bag_to_entry(const KeyBagResult& result) {
  if (result.result.ok()) return {KeyEntryKind::Plain, result.result.value()};
  const std::string& message = result.result.error().message;
  return {KeyEntryKind::Failed, Bytes(message.begin(), message.end())};
}

// ---- Key-entry selection ----

namespace {
std::string alias_list(const std::vector<KeyEntry>& entries) {
  std::string out;
  for (const KeyEntry& e : entries) {
    if (!out.empty()) out += ", ";
    out += e.alias;
  }
  return out;
}
}  // namespace

Result<KeyMaterial> select_key_entry(std::vector<KeyEntry> entries,
                                     const std::optional<std::string>& alias,
                                     const std::string& key_password,
                                     const UnprotectKey& unprotect_key, const std::string& path) {
  size_t index = 0;
  if (!alias) {
    if (entries.empty()) return Error{fmt::format("{}: keystore contains no key entries", path)};
    if (entries.size() > 1) {
      return Error{
          fmt::format("{}: keystore has {} key entries, --ks-key-alias is required (available: {})",
                      path, entries.size(), alias_list(entries))};
    }
  } else {
    const std::string wanted = unicode_lower_case(*alias);
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const KeyEntry& e) { return e.alias == wanted; });
    if (it == entries.end()) {
      return Error{fmt::format("{}: key alias {} not found (available: {})", path, *alias,
                               alias_list(entries))};
    }
    index = static_cast<size_t>(it - entries.begin());
  }
  KeyEntry& entry = entries[index];
  Bytes key;
  switch (entry.kind) {
    case KeyEntryKind::Plain:
      key = std::move(entry.payload);
      break;
    case KeyEntryKind::Failed:
      return Error{fmt::format("{}: alias {}: {}", path, entry.alias,
                               std::string_view(reinterpret_cast<const char*>(entry.payload.data()),
                                                entry.payload.size()))};
    case KeyEntryKind::Protected: {
      auto unprotected = unprotect_key(entry.protected_key, key_password);
      if (!unprotected.ok()) {
        return Error{
            fmt::format("{}: alias {}: {}", path, entry.alias, unprotected.error().message)};
      }
      key = std::move(unprotected).value();
      break;
    }
  }
  if (entry.chain.empty()) {
    return Error{fmt::format("{}: alias {} has no certificate chain", path, entry.alias)};
  }
  std::vector<KeyBlock> blocks;
  blocks.push_back(KeyBlock{std::string("PRIVATE KEY"), std::move(key)});
  auto material = build_key_material(std::move(blocks), std::move(entry.chain));
  if (!material.ok()) {
    return Error{fmt::format("{}: alias {}: {}", path, entry.alias, material.error().message)};
  }
  return material;
}

// ---- Password sources ----

std::string_view strip_line_ending(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

std::string format_stdin_error(std::string_view option, std::string_view error) {
  return fmt::format("{}: stdin: {}", option, error);
}

namespace {

constexpr size_t kReadChunk = 8192;
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

std::string_view as_text(ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { ::close(fd_); }

 private:
  int fd_;
};

// The first line of a file, line feed included, read in chunks so that a huge
// file is never read past its first line.
Result<Bytes> read_first_line(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error();
  FileCloser closer(fd);
  Bytes line;
  uint8_t chunk[kReadChunk];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (got == 0) return line;
    const uint8_t* begin = chunk;
    const uint8_t* end = chunk + got;
    const uint8_t* newline = std::find(begin, end, uint8_t{'\n'});
    if (newline != end) {
      line.insert(line.end(), begin, newline + 1);
      return line;
    }
    line.insert(line.end(), begin, end);
  }
}

// Standard input is read through one process-wide buffer, so bytes after a line
// stay there for the next reader.
struct StdinReader {
  std::mutex mutex;
  Bytes buffer;
  bool at_end = false;
};

StdinReader& stdin_reader() {
  static StdinReader reader;
  return reader;
}

// One line (up to and including the line feed, or to the end of input).
Result<Bytes> read_stdin_line() {
  StdinReader& reader = stdin_reader();
  std::lock_guard<std::mutex> lock(reader.mutex);
  size_t scanned = 0;
  for (;;) {
    auto newline = std::find(reader.buffer.begin() + static_cast<ptrdiff_t>(scanned),
                             reader.buffer.end(), uint8_t{'\n'});
    if (newline != reader.buffer.end() || reader.at_end) {
      auto end = newline == reader.buffer.end() ? newline : newline + 1;
      Bytes line(reader.buffer.begin(), end);
      reader.buffer.erase(reader.buffer.begin(), end);
      return line;
    }
    scanned = reader.buffer.size();
    uint8_t chunk[kReadChunk];
    ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) {  // a closed standard input is an empty one
        reader.at_end = true;
        continue;
      }
      return errno_error();
    }
    if (got == 0) reader.at_end = true;
    const uint8_t* begin = chunk;
    reader.buffer.insert(reader.buffer.end(), begin, begin + got);
  }
}

}  // namespace

Result<std::string> resolve_password(std::string_view source, std::string_view option) {
  if (source.starts_with("pass:")) return std::string(source.substr(5));
  if (source.starts_with("env:")) {
    const std::string name(source.substr(4));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value == nullptr ||
        !is_valid_utf8(text_bytes(value))) {
      return Error{fmt::format("{}: environment variable {} is not set", option, name)};
    }
    return std::string(value);
  }
  if (source.starts_with("file:")) {
    const std::string path(source.substr(5));
    auto line = read_first_line(path);
    if (!line.ok()) return Error{fmt::format("{}: {}: {}", option, path, line.error().message)};
    if (!is_valid_utf8(line.value()))
      return Error{fmt::format("{}: {}: {}", option, path, kNotUtf8)};
    return std::string(strip_line_ending(as_text(line.value())));
  }
  if (source == "stdin") {
    auto line = read_stdin_line();
    if (!line.ok()) return Error{format_stdin_error(option, line.error().message)};
    if (!is_valid_utf8(line.value())) return Error{format_stdin_error(option, kNotUtf8)};
    return std::string(strip_line_ending(as_text(line.value())));
  }
  return Error{
      fmt::format("{}: expected pass:<password>, env:<VAR>, file:<path> or stdin", option)};
}

// ---- Certificates ----

Result<ByteView> spki_public_key(ByteView spki) {
  auto outer = expect_der_tag(spki, 0, 0x30);
  if (!outer.ok()) return outer.error();
  auto after_algorithm = skip_der_element(spki, outer.value().content_start);
  if (!after_algorithm.ok()) return after_algorithm.error();
  auto bits = expect_der_tag(spki, after_algorithm.value(), 0x03);
  if (!bits.ok()) return bits.error();
  ByteView content = bits.value().content(spki);
  if (content.empty() || content[0] != 0) {
    return Error{"unexpected BIT STRING padding in SubjectPublicKeyInfo"};
  }
  return content.subspan(1);
}

namespace {

// The position of the TBSCertificate's first field after the optional version.
Result<size_t> tbs_fields_start(ByteView cert) {
  auto certificate = expect_der_tag(cert, 0, 0x30);
  if (!certificate.ok()) return certificate.error();
  auto tbs = expect_der_tag(cert, certificate.value().content_start, 0x30);
  if (!tbs.ok()) return tbs.error();
  size_t pos = tbs.value().content_start;
  auto first = read_der_header(cert, pos);
  if (!first.ok()) return first.error();
  if (first.value().tag == 0xa0) pos = first.value().end();
  return pos;
}

// The leaf's SubjectPublicKeyInfo element, header included.
Result<ByteView> locate_spki(ByteView cert) {
  auto pos = tbs_fields_start(cert);
  if (!pos.ok()) return pos.error();
  size_t p = pos.value();
  // serial number, signature algorithm, issuer, validity, subject
  for (int i = 0; i < 5; ++i) {
    auto next = skip_der_element(cert, p);
    if (!next.ok()) return next.error();
    p = next.value();
  }
  auto spki = expect_der_tag(cert, p, 0x30);
  if (!spki.ok()) return spki.error();
  return cert.subspan(p, spki.value().end() - p);
}

}  // namespace

Result<IssuerAndSubject> cert_issuer_and_subject(ByteView cert) {
  auto pos = tbs_fields_start(cert);
  if (!pos.ok()) return pos.error();
  size_t p = pos.value();
  for (int i = 0; i < 2; ++i) {  // serial number, signature algorithm
    auto next = skip_der_element(cert, p);
    if (!next.ok()) return next.error();
    p = next.value();
  }
  auto issuer = read_der_header(cert, p);
  if (!issuer.ok()) return issuer.error();
  ByteView issuer_bytes = cert.subspan(p, issuer.value().end() - p);
  auto after_validity = skip_der_element(cert, issuer.value().end());
  if (!after_validity.ok()) return after_validity.error();
  p = after_validity.value();
  auto subject = read_der_header(cert, p);
  if (!subject.ok()) return subject.error();
  return IssuerAndSubject{issuer_bytes, cert.subspan(p, subject.value().end() - p)};
}

// ---- Private keys and key material ----

namespace {

constexpr uint8_t kIdEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr uint8_t kPrime256v1[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr size_t kEcScalarLen = 32;

constexpr std::string_view kEcMismatch =
    "EC private key does not match the certificate's public key, or is not P-256";
constexpr std::string_view kEncryptedKey =
    "encrypted PKCS#8 keys are not supported; decrypt with `openssl pkcs8 -in key.pem -out "
    "key.pk8 -nocrypt`";
constexpr std::string_view kUnsupportedKey =
    "unsupported private key: expected unencrypted PKCS#8 (or PKCS#1) RSA 2048..8192-bit, or "
    "PKCS#8 / SEC1 EC P-256";

// The private key of a SEC1 ECPrivateKey element, or nothing.
std::optional<ByteView> ec_private_key_octets(ByteView ec) {
  auto sequence = expect_der_tag(ec, 0, 0x30);
  if (!sequence.ok()) return std::nullopt;
  auto after_version = skip_der_element(ec, sequence.value().content_start);
  if (!after_version.ok()) return std::nullopt;
  auto key = expect_der_tag(ec, after_version.value(), 0x04);
  if (!key.ok()) return std::nullopt;
  return key.value().content(ec);
}

// Our own reading of SEC1 and PKCS#8 EC keys, for the keys libcrypto's strict
// PKCS#8 reader refuses (such as those without the public key): the scalar only,
// brought to 32 bytes. Nothing when the block is not such a key.
std::optional<std::array<uint8_t, kEcScalarLen>> ec_scalar(ByteView block) {
  auto outer = expect_der_tag(block, 0, 0x30);
  if (!outer.ok()) return std::nullopt;
  auto second_pos = skip_der_element(block, outer.value().content_start);
  if (!second_pos.ok()) return std::nullopt;
  auto second = read_der_header(block, second_pos.value());
  if (!second.ok()) return std::nullopt;
  std::optional<ByteView> key;
  if (second.value().tag == 0x04) {
    key = ec_private_key_octets(block);  // SEC1
  } else if (second.value().tag == 0x30) {
    // PKCS#8: the AlgorithmIdentifier, then the ECPrivateKey in an OCTET STRING.
    auto oid = expect_der_tag(block, second.value().content_start, 0x06);
    if (!oid.ok() || !std::ranges::equal(oid.value().content(block), kIdEcPublicKey)) {
      return std::nullopt;
    }
    auto curve = read_der_header(block, oid.value().end());
    if (curve.ok() && curve.value().tag == 0x06 &&
        !std::ranges::equal(curve.value().content(block), kPrime256v1)) {
      return std::nullopt;
    }
    auto wrapped = expect_der_tag(block, second.value().end(), 0x04);
    if (!wrapped.ok()) return std::nullopt;
    key = ec_private_key_octets(wrapped.value().content(block));
  }
  if (!key) return std::nullopt;
  ByteView octets = *key;
  while (octets.size() > kEcScalarLen) {
    if (octets[0] != 0) return std::nullopt;
    octets = octets.subspan(1);
  }
  std::array<uint8_t, kEcScalarLen> scalar{};
  std::copy(octets.begin(), octets.end(), scalar.end() - static_cast<ptrdiff_t>(octets.size()));
  return scalar;
}

// One key block: a key pair, or the message of this block.
Result<SigningKey> key_from_block(const KeyBlock& block, ByteView cert_public_key) {
  if (auto rsa = rsa_key_from_pkcs8(block.der); rsa.ok()) return rsa;
  if (auto rsa = rsa_key_from_pkcs1(block.der); rsa.ok()) return rsa;
  if (auto ec = ecdsa_p256_key_from_pkcs8(block.der); ec.ok()) return ec;
  if (auto scalar = ec_scalar(block.der)) {
    auto ec = ecdsa_p256_key_from_scalar(*scalar, cert_public_key);
    if (ec.ok()) return ec;
    return Error{std::string(kEcMismatch)};
  }
  if (block.label == "ENCRYPTED PRIVATE KEY") return Error{std::string(kEncryptedKey)};
  return Error{std::string(kUnsupportedKey)};
}

}  // namespace

Result<KeyMaterial> build_key_material(std::vector<KeyBlock> blocks, std::vector<Bytes> chain) {
  CHECK(!chain.empty());
  auto spki = locate_spki(chain.front());
  if (!spki.ok()) {
    return Error{"cannot locate SubjectPublicKeyInfo in certificate: " + spki.error().message};
  }
  auto cert_public_key = spki_public_key(spki.value());
  if (!cert_public_key.ok()) return cert_public_key.error();

  std::optional<SigningKey> key;
  Error last{"no key found"};
  for (const KeyBlock& block : blocks) {
    auto attempt = key_from_block(block, cert_public_key.value());
    if (attempt.ok()) {
      key = std::move(attempt).value();
      break;
    }
    last = attempt.error();
  }
  if (!key) return last;

  KeyMaterial material;
  material.spki.assign(spki.value().begin(), spki.value().end());
  if (key->kind() == KeyKind::Rsa) {
    const bool sha512 = key->bits() >= 3073;
    material.key = key->with_sha512(sha512);
    material.digest_algorithm = sha512 ? kSha512 : kSha256;
    material.signature_algorithm_id = sha512 ? 0x0104 : 0x0103;
    material.description =
        fmt::format("RSA-{} / PKCS#1 v1.5 / {}", key->bits(), sha512 ? "SHA-512" : "SHA-256");
  } else {
    material.key = *key;
    material.digest_algorithm = kSha256;
    material.signature_algorithm_id = 0x0201;
    material.description = "ECDSA P-256 / SHA-256";
  }
  material.cert_chain = std::move(chain);
  return material;
}

// ---- Key loading ----

Result<Bytes> read_key_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error();
  FileCloser closer(fd);
  // Grown as bytes arrive, never from the file's size: a pipe or /dev/zero has none.
  // One byte past the limit is room enough to tell a file of exactly the limit from
  // a longer one.
  constexpr size_t kFirstBuffer = 65536;
  Bytes out;
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      out.resize(std::min(std::max(kFirstBuffer, out.size() * 2), kMaxKeyFileLen + 1));
    }
    const ssize_t got = ::read(fd, out.data() + have, out.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
    if (have > kMaxKeyFileLen) return Error{"larger than 64 MiB"};
  }
  out.resize(have);
  return out;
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

Result<KeyMaterial> load_from_keystore(const KeySourceKeystore& source,
                                       const KeyLoadInputs& inputs) {
  if (!source.store_pass) {
    return Error{"--ks-pass is required with --ks (pass:<pw>, env:<VAR>, file:<path> or stdin)"};
  }
  // Both passwords before the file: with two "stdin" sources the store password is
  // the first line.
  auto store_password = resolve_password(*source.store_pass, "--ks-pass");
  if (!store_password.ok()) return store_password.error();
  std::string key_password = store_password.value();
  if (source.key_pass) {
    auto resolved = resolve_password(*source.key_pass, "--key-pass");
    if (!resolved.ok()) return resolved.error();
    key_password = std::move(resolved).value();
  }
  // The run usually read the file before the passwords were resolved; its read error
  // still comes after theirs, as if the file were read only now.
  std::optional<Result<Bytes>> own_file;
  if (!inputs.keystore_file) own_file.emplace(read_key_file(source.path));
  const Result<Bytes>& file = inputs.keystore_file ? *inputs.keystore_file : *own_file;
  if (!file.ok()) return file.error().context(source.path);
  auto keystore = read_keystore_entries(file.value(), store_password.value(), key_password,
                                        source.alias, inputs.decrypt_workers);
  if (!keystore.ok()) return keystore.error().context(source.path);
  return select_key_entry(std::move(keystore.value().entries), source.alias, key_password,
                          keystore.value().unprotect_key, source.path);
}

}  // namespace

Result<KeyMaterial> load_key_material(const KeySource& source, const KeyLoadInputs& inputs) {
  if (const auto* files = std::get_if<KeySourceFiles>(&source)) return load_from_files(*files);
  return load_from_keystore(std::get<KeySourceKeystore>(source), inputs);
}

void load_key_into_cell(KeyCell& cell, const KeySource& source, const KeyLoadInputs& inputs) {
  const auto start = std::chrono::steady_clock::now();
  cell.key.set(load_key_material(source, inputs));
  // Never leave a waiter blocked, whatever happened above.
  cell.key.set(Result<KeyMaterial>(Error{"loading the key failed"}));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  cell.load_time.set(std::max(std::chrono::nanoseconds(0),
                              std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
}

}  // namespace brelvantix
