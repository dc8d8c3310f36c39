// SPDX-License-Identifier: Apache-2.0
// BeaconCast: sends one IEC 62439-3 supervision frame on every configured
// card every 2 seconds, keeping each card's sequence number across restarts.
#include <cstdio>
#include <cstdlib>

#include "platform/linux/linux_platform.h"
#include "platform/process/broken_pipe.h"
#include "platform/process/console.h"
#include "sender/card_table.h"

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipe();
  platform::LinuxPlatform linuxPlatform;
  platform::Console console(stdout, stderr, platform::IsJournalStream(stdout), platform::IsJournalStream(stderr));
  return sender::RunBeaconCast(argc, argv, linuxPlatform, console, sender::BindingFor(getenv("BEACONCAST_SERVICE")));
}
