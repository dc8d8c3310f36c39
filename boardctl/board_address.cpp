// SPDX-License-Identifier: Apache-2.0
#include "boardctl/board_address.h"

#include <cctype>
#include <string>

#include "platform/text/text_number.h"

namespace boardctl {

int32_t NumberFromArgument(const char* argument) { return platform::ParseLeadingInt32(argument); }

int32_t PromptBoardIndex(FILE* in, FILE* out) {
  fputs("Enter the boardIndex:\n", out);
  fflush(out);
  // Reads what "%d" would take: blanks, an optional sign, then digits.
  int c = getc(in);
  while (c != EOF && isspace(c)) c = getc(in);
  std::string number;
  if (c == '+' || c == '-') {
    number.push_back(static_cast<char>(c));
    c = getc(in);
  }
  for (; c != EOF && isdigit(c); c = getc(in)) {
    // Digits past the 64th are read but dropped; 64 digits already exceed 32 bits, so the parse
    // gives the same clamped value.
    if (number.size() < 64) number.push_back(static_cast<char>(c));
  }
  // Puts back the first non-digit so the next read of `in` starts at it.
  if (c != EOF) ungetc(c, in);
  return platform::ParseLeadingInt32(number);
}

int32_t BoardIndex(int argc, const char* const* argv, FILE* in, FILE* out) {
  // A present first argument wins, so nothing is printed or read; "3" gives index 3.
  if (argc >= 2 && argv[1] != nullptr) return NumberFromArgument(argv[1]);
  return PromptBoardIndex(in, out);
}

}  // namespace boardctl
