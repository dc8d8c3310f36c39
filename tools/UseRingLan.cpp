// SPDX-License-Identifier: Apache-2.0
// UseRingLan: puts one board into HSR operation and sets its LEDs from the
// link state of LAN A and LAN B.
#include "boardctl/boardctl.h"
#include "platform/process/broken_pipe.h"
#include "tools/mode_tool.h"

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipe();
  static constexpr tools::ModeToolTable kHsr{"UseRingLan", "HSR", UseRingLan, 1, 6};
  return tools::RunModeTool(kHsr, argc, argv);
}
