// SPDX-License-Identifier: Apache-2.0
#include "sender/device_resolution.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/device_name.h"
#include "platform/text/text_codec.h"
#include "sender/sender_files.h"

namespace sender {
namespace {

// A failed listing and an empty list both count as failure, so whenever WalkDevices runs, front()
// has a device to point at.
bool ListDevices(CardState& card, platform::SenderPlatform& platform, platform::Console& console) {
  std::string error;
  if (!platform.ListCaptureDevices(card.devices, error)) {
    console.NarrowLine("Cannot list capture devices: ", error, platform::Priority::kError);
    return false;
  }
  if (card.devices.empty()) {
    console.NarrowLine("Cannot list capture devices: ", "no capture device found", platform::Priority::kError);
    return false;
  }
  return true;
}

// Walks the device list, tracing each device examined, up to the first whose
// token equals the card's GUID; the first device when none does.
void WalkDevices(CardState& card, platform::Console& console) {
  // Starting on the first device, marked as fallback, means a walk that finds no match leaves the
  // card there. pcapDevice points into card.devices, so that list must not change while the card
  // is in use.
  card.pcapDevice = &card.devices.front();
  card.boundByFallback = true;
  for (const platform::CaptureDevice& device : card.devices) {
    // The name is cut to kDeviceNameCapacity - 1 (259) characters before its token is taken, so
    // only that prefix can match the GUID.
    const std::string_view name =
        std::string_view(device.name).substr(0, std::min(device.name.size(), kDeviceNameCapacity - 1));
    console.NarrowLine("pcapGUID:", name);
    // sGUID and cmpGUID are overwritten for each device, so after a walk without a match they hold
    // the last device's token.
    card.sGUID = DeviceToken(name);
    card.cmpGUID = platform::Utf8ToWide(card.sGUID);
    console.NarrowLine("sGUID[index]:", card.sGUID);
    console.WideLine("cmpGUID[index]:", card.cmpGUID);
    // The comparison is exact. A card read without a GUID holds kNoGuid and matches only a device
    // whose token is that same text.
    if (card.cmpGUID == card.iniGUID) {
      card.pcapDevice = &device;
      card.boundByFallback = false;
      return;
    }
  }
}

}  // namespace

std::string DeviceToken(std::string_view name) {
  std::string_view pieces[2];
  size_t found = 0;
  size_t at = 0;
  // Each round takes the text up to the next "{" (or the end) and skips it if empty. For "x{AB}"
  // the pieces are "x" and "AB}", so the token keeps the closing brace; "{{a{b" gives "a" and "b",
  // then "b".
  while (found < 2 && at <= name.size()) {
    const size_t brace = std::min(name.find('{', at), name.size());
    if (brace > at) pieces[found++] = name.substr(at, brace - at);
    at = brace + 1;
  }
  // With fewer than two pieces, for example "eth0", the device's interface name is the token.
  if (found == 2) return std::string(pieces[1]);
  return std::string(platform::CaptureInterfaceName(name));
}

const platform::Adapter* FindAdapter(const std::vector<platform::Adapter>& adapters, std::string_view deviceName) {
  const std::string_view interface = platform::CaptureInterfaceName(deviceName);
  for (const platform::Adapter& adapter : adapters) {
    if (adapter.name == interface) return &adapter;
  }
  // Adapters with empty names are skipped, because an empty name occurs inside every device name.
  // Among several substring matches, the adapter listed first wins.
  for (const platform::Adapter& adapter : adapters) {
    if (!adapter.name.empty() && deviceName.find(adapter.name) != std::string_view::npos) return &adapter;
  }
  return nullptr;
}

std::string FallbackReason(const CardState& card) {
  // Both an empty GUID and the default kNoGuid read as "no GUID configured".
  return (card.iniGUID.empty() || card.iniGUID == kNoGuid) ? "no GUID configured"
                                                           : "\"" + platform::WideToUtf8(card.iniGUID) + "\" matches no device";
}

std::string DescribeFallback(const CardState& card) {
  // The message is empty for a card bound by its GUID and for one that never got a device because
  // its listing failed.
  if (!card.boundByFallback || card.pcapDevice == nullptr) return "";
  return "card " + std::to_string(card.index) + ": " + FallbackReason(card) + "; sending on " +
         std::string(platform::CaptureInterfaceName(card.pcapDevice->name));
}

std::string DescribeUnnamedDevice(const CardState& card, platform::SenderPlatform& platform,
                                  const std::wstring& szConfiguration) {
  const std::string key = platform::WideToUtf8(card.szCardKey);
  return "card " + std::to_string(card.index) + ": " + FallbackReason(card) + " (" +
         DescribeKeyPlace(platform, szConfiguration, L"GUID", card.szCardKey, card.iniGUID) +
         "); as a service BeaconCast sends only on the device a card names: write " + key +
         "=<interface> under [GUID] there (the interfaces: ip link)";
}

void ResolveCard(CardState& card, platform::SenderPlatform& platform, platform::Console& console, Binding binding) {
  // The address is reset first, so a card that stops at any later step keeps valid 0 and no
  // address from an earlier resolution.
  card.address = CardAddress{};
  if (!ListDevices(card, platform, console)) return;
  WalkDevices(card, console);
  // A service card that no GUID selects returns here, before any adapter lookup or ARP request.
  if (card.boundByFallback && binding == Binding::kNamedDeviceOnly) return;

  std::vector<platform::Adapter> adapters;
  std::string error;
  if (!platform.ListAdapters(adapters, error)) {
    // A failed adapter listing is only traced. The empty list then gives no adapter, and the card
    // stays unbound.
    console.NarrowLine("Cannot list network adapters: ", error, platform::Priority::kError);
  }
  const platform::Adapter* adapter = FindAdapter(adapters, card.pcapDevice->name);
  if (adapter == nullptr) return;

  CardAddress& address = card.address;
  // inet_addr gives network byte order, as CardAddress stores it. Text it cannot parse gives
  // INADDR_NONE.
  address.gatewayIp = inet_addr(adapter->gateway.c_str());
  address.ownIp = inet_addr(adapter->ipAddress.c_str());
  // At most six bytes are copied. A shorter hardware address leaves the remaining bytes zero from
  // the reset above.
  std::copy_n(adapter->hardwareAddress.begin(), std::min(adapter->hardwareAddress.size(), address.ownMac.size()),
              address.ownMac.begin());
  // A failed gateway lookup is only traced; the card still counts as bound.
  if (!platform.ResolveHardwareAddress(address.gatewayIp, address.gatewayMac)) {
    console.NarrowLine("SendARP Failed. No default gateway", "");
  }
  address.valid = 1;
}

}  // namespace sender
