// resolve_password's file: source on a file holding the fuzzer's bytes.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "fuzz_util.h"
#include "keys.h"

using namespace brelvantix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    char name[] = "/tmp/brelvantix-fuzz-password-XXXXXX";
    int fd = ::mkstemp(name);
    FUZZ_CHECK(fd >= 0);
    ::close(fd);
    return std::string(name);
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
  if (password.ok()) {
    const std::string& p = password.value();
    FUZZ_CHECK(p.size() <= size);
    FUZZ_CHECK(p.empty() || (p.back() != '\n' && p.back() != '\r'));
    FUZZ_CHECK(p.find('\n') == std::string::npos);
    FUZZ_CHECK(is_valid_utf8_text(p));
    FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(data), p.size()) == p);
  } else {
    FUZZ_CHECK(password.error().message.starts_with("--ks-pass: " + path + ": "));
  }
  return 0;
}
