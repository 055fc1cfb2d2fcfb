// The PEM parser: labelled base64 blocks.
#pragma once

#include <string>
#include <vector>

#include "bytes.h"
#include "result.h"

namespace brelvantix {

struct PemBlock {
  std::string label;  // of the BEGIN line, e.g. "CERTIFICATE"
  Bytes data;         // decoded base64
};

// The completed blocks in the order of their END lines (possibly none). Messages:
// "PEM file is not valid UTF-8", "PEM END without BEGIN", "invalid base64 character
// '*'" (the form of the last).
Result<std::vector<PemBlock>> parse_pem(ByteView bytes);

}  // namespace brelvantix
