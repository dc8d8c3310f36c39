// SPDX-License-Identifier: Apache-2.0
// A process on which the kernel refuses every file lock, as a file system
// without locks does: for the tests of what the store and the sender do
// when no lock can be taken.
#pragma once

namespace testing_support {

// From here on, open-file-description locks (F_OFD_SETLK, F_OFD_SETLKW,
// F_OFD_GETLK) and flock fail with ENOLCK in this process and the programs
// it runs; every other call stays as it is. False where no filter can be
// set (an architecture this does not know).
bool RefuseLocks();

}  // namespace testing_support
