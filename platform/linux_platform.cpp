/*
 * Carries out the sender's platform calls on Linux by handing each to a helper: the INI store for
 * settings, libpcap for capture, rtnetlink lookups for adapters and hardware addresses, the
 * working-directory helper, and nanosleep for pauses. Capture handles cross the interface as an
 * opaque CaptureHandle* that is in fact a pcap_t*, and AsPcap casts each one back before every
 * libpcap call. Profile writes pass on the store's result as is, 0 or an errno value, rather than
 * a flag.
 */
#include "platform/linux_platform.h"

#include <time.h>

#include <cerrno>

#include "platform/adapters.h"
#include "platform/arp.h"
#include "platform/capture.h"
#include "platform/ini_store.h"
#include "platform/working_directory.h"

namespace platform {
namespace {

pcap_t* AsPcap(CaptureHandle* handle) { return reinterpret_cast<pcap_t*>(handle); }

}  // namespace

std::wstring LinuxPlatform::CurrentDirectory() { return platform::CurrentDirectory(); }

std::wstring LinuxPlatform::ReadProfileString(const std::wstring& file, std::wstring_view section,
                                              std::wstring_view key, std::wstring_view defaultValue,
                                              size_t capacity) {
  return IniReadString(file, section, key, defaultValue, capacity);
}

// Gives the default when the file, section or key is missing; a value that is present is clamped
// to 32 bits.
int32_t LinuxPlatform::ReadProfileInt(const std::wstring& file, std::wstring_view section, std::wstring_view key,
                                      int32_t defaultValue) {
  return IniReadInt(file, section, key, defaultValue);
}

// Returns 0, or the errno value that tells why nothing was written, in which case the file is
// untouched.
int LinuxPlatform::WriteProfileString(const std::wstring& file, std::wstring_view section, std::wstring_view key,
                                      std::wstring_view value) {
  return IniWriteString(file, section, key, value);
}

void LinuxPlatform::TidyProfile(const std::wstring& file) { IniRecover(file); }

bool LinuxPlatform::ListCaptureDevices(CaptureDeviceList& devices, std::string& error) {
  return CaptureListDevices(devices, error);
}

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

// nanosleep stores the unslept rest in left, so an interrupted sleep resumes with only that rest;
// e.g. 1500 ms becomes 1 s plus 500000000 ns.
void LinuxPlatform::Pause(unsigned milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
