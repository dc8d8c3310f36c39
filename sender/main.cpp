// BeaconCast: sends one IEC 62439-3 supervision frame on every configured
// card every 2 seconds, keeping each card's sequence number across restarts.
#include <cstdio>

#include "platform/console.h"
#include "platform/linux_platform.h"
#include "sender/card_table.h"
#include "sender/transmit_cycle.h"

int main(int argc, char** argv) {
  platform::LinuxPlatform linuxPlatform;
  platform::Console console(stdout);
  // Owned here for the life of the process, like everything start-up creates.
  static sender::Sender beaconCast;
  if (sender::StartUp(argc, argv, linuxPlatform, console, beaconCast) == sender::StartUpResult::kStop) return 0;
  sender::RunTransmitCycle(beaconCast.cards, linuxPlatform, console);
}
