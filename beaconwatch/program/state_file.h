// SPDX-License-Identifier: Apache-2.0
// The service's files of its own: written whole or not at all, read only
// up to a size.
#pragma once

#include <string>
#include <string_view>

namespace beaconwatch {

// `text` as the file `path`, whole, old or new whatever happens: written
// to a file beside it, flushed, renamed over it, and the directory
// flushed. False with the reason (the file as it was).
bool WriteWhole(const std::string& path, std::string_view text, std::string& error);

enum class ReadStatus { Read, Absent, Failed };
// The file `path` into `text`, when it holds at most `limit` bytes; else
// Failed with the reason.
ReadStatus ReadBounded(const std::string& path, size_t limit, std::string& text, std::string& error);

}  // namespace beaconwatch
