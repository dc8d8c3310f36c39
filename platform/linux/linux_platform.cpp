// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/linux_platform.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "platform/net/adapters.h"
#include "platform/net/arp.h"
#include "platform/net/capture.h"
#include "platform/process/working_directory.h"
#include "platform/store/ini_store.h"

namespace platform {
namespace {

// CaptureHandle is opaque to callers; each handle OpenCapture gives out is a pcap_t* under that
// type, and this cast turns it back, so it is only valid for such handles.
pcap_t* AsPcap(CaptureHandle* handle) { return reinterpret_cast<pcap_t*>(handle); }

}  // namespace

std::wstring LinuxPlatform::CurrentDirectory() { return platform::CurrentDirectory(); }

std::wstring LinuxPlatform::ReadProfileString(const std::wstring& file, std::wstring_view section,
                                              std::wstring_view key, std::wstring_view defaultValue,
                                              size_t capacity) {
  return IniReadString(file, section, key, defaultValue, capacity);
}

ProfileNumber LinuxPlatform::ReadProfileNumber(const std::wstring& file, std::wstring_view section,
                                               std::wstring_view key, int32_t defaultValue) {
  return IniReadNumber(file, section, key, defaultValue);
}

ProfileKeyPlace LinuxPlatform::LocateProfileKey(const std::wstring& file, std::wstring_view section,
                                                std::wstring_view key) {
  return {IniResolvedPath(file), IniKeyLine(file, section, key)};
}

// Reports failure as false and puts the store's nonzero error in errno, so a caller can read errno
// right after a false return; on success errno is left as it was.
bool LinuxPlatform::WriteProfileString(const std::wstring& file, std::wstring_view section, std::wstring_view key,
                                       std::wstring_view value) {
  const int error = IniWriteString(file, section, key, value);
  if (error != 0) errno = error;
  return error == 0;
}

int LinuxPlatform::ClaimProfile(const std::wstring& file) { return IniClaim(file); }

std::string LinuxPlatform::TidyProfile(const std::wstring& file, std::wstring_view section, std::wstring_view key) {
  return IniRecover(file, section, key);
}

// The fflush makes the line leave the process before the call returns, even if stderr has been
// given a buffer.
void LinuxPlatform::ErrorLine(const std::string& line) {
  fprintf(stderr, "%s\n", line.c_str());
  fflush(stderr);
}

bool LinuxPlatform::ListCaptureDevices(CaptureDeviceList& devices, std::string& error) {
  return CaptureListDevices(devices, error);
}

// Null, with the reason in error, when the device cannot be opened; a non-null handle must be
// released with CloseCapture.
CaptureHandle* LinuxPlatform::OpenCapture(const std::string& name, std::string& error) {
  return reinterpret_cast<CaptureHandle*>(CaptureOpen(name, error));
}

int LinuxPlatform::SendPacket(CaptureHandle* handle, const uint8_t* data, size_t length) {
  return pcap_sendpacket(AsPcap(handle), data, static_cast<int>(length));
}

void LinuxPlatform::CloseCapture(CaptureHandle* handle) { pcap_close(AsPcap(handle)); }

bool LinuxPlatform::ListAdapters(std::vector<Adapter>& adapters, std::string& error) {
  return AdaptersList(adapters, error);
}

bool LinuxPlatform::ResolveHardwareAddress(uint32_t ip, MacAddress& mac) { return ArpResolve(ip, mac); }

// Sleeps the whole span even across signals: e.g. 2500 ms becomes 2 s plus 500000000 ns, and
// nanosleep writes the unslept rest back into left, so an EINTR resumes with only that rest; any
// other error ends the wait early.
void LinuxPlatform::Pause(unsigned milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// A monotonic clock, so changes to the wall clock never move the intervals the sender measures.
std::chrono::steady_clock::time_point LinuxPlatform::Now() { return std::chrono::steady_clock::now(); }

// Without NOTIFY_SOCKET in the environment sd_notify does nothing. A failed
// notification changes nothing in what the sender does: systemd's start
// timeout or watchdog is what catches a sender that cannot reach it.
void LinuxPlatform::NotifyServiceManager(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace platform
