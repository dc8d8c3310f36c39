// SPDX-License-Identifier: Apache-2.0
// A status line for the service manager (systemd's STATUS=): one line of
// valid UTF-8 of bounded length, whatever names and error texts it holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// systemd takes a notification of at most 4096 bytes; the status line stays
// well below that whatever the paths and error texts.
inline constexpr size_t kStatusMaxBytes = 1024;

// Control characters become blanks (a line break would start another
// assignment of the notification: a device name or an error text could say
// "READY=1"), bytes that are not UTF-8 become '?' (systemd ignores a status
// that is not UTF-8), and a longer line is cut at a character boundary.
std::string ServiceStatusLine(std::string_view text);
// Appends "; problem" for the first `shown` problems, then "; and N more".
void AppendStatusProblems(std::string& status, const std::vector<std::string>& problems, size_t shown);

}  // namespace platform
