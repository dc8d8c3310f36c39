// SPDX-License-Identifier: Apache-2.0
#include "platform/process/service_status.h"

#include "platform/text/text_codec.h"

namespace platform {

std::string ServiceStatusLine(std::string_view text) {
  std::wstring wide = Utf8ToWide(text);
  for (wchar_t& c : wide) {
    if (c < 0x20 || c == 0x7F) c = L' ';
    if (c >= 0xDC80 && c <= 0xDCFF) c = L'?';  // a byte that is not UTF-8
  }
  std::string line = WideToUtf8(wide);
  if (line.size() <= kStatusMaxBytes) return line;
  // Leaves room for the three bytes of "...": 1021 kept bytes plus the ellipsis make exactly 1024.
  size_t end = kStatusMaxBytes - 3;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  line.resize(end);
  return line + "...";
}

void AppendStatusProblems(std::string& status, const std::vector<std::string>& problems, size_t shown) {
  // With shown 2 and problems a, b, c, d, e, this appends "; a; b; and 3 more".
  for (size_t i = 0; i < problems.size() && i < shown; ++i) status += "; " + problems[i];
  if (problems.size() > shown) status += "; and " + std::to_string(problems.size() - shown) + " more";
}

}  // namespace platform
