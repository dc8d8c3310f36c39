// SPDX-License-Identifier: Apache-2.0
// The numeric conversions of every argument, against the C library's strtoll
// clamped to 32 bits, and the board-index prompt on any input.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "boardctl/board_address.h"
#include "platform/text/text_number.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Only the bytes before the first NUL are parsed, as a C string reader would see them: "12\0x"
  // gives "12".
  const std::string text = input.substr(0, input.find('\0'));

  errno = 0;
  long long reference = strtoll(text.c_str(), nullptr, 10);
  // A value that overflows long long or leaves 32 bits is out of range, and the clamp gives the
  // saturated value ParseLeadingInt32 must match: "3000000000" expects 2147483647 there and
  // nullopt from the ranged parse.
  const bool inRange = errno != ERANGE && reference >= INT32_MIN && reference <= INT32_MAX;
  if (reference > INT32_MAX) reference = INT32_MAX;
  if (reference < INT32_MIN) reference = INT32_MIN;
  if (platform::ParseLeadingInt32(text) != reference) __builtin_trap();
  if (platform::ParseLeadingInt32InRange(text) != (inRange ? std::optional<int32_t>(reference) : std::nullopt)) {
    __builtin_trap();
  }
  // Expected address is the index plus 0x58 modulo 256: 0 gives 0x58, -88 gives 0.
  if (boardctl::BoardAddress(static_cast<int32_t>(reference)) !=
      static_cast<uint8_t>((static_cast<long long>(reference) + 0x58) & 0xFF)) {
    __builtin_trap();
  }

  // Empty input is opened as one byte, its string's terminating NUL, because fmemopen may refuse a
  // size of 0.
  if (FILE* in = fmemopen(const_cast<char*>(input.data()), input.size() + (input.empty() ? 1 : 0), "r")) {
    FILE* out = fopen("/dev/null", "w");
    const char* argv[] = {"tool"};
    // With no index argument, BoardIndex reads the fuzz input as its prompt's answer; its output
    // is discarded.
    boardctl::BoardIndex(1, argv, in, out);
    fclose(out);
    fclose(in);
  }
  return 0;
}
