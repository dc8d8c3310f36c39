// SPDX-License-Identifier: Apache-2.0
// Reading any bytes as an INI file: never crashes, never reads out of
// bounds, and a found value holds no NUL and no line end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/store/ini_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const wchar_t* const kNames[][2] = {
      {L"GUID", L"PrpCard0"}, {L"Mode", L"PrpCard1"}, {L"SequenceNr", L"SeqNr"}, {L"S", L"K"}};
  const platform::IniDocument document(std::string(reinterpret_cast<const char*>(data), size));
  for (const auto& name : kNames) {
    if (const auto value = document.Find(name[0], name[1])) {
      if (value->find(L'\0') != std::wstring::npos || value->find(L'\n') != std::wstring::npos) __builtin_trap();
    }
  }
  return 0;
}
