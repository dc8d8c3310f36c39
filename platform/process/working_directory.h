// SPDX-License-Identifier: Apache-2.0
// The process's working directory.
#pragma once

#include <string>

namespace platform {

// The process's working directory as wide text, of any length. When the
// directory cannot be named (it was removed, or is out of reach), "." stands
// for it, so files are still looked for where the process runs and never in
// the file system's root.
std::wstring CurrentDirectory();

}  // namespace platform
