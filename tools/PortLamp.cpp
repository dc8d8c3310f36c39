// SPDX-License-Identifier: Apache-2.0
// PortLamp: sets the link-speed mode of one board (its link/activity LEDs).
#include <cstdio>

#include "boardctl/board_address.h"
#include "boardctl/boardctl.h"
#include "platform/process/broken_pipe.h"

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipe();
  SetLinkSpeedMode(boardctl::BoardAddress(boardctl::BoardIndex(argc, argv, stdin, stdout)));
  return 0;
}
