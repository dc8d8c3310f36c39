// SPDX-License-Identifier: Apache-2.0
// Reading any bytes as an INI file: never crashes, never reads out of
// bounds, a found value holds no NUL and no line end, and the number read
// sees the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/store/ini_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const wchar_t* const kNames[][2] = {
      {L"GUID", L"PrpCard0"}, {L"Mode", L"PrpCard1"}, {L"SequenceNr", L"SeqNr"}, {L"S", L"K"}};
  const platform::IniDocument document(std::string(reinterpret_cast<const char*>(data), size));
  for (const auto& name : kNames) {
    const auto value = document.Find(name[0], name[1]);
    if (value && (value->find_first_of(std::wstring_view(L"\0\n\r", 3)) != std::wstring::npos)) __builtin_trap();
    // The number read sees the same value.
    const platform::ProfileNumber number = document.FindNumber(name[0], name[1], -1);
    const bool found = number.read != platform::NumberRead::kNoSection && number.read != platform::NumberRead::kNoKey;
    if (found != value.has_value() || (value && number.text != *value)) __builtin_trap();
  }
  return 0;
}
