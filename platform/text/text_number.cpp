// SPDX-License-Identifier: Apache-2.0
#include "platform/text/text_number.h"

#include <limits>

namespace platform {
namespace {

template <typename Char>
bool IsSpace(Char c) {
  // These are the six characters C's isspace accepts in the default locale, fixed here so the
  // result does not follow the process locale.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

template <typename Char>
LeadingNumber ParseLeading(std::basic_string_view<Char> text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate the magnitude in 64 bits and stop growing it once it is past
  // the 32-bit range, so any number of digits is safe.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t magnitude = 0;
  const size_t first = i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Once magnitude passes kLimit it stops growing, staying below kLimit * 10 + 9, so
    // "99999999999" still clamps instead of wrapping.
    if (magnitude <= kLimit) magnitude = magnitude * 10 + (text[i] - '0');
  }
  // Blank text or a lone sign gives digits false, value 0 and inRange true.
  const bool digits = i > first;
  if (negative) {
    // kLimit is 2147483648, which is reachable only with a minus sign: "-2147483648" reads as
    // itself and in range, while "2147483648" clamps to 2147483647 with inRange false.
    if (magnitude > kLimit) return {std::numeric_limits<int32_t>::min(), digits, false};
    return {static_cast<int32_t>(-magnitude), digits, true};
  }
  if (magnitude >= kLimit) return {std::numeric_limits<int32_t>::max(), digits, false};
  return {static_cast<int32_t>(magnitude), digits, true};
}

}  // namespace

int32_t ParseLeadingInt32(std::string_view text) { return ParseLeading(text).value; }
int32_t ParseLeadingInt32(std::wstring_view text) { return ParseLeading(text).value; }

LeadingNumber ParseLeadingNumber(std::wstring_view text) { return ParseLeading(text); }

std::optional<int32_t> ParseLeadingInt32InRange(std::string_view text) {
  const LeadingNumber number = ParseLeading(text);
  // A clamped value yields nothing here, though text without digits still yields 0.
  if (!number.inRange) return std::nullopt;
  return number.value;
}

}  // namespace platform
