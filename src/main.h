// The command line, the job driver and the signing of one APK.
#pragma once

#include <string>
#include <vector>

#include "result.h"

namespace brelvantix {

// The whole run: options, key loading, jobs, report. Writes only the usage text
// (stdout) and the per-APK lines and summary (stderr); every error comes back here.
Status run(const std::vector<std::string>& args);

// Turns the process arguments into text and calls run(); returns the exit status.
int run_main(int argc, char** argv);

}  // namespace brelvantix
