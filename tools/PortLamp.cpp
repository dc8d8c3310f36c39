// SPDX-License-Identifier: Apache-2.0
// PortLamp: sets the link-speed mode of one board (its link/activity LEDs).
#include <cstdio>

#include "boardctl/board_address.h"
#include "boardctl/boardctl.h"
#include "platform/process/broken_pipe.h"
#include "tools/help_request.h"

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipe();
  static constexpr tools::ToolHelp kHelp{"PortLamp",
    "Usage: PortLamp [board]\n"
    "Sets the link-speed mode of the redundancy board (its link/activity LEDs).\n"
    "Without a board index it asks for one on standard input; the board address\n"
    "is the index plus 0x58.\n"};
  // Only "--help" or "--version" as the single argument is answered here, with exit status 0 and
  // before any board-control call.
  if (tools::AnswerHelpRequest(kHelp, argc, argv, stdout)) return 0;
  // Per the usage text, a missing index is asked for on standard input; the address is the index
  // plus 0x58. The call's result is dropped and the exit status stays 0.
  SetLinkSpeedMode(boardctl::BoardAddress(boardctl::BoardIndex(argc, argv, stdin, stdout)));
  return 0;
}
