// SPDX-License-Identifier: Apache-2.0
#include "sender/sender_files.h"

#include <utility>

#include "platform/text/text_codec.h"
#include "sender/card_table.h"

namespace sender {
namespace {

// A value from a file as a message shows it: in quotes, a control
// character as "?", and cut after kShownLength characters.
constexpr size_t kShownLength = 40;

// The text is taken by value so that it can be cut and altered. It is cut first: a 45-character
// value shows its first 40 characters followed by "...", and characters below space and DEL show
// as "?".
std::string Shown(std::wstring text) {
  const bool cut = text.size() > kShownLength;
  if (cut) text.resize(kShownLength);
  for (wchar_t& c : text) {
    if (c < L' ' || c == 0x7F) c = L'?';
  }
  return "\"" + platform::WideToUtf8(text) + (cut ? "...\"" : "\"");
}

}  // namespace

std::wstring BuildConfigurationPath(platform::SenderPlatform& platform) {
  // The directory and the name are joined without checking for a trailing "/".
  return platform.CurrentDirectory() + kConfigurationFile;
}

std::wstring BuildSequencePath(platform::SenderPlatform& platform, int32_t index) {
  // For index 2 in "/home/u" this gives "/home/u/TandixSequenceNr2.ini".
  return platform.CurrentDirectory() + L"/TandixSequenceNr" + std::to_wstring(index) + L".ini";
}

platform::ProfileNumber ReadSequenceNr(platform::SenderPlatform& platform, const std::wstring& szSequenceNr,
                                       std::string* note) {
  // The repair runs before the read, so the number comes from the repaired file. It runs even when
  // note is null; only its message is dropped then.
  std::string said = platform.TidyProfile(szSequenceNr, L"SequenceNr", L"SeqNr");
  if (note != nullptr) *note = std::move(said);
  return platform.ReadProfileNumber(szSequenceNr, L"SequenceNr", L"SeqNr", 0);
}

std::string DescribeSequenceRead(const platform::ProfileNumber& read, const std::wstring& szSequenceNr, int32_t index) {
  using platform::NumberRead;
  std::string found;
  // A missing file (the first start) and a readable number say nothing. Every other outcome names
  // the file, what it holds and the number the card starts from, for example "<path>: SeqNr is
  // empty; card 1 starts from 0".
  switch (read.read) {
    case NumberRead::kNoFile:
    case NumberRead::kNumber:
      return "";
    case NumberRead::kUnreadable:
      found = "cannot be read (" + read.problem + ")";
      break;
    case NumberRead::kNoSection:
      found = "holds no [SequenceNr] section";
      break;
    case NumberRead::kNoKey:
      found = "holds no SeqNr in its [SequenceNr] section";
      break;
    case NumberRead::kNoNumber:
      found = read.text.empty() ? "SeqNr is empty" : "SeqNr holds no number: " + Shown(read.text);
      break;
    case NumberRead::kOutOfRange:
      found = "SeqNr " + Shown(read.text) + " lies beyond the 32-bit range and reads as " + std::to_string(read.value);
      break;
  }
  return platform::WideToUtf8(szSequenceNr) + ": " + found + "; card " + std::to_string(index) + " starts from " +
         std::to_string(read.value);
}

std::wstring ReadCardGuid(platform::SenderPlatform& platform, const std::wstring& szConfiguration,
                          const std::wstring& szCardKey) {
  // A missing key yields kNoGuid, and the text is limited to kTextCapacity including its
  // terminator.
  return platform.ReadProfileString(szConfiguration, L"GUID", szCardKey, kNoGuid, kTextCapacity);
}

std::wstring ReadCardMode(platform::SenderPlatform& platform, const std::wstring& szConfiguration,
                          const std::wstring& szCardKey) {
  return platform.ReadProfileString(szConfiguration, L"Mode", szCardKey, L"prp", kTextCapacity);
}

std::string DescribeKeyPlace(platform::SenderPlatform& platform, const std::wstring& szConfiguration,
                             std::wstring_view section, const std::wstring& key, const std::wstring& value) {
  const platform::ProfileKeyPlace place = platform.LocateProfileKey(szConfiguration, section, key);
  if (place.line == 0) {
    return place.file + " has no " + platform::WideToUtf8(key) + " under [" + platform::WideToUtf8(section) + "]";
  }
  return place.file + " line " + std::to_string(place.line) + ": " + platform::WideToUtf8(key) + "=" + Shown(value);
}

bool StoreSequenceNr(platform::SenderPlatform& platform, const std::wstring& szSequenceNr, int32_t number) {
  // std::to_wstring writes signed decimal, so -5 is stored as "-5".
  return platform.WriteProfileString(szSequenceNr, L"SequenceNr", L"SeqNr", std::to_wstring(number));
}

}  // namespace sender
