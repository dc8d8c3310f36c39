// SPDX-License-Identifier: Apache-2.0
#include "tools/mode_tool.h"

#include <cstdio>
#include <string>

#include "boardctl/board_address.h"
#include "boardctl/boardctl.h"
#include "tools/help_request.h"

namespace tools {
namespace {

// Each value goes out before the next library call, whatever standard output
// is: a file or a pipe would otherwise hold it until exit, and a call that
// hangs or crashes would take it along.
void ReportSuperIsolate(uint8_t board, uint8_t port, const char* portName) {
  printf("superIsolateValue of %s: %d\n", portName, SetSuperIsolate(board, port));
  fflush(stdout);
}

std::string Usage(const ModeToolTable& table) {
  const std::string name = table.name;
  return "Usage: " + name + " [board]\n"
         "Puts the redundancy board into " + table.mode + " operation and sets its LEDs from the link\n"
         "state of LAN A and LAN B (" + std::to_string(table.ledWhenBothLinks) + " when both have link, " +
         std::to_string(table.ledOtherwise) + " otherwise), after\n"
         "printing the super-isolate value of each port. Without a board index it\n"
         "asks for one on standard input; the board address is the index plus 0x58.\n";
}

}  // namespace

int RunModeTool(const ModeToolTable& table, int argc, const char* const* argv) {
  const std::string usage = Usage(table);
  if (AnswerHelpRequest({table.name, usage.c_str()}, argc, argv, stdout)) return 0;
  const uint8_t board = boardctl::BoardAddress(boardctl::BoardIndex(argc, argv, stdin, stdout));

  ReportSuperIsolate(board, BOARDCTL_PORT_LAN_A, "LAN A");
  ReportSuperIsolate(board, BOARDCTL_PORT_LAN_B, "LAN B");
  ReportSuperIsolate(board, BOARDCTL_PORT_INTERLINK, "LAN InterLink");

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
