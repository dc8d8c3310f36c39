// SPDX-License-Identifier: Apache-2.0
// BeaconCast with its pause between passes taken out, for the tests that
// need many passes quickly (crash consistency, soak): the real start-up and
// the real transmit cycle on the real platform, only without the 2 s sleep.
#include <cstdio>
#include <cstdlib>

#include "platform/linux/linux_platform.h"
#include "platform/process/broken_pipe.h"
#include "platform/process/console.h"
#include "sender/card_table.h"

namespace {

class NoPausePlatform : public platform::LinuxPlatform {
 public:
  void Pause(unsigned) override {}
};

}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipe();
  NoPausePlatform noPause;
  platform::Console console(stdout);
  return sender::RunBeaconCast(argc, argv, noPause, console, sender::BindingFor(getenv("BEACONCAST_SERVICE")));
}
