// SPDX-License-Identifier: Apache-2.0
// A stand-in for the maker's board-control library, which has no Linux build.
// It simulates boards: each board address keeps its state in a small INI file
// "board-XX.ini" under the state directory (BOARDCTL_STATE_DIR, else
// /var/lib/boardctl), where link statuses and super-isolate values can be
// preset, and every call is appended with its arguments and result to the
// file "journal" there. It never writes to standard output or standard error;
// once per process, at its first call, it says in the system log (syslog(3),
// which the journal keeps) that the boards are simulated.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "boardctl/boardctl.h"
#include "platform/store/ini_store.h"
#include "platform/text/text_codec.h"

namespace {

constexpr char kDefaultStateDir[] = "/var/lib/boardctl";
// A port has link unless its state file says otherwise.
constexpr int32_t kDefaultLinkStatus = 1;

std::string StateDir() {
  const char* dir = getenv("BOARDCTL_STATE_DIR");
  std::string path = (dir != nullptr && *dir != '\0') ? dir : kDefaultStateDir;
  mkdir(path.c_str(), 0755);  // exists already in the usual case
  return path;
}

std::wstring BoardFile(uint8_t board) {
  char name[32];
  snprintf(name, sizeof name, "/board-%02X.ini", board);
  return platform::Utf8ToWide(StateDir() + name);
}

std::wstring PortSection(uint8_t port) { return L"Port" + std::to_wstring(port); }

int32_t ReadBoard(uint8_t board, const std::wstring& section, const wchar_t* key, int32_t fallback) {
  return platform::IniReadInt(BoardFile(board), section, key, fallback);
}

void WriteBoard(uint8_t board, const std::wstring& section, const wchar_t* key, const std::wstring& value) {
  platform::IniWriteString(BoardFile(board), section, key, value);
}

void SayOnceThatItSimulates() {
  static std::once_flag said;
  std::call_once(said, [] {
    syslog(LOG_USER | LOG_WARNING,
           "libboardctl.so.1 is the simulation of libboardctl-sim1: no board is touched; the simulated boards' state "
           "is in %s",
           StateDir().c_str());
  });
}

int32_t Journal(const char* operation, uint8_t board, const std::string& argument, int32_t result) {
  SayOnceThatItSimulates();
  char line[160];
  const int n = snprintf(line, sizeof line, "%s(0x%02X%s%s) = %d\n", operation, board, argument.empty() ? "" : ",",
                         argument.c_str(), result);
  const int fd = open((StateDir() + "/journal").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    if (write(fd, line, static_cast<size_t>(n)) < 0) {
      // A journal that cannot be written is not the caller's concern.
    }
    close(fd);
  }
  return result;
}

// An operation that sets one value of the board's state: recorded, journaled,
// answered with 0.
int32_t Apply(const char* operation, uint8_t board, const wchar_t* key, const std::wstring& value,
              const std::string& argument = "") {
  WriteBoard(board, L"Board", key, value);
  return Journal(operation, board, argument, 0);
}

}  // namespace

extern "C" {

int32_t SetSuperIsolate(uint8_t board, uint8_t port) {
  return Journal("SetSuperIsolate", board, std::to_string(port), ReadBoard(board, PortSection(port), L"SuperIsolate", 0));
}

int32_t UseTwinLan(uint8_t board) { return Apply("UseTwinLan", board, L"Mode", L"prp"); }

int32_t UseRingLan(uint8_t board) { return Apply("UseRingLan", board, L"Mode", L"hsr"); }

int32_t SetLinkSpeedMode(uint8_t board) { return Apply("SetLinkSpeedMode", board, L"LinkSpeedModeSet", L"1"); }

int32_t InvertFiberSDFromPin(uint8_t board) { return Apply("InvertFiberSDFromPin", board, L"FiberSDInverted", L"1"); }

int32_t GetLinkStatus(uint8_t board, uint8_t port) {
  return Journal("GetLinkStatus", board, std::to_string(port),
                 ReadBoard(board, PortSection(port), L"LinkStatus", kDefaultLinkStatus));
}

int32_t ConfigureGpioMode(uint8_t board, int32_t ledValue) {
  return Apply("ConfigureGpioMode", board, L"GpioMode", std::to_wstring(ledValue), std::to_string(ledValue));
}

int32_t SetLedValue(uint8_t board, int32_t ledValue) {
  return Apply("SetLedValue", board, L"LedValue", std::to_wstring(ledValue), std::to_string(ledValue));
}

}  // extern "C"
