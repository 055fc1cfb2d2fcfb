// Password sources (pass:, env:, file: and stdin) and the UTF-16BE form in which the
// keystores hash a password.
#pragma once

#include <string>
#include <string_view>

#include "bytes.h"
#include "result.h"

namespace brelvantix {

// Turns a password source ("pass:<pw>", "env:<VAR>", "file:<path>", "stdin") into the
// password. `option` ("--ks-pass" or "--key-pass") goes in front of every message.
// "stdin" reads one line through the process-wide buffered reader of standard
// input, so a second "stdin" source gets the second line.
Result<std::string> resolve_password(std::string_view source, std::string_view option);

// While one lives, a terminal on standard input whose echo a password read turned off
// keeps it off until the last one ends, so that nothing typed between two passwords read
// one after the other (--ks-pass stdin --key-pass stdin) is shown. Without one, each
// read puts the terminal back as soon as it has its line.
class PasswordsBeingRead {
 public:
  PasswordsBeingRead();
  ~PasswordsBeingRead();
  PasswordsBeingRead(const PasswordsBeingRead&) = delete;
  PasswordsBeingRead& operator=(const PasswordsBeingRead&) = delete;
};

// Whether resolving `source` opens a file (a "file:" source): one descriptor while it
// is read.
bool password_source_opens_file(std::string_view source);

// The text without every carriage return and line feed at its end.
std::string_view strip_line_ending(std::string_view text);

// "{option}: stdin: {error}".
std::string format_stdin_error(std::string_view option, std::string_view error);

// The password as JKS hashes it, and PKCS#12 before its 00 00 terminator: UTF-16 code
// units (surrogate pairs above U+FFFF), each written high byte first. resolve_password
// gives only valid UTF-8; in any other text each invalid sequence counts as one U+FFFD
// (decode_utf8's rule).
Bytes password_to_utf16be(std::string_view password);

}  // namespace brelvantix
