#include <cstdio>

#include <fmt/core.h>

#include "main.h"

namespace brelvantix {

Status run(const std::vector<std::string>&) {
  return Error{"signing is not available in this build"};
}

int run_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  Status status = run(args);
  if (!status.ok()) {
    fmt::print(stderr, "brelvantix: error: {}\n", status.error().message);
    return 1;
  }
  return 0;
}

}  // namespace brelvantix
