// SPDX-License-Identifier: Apache-2.0
// Room platform/linux/: the platform interface on Linux. Uses platform/net,
// store and process.
//
// The sender's platform on Linux: the INI store, libpcap, rtnetlink, ARP
// and systemd's notification socket.
#pragma once

#include "platform/platform.h"

namespace platform {

// Implements SenderPlatform for Linux by forwarding each call to a store, network or process
// helper or to the C library; it declares no fields of its own.
class LinuxPlatform : public SenderPlatform {
 public:
  std::wstring CurrentDirectory() override;
  std::wstring ReadProfileString(const std::wstring& file, std::wstring_view section, std::wstring_view key,
                                 std::wstring_view defaultValue, size_t capacity) override;
  ProfileNumber ReadProfileNumber(const std::wstring& file, std::wstring_view section, std::wstring_view key,
                                  int32_t defaultValue) override;
  ProfileKeyPlace LocateProfileKey(const std::wstring& file, std::wstring_view section,
                                   std::wstring_view key) override;
  // False on failure, with errno set to the store's error.
  bool WriteProfileString(const std::wstring& file, std::wstring_view section, std::wstring_view key,
                          std::wstring_view value) override;
  int ClaimProfile(const std::wstring& file) override;
  void ErrorLine(const std::string& line) override;
  std::string TidyProfile(const std::wstring& file, std::wstring_view section, std::wstring_view key) override;
  bool ListCaptureDevices(CaptureDeviceList& devices, std::string& error) override;
  // Returns a pcap handle under the opaque CaptureHandle type, or null with the reason; SendPacket
  // and CloseCapture take only such handles.
  CaptureHandle* OpenCapture(const std::string& name, std::string& error) override;
  // Returns pcap_sendpacket's result: 0 when the frame was sent, -1 otherwise.
  int SendPacket(CaptureHandle* handle, const uint8_t* data, size_t length) override;
  void CloseCapture(CaptureHandle* handle) override;
  bool ListAdapters(std::vector<Adapter>& adapters, std::string& error) override;
  bool ResolveHardwareAddress(uint32_t ip, MacAddress& mac) override;
  // Blocks for the full span, resuming after signal interruptions.
  void Pause(unsigned milliseconds) override;
  // Monotonic time from the steady clock.
  std::chrono::steady_clock::time_point Now() override;
  void NotifyServiceManager(const std::string& state) override;
};

}  // namespace platform
