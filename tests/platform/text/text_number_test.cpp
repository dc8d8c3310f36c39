// SPDX-License-Identifier: Apache-2.0
#include "platform/text/text_number.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// One input and the value ParseLeadingInt32 must return for it; when inRange is false,
// ParseLeadingInt32InRange must return nullopt while the plain parse clamps to INT32_MAX or
// INT32_MIN.
struct Case {
  const char* text;
  int32_t expected;
  bool inRange = true;  // false: the number given lies beyond 32 bits
};

// The rule under test: skip leading blanks, take at most one sign, then digits up to the first
// non-digit; no digit gives 0, so "0x1F" stops at 'x' and "- 5" fails at the blank, and leading
// zeros never count toward overflow.
TEST(ParseLeadingInt32, TakesBlanksSignAndLeadingDigits) {
  const Case cases[] = {
      {"0", 0},          {"42", 42},       {"42xyz", 42},     {"2x", 2},
      {" 3", 3},         {"\t\n 7", 7},    {"+1", 1},         {"-1", -1},
      {"-0", 0},         {"abc", 0},       {"", 0},           {"+", 0},
      {"- 5", 0},        {"--5", 0},       {"0x1F", 0},       {"007", 7},
      {"2147483647", INT32_MAX},           {"2147483648", INT32_MAX, false},
      {"-2147483648", INT32_MIN},          {"-2147483649", INT32_MIN, false},
      {"99999999999", INT32_MAX, false},   {"-99999999999", INT32_MIN, false},
      {"000000000000000000000000000012", 12},
      {"-00000000002147483648", INT32_MIN},
      {"123456789012345678901234567890", INT32_MAX, false},
  };
  for (const Case& c : cases) {
    // The streamed text names the failing input, since every case shares this one assertion.
    EXPECT_EQ(platform::ParseLeadingInt32(std::string_view(c.text)), c.expected) << '"' << c.text << '"';
    const std::optional<int32_t> inRange = platform::ParseLeadingInt32InRange(c.text);
    EXPECT_EQ(inRange, c.inRange ? std::optional<int32_t>(c.expected) : std::nullopt) << '"' << c.text << '"';
  }
}

TEST(ParseLeadingInt32, WideTextFollowsTheSameRule) {
  EXPECT_EQ(platform::ParseLeadingInt32(std::wstring_view(L" -41z")), -41);
  // U+0663 is a digit outside ASCII, so parsing stops at once and yields 0.
  EXPECT_EQ(platform::ParseLeadingInt32(std::wstring_view(L"\u0663")), 0);  // not an ASCII digit
}

}  // namespace
