// SPDX-License-Identifier: Apache-2.0
#include "boardctl/board_address.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using boardctl::BoardAddress;
using boardctl::BoardIndex;

// Each argument goes through BoardIndex and then BoardAddress, which adds 0x58 and wraps at 256:
// "168" gives 168 + 88 = 256, so 0x00, and "-1" gives 0x57. Only leading digits count ("3abc" is
// 3, "abc" and "" are 0, " 12" is 12), and values beyond int32 clamp, so "99999999999" acts as
// 2147483647 (255 mod 256, so 0x57) and "-99999999999" as -2147483648 (0 mod 256, so 0x58).
TEST(BoardAddress, IndexPlus0x58Modulo256) {
  const struct {
    const char* argument;
    uint8_t address;
  } cases[] = {{"0", 0x58},   {"1", 0x59},          {"2", 0x5A},           {"3abc", 0x5B}, {"-1", 0x57},
               {"168", 0x00}, {"256", 0x58},        {"abc", 0x58},         {" 12", 0x64},  {"", 0x58},
               {"99999999999", 0x57}, {"-99999999999", 0x58}, {"2147483647", 0x57}, {"-2147483648", 0x58}};
  for (const auto& c : cases) {
    const char* argv[] = {"tool", c.argument};
    // One in-memory stream serves as both input and output, so an index given as an argument is
    // checked without touching the terminal.
    FILE* none = fmemopen(nullptr, 1, "w+");
    EXPECT_EQ(BoardAddress(BoardIndex(2, argv, none, none)), c.address) << '"' << c.argument << '"';
    fclose(none);
  }
}

// With only the program name, BoardIndex prompts and reads the first number, skipping blank lines
// and spaces: "  -3 9" gives -3, "\n\n 12x" gives 12, and too large a number clamps to INT32_MAX.
TEST(BoardAddress, PromptReadsOneNumberFromStandardInput) {
  const struct {
    const char* input;
    int32_t index;
  } cases[] = {{"", 0}, {"\n", 0}, {"abc\n", 0}, {"7\n", 7}, {"  -3 9\n", -3}, {"\n\n 12x", 12},
               {"+", 0}, {"99999999999999999999", INT32_MAX}};
  for (const auto& c : cases) {
    char in[64];
    // The input is copied into a writable buffer first.
    snprintf(in, sizeof in, "%s", c.input);
    FILE* input = fmemopen(in, strlen(in) + 1, "r");
    char* printed = nullptr;
    size_t size = 0;
    FILE* output = open_memstream(&printed, &size);
    const char* argv[] = {"tool"};
    EXPECT_EQ(BoardIndex(1, argv, input, output), c.index) << '"' << c.input << '"';
    fclose(output);
    // The prompt appears exactly once, whatever the input, even when the input is empty.
    EXPECT_EQ(std::string(printed, size), "Enter the boardIndex:\n");
    free(printed);
    fclose(input);
  }
}

}  // namespace
