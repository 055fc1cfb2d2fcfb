// The signing of one APK from the alignment decision to the written output.
#pragma once

#include <string>
#include <string_view>

#include "apk.h"
#include "result.h"
#include "threads.h"

namespace brelvantix {

// The failure of an APK whose input changed (shrank, or a read saw a vanished page)
// while it was being signed, whatever step noticed it.
inline constexpr std::string_view kInputChanged = "input changed while it was being signed";

// From the alignment decision to the written output: the report text (empty without
// --timing) or the APK's error message.
Result<std::string> sign_apk(ApkContext& context, ThreadScope& scope);

}  // namespace brelvantix
