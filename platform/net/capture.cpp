// SPDX-License-Identifier: Apache-2.0
#include "platform/net/capture.h"

#include <cerrno>

namespace platform {
namespace {

constexpr int kSnapshotLength = 65535;
constexpr int kReadTimeoutMs = 1;
// Enough for a handle that only sends; libpcap's default sets up a 2 MiB
// receive ring on every open.
constexpr int kBufferSize = 32 * 1024;

}  // namespace

bool CaptureListDevices(CaptureDeviceList& devices, std::string& error) {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_if_t* all = nullptr;
#ifdef BEACONCAST_HAVE_FINDALLDEVS_EX
  char source[] = "rpcap://";
  const int rc = pcap_findalldevs_ex(source, nullptr, &all, errbuf);
  const bool prefixed = true;
#else
  const int rc = pcap_findalldevs(&all, errbuf);
  const bool prefixed = false;
#endif
  if (rc != 0) {
    error = errbuf;
    return false;
  }
  devices.clear();
  for (const pcap_if_t* d = all; d != nullptr; d = d->next) {
    devices.push_back({prefixed ? std::string(d->name) : std::string(kLocalSource) + d->name});
  }
  pcap_freealldevs(all);
  return true;
}

pcap_t* CaptureOpen(const std::string& name, std::string& error) {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  const std::string interface(CaptureInterfaceName(name));
  pcap_t* handle = pcap_create(interface.c_str(), errbuf);
  if (handle == nullptr) {
    error = errbuf;
    errno = 0;
    return nullptr;
  }
  pcap_set_snaplen(handle, kSnapshotLength);
  pcap_set_promisc(handle, 0);
  pcap_set_timeout(handle, kReadTimeoutMs);
  pcap_set_buffer_size(handle, kBufferSize);
  const int rc = pcap_activate(handle);
  if (rc < 0) {
    // A handle that was created but never activated is only freed here; the
    // caller never sees it.
    const char* text = pcap_geterr(handle);
    error = (text != nullptr && *text != '\0') ? text : pcap_statustostr(rc);
    pcap_close(handle);
    errno = rc == PCAP_ERROR_PERM_DENIED ? EPERM : 0;
    return nullptr;
  }
  return handle;
}

}  // namespace platform
