// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/program/service_log.h"

#include <string>

namespace beaconwatch {

void ServiceLogTo(FILE* stream, platform::Priority priority, const char* format, va_list arguments) {
  va_list measure;
  va_copy(measure, arguments);
  const int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) vsnprintf(text.data(), text.size() + 1, format, arguments);
  // One write for the line: the journal reads its stream line by line, and
  // the prefix must open the line it belongs to.
  std::string line;
  if (platform::IsJournalStream(stream)) line = "<" + std::to_string(static_cast<int>(priority)) + ">";
  line += "BeaconWatch: " + text + "\n";
  fwrite(line.data(), 1, line.size(), stream);
  fflush(stream);
}

void ServiceLog(platform::Priority priority, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ServiceLogTo(stderr, priority, format, arguments);
  va_end(arguments);
}

}  // namespace beaconwatch
