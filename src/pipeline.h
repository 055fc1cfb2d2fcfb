// The signing of one APK from the alignment decision to the written output.
#pragma once

#include <string>

#include "apk.h"
#include "result.h"
#include "threads.h"

namespace brelvantix {

// From the alignment decision to the written output: the report text (empty without
// --timing) or the APK's error message (explain_failure's). A temporary file it made is
// removed on failure; the message names one that could not be.
Result<std::string> sign_apk(ApkContext& context, ThreadScope& scope);

// What an APK that failed with `failure` is told: "input changed while it was being
// signed" when the input is no longer as it was opened (whatever step noticed first: a
// record read from a vanished page, a short copy, another length), unless the failure
// came after our own in-place write; else `failure`.
Error explain_failure(const ApkInput& input, Error failure);

}  // namespace brelvantix
