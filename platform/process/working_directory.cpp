// SPDX-License-Identifier: Apache-2.0
#include "platform/process/working_directory.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/text/text_codec.h"

namespace platform {

std::wstring CurrentDirectory() {
  std::vector<char> buffer(256);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) return Utf8ToWide(buffer.data());
    // Only ERANGE grows the buffer, doubling from 256 bytes up to 2 MiB; any other error, such as
    // a removed directory, gives ".".
    if (errno != ERANGE || buffer.size() > (size_t{1} << 20)) return L".";
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
