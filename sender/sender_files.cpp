// SPDX-License-Identifier: Apache-2.0
#include "sender/sender_files.h"

#include <utility>

#include "sender/card_table.h"

namespace sender {

std::wstring BuildConfigurationPath(platform::SenderPlatform& platform) {
  return platform.CurrentDirectory() + kConfigurationFile;
}

std::wstring BuildSequencePath(platform::SenderPlatform& platform, int32_t index) {
  return platform.CurrentDirectory() + L"/TandixSequenceNr" + std::to_wstring(index) + L".ini";
}

int32_t ReadSequenceNr(platform::SenderPlatform& platform, const std::wstring& szSequenceNr, std::string* note) {
  std::string said = platform.TidyProfile(szSequenceNr, L"SequenceNr", L"SeqNr");
  if (note != nullptr) *note = std::move(said);
  return platform.ReadProfileInt(szSequenceNr, L"SequenceNr", L"SeqNr", 0);
}

std::wstring ReadCardGuid(platform::SenderPlatform& platform, const std::wstring& szConfiguration,
                          const std::wstring& szCardKey) {
  return platform.ReadProfileString(szConfiguration, L"GUID", szCardKey, kNoGuid, kTextCapacity);
}

std::wstring ReadCardMode(platform::SenderPlatform& platform, const std::wstring& szConfiguration,
                          const std::wstring& szCardKey) {
  return platform.ReadProfileString(szConfiguration, L"Mode", szCardKey, L"prp", kTextCapacity);
}

bool StoreSequenceNr(platform::SenderPlatform& platform, const std::wstring& szSequenceNr, int32_t number) {
  return platform.WriteProfileString(szSequenceNr, L"SequenceNr", L"SeqNr", std::to_wstring(number));
}

}  // namespace sender
