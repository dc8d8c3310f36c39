// SPDX-License-Identifier: Apache-2.0
// The sender's INI files: one configuration file, only read, and one
// sequence file per card, rewritten after every frame of the card.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace sender {

inline constexpr wchar_t kConfigurationFile[] = L"/TandixConfiguration.ini";
// The GUID a card has when the configuration file gives none.
inline constexpr wchar_t kNoGuid[] = L"Null";

// The working directory followed directly by the file name, even where the
// directory already ends in "/" (the root gives "//TandixConfiguration.ini").
std::wstring BuildConfigurationPath(platform::SenderPlatform& platform);
std::wstring BuildSequencePath(platform::SenderPlatform& platform, int32_t index);

// The stored number of a card, with what its file held; the number is 0
// when there is none. What interrupted writes left behind is put right
// first; what that did or declined to do goes to `note` ("" when there is
// nothing to say).
platform::ProfileNumber ReadSequenceNr(platform::SenderPlatform& platform, const std::wstring& szSequenceNr,
                                       std::string* note = nullptr);
// What start-up tells the operator about card `index`'s sequence file when
// it gives no number to go on from, or one beyond 32 bits: the file, what
// it holds and the number the card starts from. "" for a file that holds a
// number, and for a missing one (the first start).
std::string DescribeSequenceRead(const platform::ProfileNumber& read, const std::wstring& szSequenceNr, int32_t index);
// The card's GUID ("Null" when missing) and mode ("prp" when missing).
std::wstring ReadCardGuid(platform::SenderPlatform& platform, const std::wstring& szConfiguration,
                          const std::wstring& szCardKey);
std::wstring ReadCardMode(platform::SenderPlatform& platform, const std::wstring& szConfiguration,
                          const std::wstring& szCardKey);

// Where a key of the configuration file stands, for a message that sends
// the operator there: "/etc/beaconcast/TandixConfiguration.ini line 8:
// PrpCard0=\"eht2\"" (`value`, as read), or
// "/etc/beaconcast/TandixConfiguration.ini has no PrpCard0 under [GUID]"
// (the file as its links lead).
std::string DescribeKeyPlace(platform::SenderPlatform& platform, const std::wstring& szConfiguration,
                             std::wstring_view section, const std::wstring& key, const std::wstring& value);

// Writes the number as signed decimal under [SequenceNr] SeqNr. False when
// it could not be stored, with errno telling why.
bool StoreSequenceNr(platform::SenderPlatform& platform, const std::wstring& szSequenceNr, int32_t number);

}  // namespace sender
