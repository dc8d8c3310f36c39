// SPDX-License-Identifier: Apache-2.0
// PinLamp <board index> <configure-only flag> <LED value>: configures a
// board's LED GPIO output for the LED value and, unless the flag is non-zero,
// drives the LEDs to that value. Without all three arguments it does nothing.
#include "boardctl/board_address.h"
#include "boardctl/boardctl.h"
#include "platform/process/broken_pipe.h"
#include "tools/help_request.h"

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipe();
  static constexpr tools::ToolHelp kHelp{"PinLamp",
    "Usage: PinLamp <board> <configure-only> <LED value>\n"
    "Configures the board's LED GPIO output for the LED value and, unless\n"
    "configure-only is non-zero, drives the LEDs to that value. With fewer than\n"
    "three arguments it does nothing.\n"};
  if (tools::AnswerHelpRequest(kHelp, argc, argv, stdout)) return 0;
  if (argc < 4) return 0;
  const int32_t index = boardctl::NumberFromArgument(argv[1]);
  const int32_t configureOnly = boardctl::NumberFromArgument(argv[2]);
  const int32_t ledValue = boardctl::NumberFromArgument(argv[3]);
  const uint8_t board = boardctl::BoardAddress(index);
  ConfigureGpioMode(board, ledValue);
  if (configureOnly == 0) SetLedValue(board, ledValue);
  return 0;
}
