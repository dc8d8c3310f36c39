// SPDX-License-Identifier: Apache-2.0
// Room platform/: what the sender asks of Linux, as one interface; text/,
// store/, process/, net/ and linux/ carry it out. Uses nothing.
//
// What the sender asks of the system it runs on, as one small interface:
// the real Linux layer implements it, and tests swap in a recorder.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile_number.h"

namespace platform {

using MacAddress = std::array<uint8_t, 6>;

// One entry of a capture device list; a device is opened by its name.
struct CaptureDevice {
  std::string name;
};
using CaptureDeviceList = std::vector<CaptureDevice>;

// One network adapter: its name, hardware address, first IPv4 address and
// first default gateway, the addresses as dotted-decimal text ("0.0.0.0"
// when there is none).
struct Adapter {
  std::string name;
  std::vector<uint8_t> hardwareAddress;
  std::string ipAddress = "0.0.0.0";
  std::string gateway = "0.0.0.0";
};

// Where a key of an INI file stands, for a message that sends the reader
// there: the file as its symbolic links lead to it, and the key's line (1
// for the first), 0 when the file, the section or the key is missing.
struct ProfileKeyPlace {
  std::string file;
  size_t line = 0;
};

// A capture handle opened for sending; only the platform knows its inside.
struct CaptureHandle;

class SenderPlatform {
 public:
  virtual ~SenderPlatform() = default;

  virtual std::wstring CurrentDirectory() = 0;

  virtual std::wstring ReadProfileString(const std::wstring& file, std::wstring_view section,
                                         std::wstring_view key, std::wstring_view defaultValue,
                                         size_t capacity) = 0;
  // The key's value as a number, with what the file held (see
  // platform/profile_number.h), so that a file without a number is told
  // from one that holds 0.
  virtual ProfileNumber ReadProfileNumber(const std::wstring& file, std::wstring_view section,
                                          std::wstring_view key, int32_t defaultValue) = 0;
  virtual ProfileKeyPlace LocateProfileKey(const std::wstring& file, std::wstring_view section,
                                           std::wstring_view key) = 0;
  // False when the file cannot be written, with errno telling why.
  virtual bool WriteProfileString(const std::wstring& file, std::wstring_view section, std::wstring_view key,
                                  std::wstring_view value) = 0;
  // Keeps every other writer out of the file for the life of the process.
  // 0, EWOULDBLOCK when another process holds it, or the errno value that
  // tells why no lock could be taken.
  virtual int ClaimProfile(const std::wstring& file) = 0;
  // Puts right what interrupted writes of the file left behind; for the
  // start-up, before the file is read. One line telling what it did or
  // declined to do, or "" when there was nothing to say.
  // Earlier versions' temporary files are recognised by a number under
  // `section` and `key`.
  virtual std::string TidyProfile(const std::wstring& file, std::wstring_view section, std::wstring_view key) = 0;

  // The local capture devices in the capture library's order. On failure
  // returns false with the library's error text.
  virtual bool ListCaptureDevices(CaptureDeviceList& devices, std::string& error) = 0;
  // Opens a device for sending; nullptr with the library's error text when
  // it cannot be opened, and errno EPERM when the process lacks the right
  // to send (0 for any other reason).
  virtual CaptureHandle* OpenCapture(const std::string& name, std::string& error) = 0;
  virtual int SendPacket(CaptureHandle* handle, const uint8_t* data, size_t length) = 0;
  virtual void CloseCapture(CaptureHandle* handle) = 0;

  // The network adapters in the kernel's order. On failure returns false
  // with the reason.
  virtual bool ListAdapters(std::vector<Adapter>& adapters, std::string& error) = 0;
  // The hardware address of an IPv4 host (network byte order) on a directly
  // reachable network; false when it cannot be learned.
  virtual bool ResolveHardwareAddress(uint32_t ip, MacAddress& mac) = 0;

  virtual void Pause(unsigned milliseconds) = 0;
  // A clock that only goes forward.
  virtual std::chrono::steady_clock::time_point Now() = 0;

  // One line on standard error, for what an operator must learn even when
  // standard output goes nowhere.
  virtual void ErrorLine(const std::string& line) = 0;

  // Tells the service manager that started the sender (systemd) about it:
  // one or more "NAME=value" lines ("READY=1", "STATUS=...", "WATCHDOG=1",
  // "EXTEND_TIMEOUT_USEC=..."). Does nothing outside such a service.
  virtual void NotifyServiceManager(const std::string& state) = 0;
};

}  // namespace platform
