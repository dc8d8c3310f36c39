#include "tools/mode_tool.h"

#include <cstdio>

#include "boardctl/board_address.h"
#include "boardctl/boardctl.h"

namespace tools {

int RunModeTool(const ModeToolTable& table, int argc, const char* const* argv) {
  const uint8_t board = boardctl::BoardAddress(boardctl::BoardIndex(argc, argv, stdin, stdout));

  printf("superIsolateValue of LAN A: %d\n", SetSuperIsolate(board, BOARDCTL_PORT_LAN_A));
  printf("superIsolateValue of LAN B: %d\n", SetSuperIsolate(board, BOARDCTL_PORT_LAN_B));
  printf("superIsolateValue of LAN InterLink: %d\n", SetSuperIsolate(board, BOARDCTL_PORT_INTERLINK));

  table.modeOperation(board);
  SetLinkSpeedMode(board);
  InvertFiberSDFromPin(board);

  const int32_t linkA = GetLinkStatus(board, BOARDCTL_PORT_LAN_A);
  const int32_t linkB = GetLinkStatus(board, BOARDCTL_PORT_LAN_B);
  const int32_t led = (linkA != 0 && linkB != 0) ? table.ledWhenBothLinks : table.ledOtherwise;
  ConfigureGpioMode(board, led);
  SetLedValue(board, led);
  return 0;
}

}  // namespace tools
