// SPDX-License-Identifier: Apache-2.0
// A number read from an INI file, with what the file held: the value a
// reader goes on with, and how it came about, so that a reader can tell a
// file that holds no number from one that holds 0.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class NumberRead {
  kNoFile,       // no such file (an untrusted link counts as none)
  kUnreadable,   // a file is there but cannot be read
  kNoSection,    // the file holds no such section (an empty file included)
  kNoKey,        // the section holds no such key
  kNoNumber,     // the key's value has no digits (after blanks and a sign), or is empty
  kOutOfRange,   // digits beyond the signed 32-bit range, clamped to its limits
  kNumber,       // a number inside the range
};

struct ProfileNumber {
  NumberRead read = NumberRead::kNoFile;
  // The default without a file, a section or a key, or when the file cannot
  // be read; 0 without digits; else the number, clamped to 32 bits.
  int32_t value = 0;
  std::wstring text;    // the key's value as found, when there is a key
  std::string problem;  // why the file cannot be read (kUnreadable)

  // Whether the file holds a number under the key: digits, inside the range
  // or clamped to it.
  bool Readable() const { return read == NumberRead::kNumber || read == NumberRead::kOutOfRange; }
};

}  // namespace platform
