// SPDX-License-Identifier: Apache-2.0
// UseTwinLan: puts one board into PRP operation and sets its LEDs from the
// link state of LAN A and LAN B.
#include "boardctl/boardctl.h"
#include "platform/process/broken_pipe.h"
#include "tools/mode_tool.h"

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipe();
  static constexpr tools::ModeToolTable kPrp{"UseTwinLan", "PRP", UseTwinLan, 0, 5};
  return tools::RunModeTool(kPrp, argc, argv);
}
