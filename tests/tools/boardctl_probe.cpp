// SPDX-License-Identifier: Apache-2.0
// A second board-control library with the same eight operations, which the
// tools' test puts in place of the stand-in through LD_LIBRARY_PATH. It
// answers with values the stand-in never gives and journals under its name.
// When the caller's standard output is a file, it also notes that file's
// size at each call ("output": operation and size), which shows what the
// caller had handed to the file before the call. BOARDCTL_PROBE_END_IN names
// an operation in which the library ends the process at once, the way a
// crashing library would: nothing still buffered in the caller gets out.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boardctl/boardctl.h"

namespace {

void Append(const char* dir, const char* name, const std::string& line) {
  if (FILE* file = fopen((std::string(dir) + "/" + name).c_str(), "a")) {
    fputs(line.c_str(), file);
    fclose(file);
  }
}

int32_t Note(const char* operation, uint8_t board, int32_t result) {
  const char* dir = getenv("BOARDCTL_STATE_DIR");
  if (dir == nullptr) return result;
  struct stat output;
  if (fstat(STDOUT_FILENO, &output) == 0 && S_ISREG(output.st_mode)) {
    Append(dir, "output", std::string(operation) + " " + std::to_string(output.st_size) + "\n");
  }
  char line[96];
  snprintf(line, sizeof line, "probe %s(0x%02X) = %d\n", operation, board, result);
  Append(dir, "journal", line);
  const char* endIn = getenv("BOARDCTL_PROBE_END_IN");
  if (endIn != nullptr && strcmp(endIn, operation) == 0) _exit(3);
  return result;
}

}  // namespace

extern "C" {
int32_t SetSuperIsolate(uint8_t b, uint8_t port) { return Note("SetSuperIsolate", b, 1000 + port); }
int32_t UseTwinLan(uint8_t b) { return Note("UseTwinLan", b, 0); }
int32_t UseRingLan(uint8_t b) { return Note("UseRingLan", b, 0); }
int32_t SetLinkSpeedMode(uint8_t b) { return Note("SetLinkSpeedMode", b, 0); }
int32_t InvertFiberSDFromPin(uint8_t b) { return Note("InvertFiberSDFromPin", b, 0); }
int32_t GetLinkStatus(uint8_t b, uint8_t) { return Note("GetLinkStatus", b, 0); }
int32_t ConfigureGpioMode(uint8_t b, int32_t) { return Note("ConfigureGpioMode", b, 0); }
int32_t SetLedValue(uint8_t b, int32_t) { return Note("SetLedValue", b, 0); }
}
