// SPDX-License-Identifier: Apache-2.0
// Room tools/: the four board tools. Use boardctl and platform/process.
//
// The one body of UseTwinLan and UseRingLan, which differ only by this table.
#pragma once

#include <cstdint>

namespace tools {

struct ModeToolTable {
  const char* name;  // "UseTwinLan"
  const char* mode;  // "PRP"
  int32_t (*modeOperation)(uint8_t boardAddress);  // UseTwinLan or UseRingLan
  int32_t ledWhenBothLinks;
  int32_t ledOtherwise;
};

// The tool; "--help" or "--version" alone is answered before any library call.
int RunModeTool(const ModeToolTable& table, int argc, const char* const* argv);

}  // namespace tools
