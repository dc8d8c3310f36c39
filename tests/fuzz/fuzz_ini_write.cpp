// SPDX-License-Identifier: Apache-2.0
// Writing a value into any file: the value reads back, and the bytes of the
// file change only inside one line (the value's) or by one insertion (an
// added key or section), everything else staying as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/store/ini_document.h"
#include "platform/text/text_codec.h"

namespace {

bool HasLineEnd(const std::string& raw, size_t begin, size_t end, bool utf16) {
  for (size_t i = begin; i < end; ++i) {
    if (raw[i] != '\n') continue;
    // In a UTF-16 file only a whole code unit 0x000A ends a line.
    if (!utf16 || ((i - 2) % 2 == 0 && i + 1 < raw.size() && raw[i + 1] == '\0')) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the value: digits, as the sender writes them.
  const std::wstring value = std::to_wstring(static_cast<int64_t>(data[0]) * 16777259 - 2000000000);
  const std::string before(reinterpret_cast<const char*>(data + 1), size - 1);
  platform::IniDocument document(before);
  document.Set(L"SequenceNr", L"SeqNr", value);
  const std::string& after = document.raw();

  if (platform::IniDocument(after).Find(L"SequenceNr", L"SeqNr") != value) __builtin_trap();

  // One region of `before` is replaced by one region of `after`.
  size_t prefix = 0;
  while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
         before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
    ++suffix;
  }
  const bool utf16 = before.size() >= 2 && before[0] == '\xFF' && before[1] == '\xFE';
  const size_t removedEnd = before.size() - suffix;
  const bool pureInsertion = removedEnd == prefix;
  // A replaced value never reaches across a line end.
  if (!pureInsertion && HasLineEnd(before, prefix, removedEnd, utf16)) __builtin_trap();
  return 0;
}
