// SPDX-License-Identifier: Apache-2.0
// Room platform/net/: capture devices, adapters and ARP. Uses the platform
// interface.
//
// Capture devices through libpcap.
#pragma once

#include <pcap/pcap.h>

#include <string>

#include "platform/device_name.h"
#include "platform/platform.h"

namespace platform {

// The local devices in libpcap's own order, unfiltered.
bool CaptureListDevices(CaptureDeviceList& devices, std::string& error);

// Opens a device for sending: snapshot length 65535, no promiscuous mode,
// read timeout 1 ms, and a small kernel buffer, since the handle only sends.
// On failure errno is EPERM when the right to capture is missing, else 0.
pcap_t* CaptureOpen(const std::string& name, std::string& error);

}  // namespace platform
