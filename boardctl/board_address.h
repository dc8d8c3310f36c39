// SPDX-License-Identifier: Apache-2.0
// Room boardctl/: the board-control library's interface and the board-index
// rule. Uses platform/text.
//
// Board index and board address, shared by the four board tools.
#pragma once

#include <cstdint>
#include <cstdio>

namespace boardctl {

inline constexpr uint8_t kBoardAddressBase = 0x58;

// A numeric argument: leading blanks, an optional sign, digits; no digits
// gives 0, values beyond 32 bits clamp.
int32_t NumberFromArgument(const char* argument);

// Prints "Enter the boardIndex:\n" on `out` and reads one decimal integer
// from `in`; 0 when nothing can be read.
int32_t PromptBoardIndex(FILE* in, FILE* out);

// The first argument when there is one, else the prompt.
int32_t BoardIndex(int argc, const char* const* argv, FILE* in, FILE* out);

// (index + 0x58) modulo 256.
constexpr uint8_t BoardAddress(int32_t index) {
  return static_cast<uint8_t>((static_cast<uint32_t>(index) + kBoardAddressBase) & 0xFFu);
}

}  // namespace boardctl
