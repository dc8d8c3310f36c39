// A second board-control library with the same eight operations, which the
// tools' test puts in place of the stand-in through LD_LIBRARY_PATH. It
// answers with values the stand-in never gives and journals under its name.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "boardctl/boardctl.h"

namespace {

int32_t Note(const char* operation, uint8_t board, int32_t result) {
  const char* dir = getenv("BOARDCTL_STATE_DIR");
  if (dir == nullptr) return result;
  if (FILE* journal = fopen((std::string(dir) + "/journal").c_str(), "a")) {
    fprintf(journal, "probe %s(0x%02X) = %d\n", operation, board, result);
    fclose(journal);
  }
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
