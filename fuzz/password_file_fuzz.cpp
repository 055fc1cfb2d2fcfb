// resolve_password's file: source on a file holding the fuzzer's bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "der.h"
#include "fuzz_util.h"
#include "key_material.h"
#include "keystore.h"
#include "password.h"
#include "pem.h"
#include "utf8.h"

using namespace brelvantix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& path = *[] {
    char name[] = "/tmp/brelvantix-fuzz-password-XXXXXX";
    int fd = ::mkstemp(name);
    FUZZ_CHECK(fd >= 0);
    ::close(fd);
    static std::string made(name);
    std::atexit([] { ::unlink(made.c_str()); });
    return &made;
  }();
  Fd file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  FUZZ_CHECK(file.valid());
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(file.get(), data + done, size - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  file.reset();
  Result<std::string> password = resolve_password("file:" + path, "--ks-pass");
  // The answer worked out here: the bytes up to and including the first line feed (or
  // all of them), which must be UTF-8, without the line endings at their end.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t line_feed = text.find('\n');
  std::string_view line = line_feed == text.npos ? text : text.substr(0, line_feed + 1);
  const bool utf8 = is_valid_utf8_text(line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (utf8) {
    FUZZ_CHECK(password.ok() && password.value() == line);
  } else {
    FUZZ_CHECK(!password.ok() && password.error().message ==
                                     "--ks-pass: " + path + ": stream did not contain valid UTF-8");
  }
  return 0;
}
