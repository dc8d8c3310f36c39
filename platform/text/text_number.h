// SPDX-License-Identifier: Apache-2.0
// Leading-integer conversion used for every numeric argument of the five
// programs and for the integer read of the INI store (which first takes the
// value out of its line: see platform/store/ini_document.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// Leading white space is skipped, one optional sign is taken, then decimal
// digits up to the first character that is not a digit. Text without such
// digits gives 0; values beyond the signed 32-bit range clamp to its limits.
int32_t ParseLeadingInt32(std::string_view text);
int32_t ParseLeadingInt32(std::wstring_view text);

// The same rule, with nothing for a number beyond the signed 32-bit range,
// for a caller that must not take the clamped value for the one given.
std::optional<int32_t> ParseLeadingInt32InRange(std::string_view text);

// The same rule, telling also whether there were digits at all and whether
// the number lay inside the range.
struct LeadingNumber {
  int32_t value = 0;  // clamped to the signed 32-bit range; 0 without digits
  bool digits = false;
  bool inRange = true;
};
LeadingNumber ParseLeadingNumber(std::wstring_view text);

}  // namespace platform
