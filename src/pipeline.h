// The signing of one APK from the alignment decision to the written output.
#pragma once

#include <string>

#include "apk.h"
#include "result.h"
#include "threads.h"

namespace brelvantix {

// From the alignment decision to the written output: the report text (empty without
// --timing) or the APK's error message.
Result<std::string> sign_apk(ApkContext& context, ThreadScope& scope);

}  // namespace brelvantix
