// TEMPORARY: stands in for key loading until that module is merged.
#include <chrono>

#include "keys.h"
#include "main.h"

namespace brelvantix {

void load_key_into_cell(KeyCell& cell, const KeySource&) {
  cell.key.set(Error{"key loading is not available in this build"});
  cell.load_time.set(std::chrono::nanoseconds(0));
}

}  // namespace brelvantix
