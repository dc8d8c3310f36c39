// SPDX-License-Identifier: Apache-2.0
// A board tool's answer to "--help" or "--version" given as its one
// argument: the text, then exit status 0, before any call of the
// board-control library. Any other command line is the tool's own.
#pragma once

#include <cstdio>

namespace tools {

struct ToolHelp {
  const char* name;   // "UseTwinLan"
  const char* usage;  // what it does, ending in a newline; the options follow
};

// Whether the command line is a request for help or for the version; when
// it is, the answer has been written on `out`.
bool AnswerHelpRequest(const ToolHelp& help, int argc, const char* const* argv, FILE* out);

}  // namespace tools
