// SPDX-License-Identifier: Apache-2.0
#include "platform/process/broken_pipe.h"

#include <signal.h>

namespace platform {

// SIG_IGN stays in force across exec, so programs this one starts also ignore SIGPIPE.
void IgnoreBrokenPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace platform
