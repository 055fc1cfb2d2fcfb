// Password sources: pass:, env:, file: and stdin.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace brelvantix {

// Turns a password source ("pass:<pw>", "env:<VAR>", "file:<path>", "stdin") into the
// password. `option` ("--ks-pass" or "--key-pass") goes in front of every message.
// "stdin" reads one line through the process-wide buffered reader of standard
// input, so a second "stdin" source gets the second line.
Result<std::string> resolve_password(std::string_view source, std::string_view option);

// The text without every carriage return and line feed at its end.
std::string_view strip_line_ending(std::string_view text);

// "{option}: stdin: {error}".
std::string format_stdin_error(std::string_view option, std::string_view error);

}  // namespace brelvantix
