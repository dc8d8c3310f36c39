// SPDX-License-Identifier: Apache-2.0
// Writing a value into any file: the value reads back, and the bytes of the
// file change only inside one line (the value's) or by one insertion (an
// added key or section), everything else staying as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/store/ini_document.h"

namespace {

// Whether a line end (LF or CR) stands in raw[begin, end): in UTF-16 a
// whole code unit 0x000A or 0x000D, its units aligned to even offsets.
bool HasLineEnd(const std::string& raw, size_t begin, size_t end, platform::IniDocument::Encoding encoding) {
  const auto isEnd = [](char c) { return c == '\n' || c == '\r'; };
  if (encoding == platform::IniDocument::Encoding::kUtf8) {
    for (size_t i = begin; i < end; ++i) {
      if (isEnd(raw[i])) return true;
    }
    return false;
  }
  const bool big = encoding == platform::IniDocument::Encoding::kUtf16Be;
  for (size_t i = begin - begin % 2; i < end && i + 1 < raw.size(); i += 2) {
    if (isEnd(raw[big ? i + 1 : i]) && raw[big ? i : i + 1] == '\0') return true;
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
  const size_t removedEnd = before.size() - suffix;
  const bool pureInsertion = removedEnd == prefix;
  // A replaced value never reaches across a line end, and the file keeps
  // its encoding.
  if (!pureInsertion && HasLineEnd(before, prefix, removedEnd, platform::IniDocument(before).encoding())) {
    __builtin_trap();
  }
  if (platform::IniDocument(after).encoding() != platform::IniDocument(before).encoding()) __builtin_trap();
  return 0;
}
