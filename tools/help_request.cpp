// SPDX-License-Identifier: Apache-2.0
#include "tools/help_request.h"

#include <cstring>

namespace tools {

bool AnswerHelpRequest(const ToolHelp& help, int argc, const char* const* argv, FILE* out) {
  // Exactly one argument is needed, so "--help" given alongside other arguments is left to the
  // tool.
  if (argc != 2 || argv[1] == nullptr) return false;
  if (std::strcmp(argv[1], "--help") == 0) {
    fputs(help.usage, out);
    fputs("\n"
          "  --help     print this text and exit\n"
          "  --version  print the version and exit\n",
          out);
  } else if (std::strcmp(argv[1], "--version") == 0) {
    fprintf(out, "%s %s\n", help.name, BEACONCAST_VERSION);
  } else {
    return false;
  }
  // The flush sends the answer out before the caller returns, even when the stream is a buffered
  // file or pipe.
  fflush(out);
  return true;
}

}  // namespace tools
