// SPDX-License-Identifier: Apache-2.0
// Binding a card to its capture device, chosen by the configured GUID, and
// to the network adapter behind that device, whose hardware address becomes
// the source address of the card's frames.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/process/console.h"
#include "sender/card_table.h"

namespace sender {

// Room of the device name buffer, terminator included; longer names are cut.
inline constexpr size_t kDeviceNameCapacity = 260;

// The token compared with a card's GUID: the second piece of the name split
// at every "{", empty pieces skipped. A name of fewer than two pieces gives
// the name without its "rpcap://" prefix, that is the interface name.
std::string DeviceToken(std::string_view deviceName);

// The adapter behind a device: the one named exactly as the device's
// interface, else the first whose name occurs inside the device name.
const platform::Adapter* FindAdapter(const std::vector<platform::Adapter>& adapters, std::string_view deviceName);

// Why no device's token equals the card's GUID: "no GUID configured" or
// "\"eht2\" matches no device".
std::string FallbackReason(const CardState& card);

// What the operator must hear of a card bound to the first device because no
// device's token equals its GUID ("card 1: \"eht2\" matches no device;
// sending on eth0"); empty for a card bound by its GUID.
std::string DescribeFallback(const CardState& card);

// What the service's operator must hear of a card it refuses to bind because
// its GUID selects no device: the reason, where the card's key stands in the
// configuration file (its line, or the section it is missing from) and what
// to write there.
std::string DescribeUnnamedDevice(const CardState& card, platform::SenderPlatform& platform,
                                  const std::wstring& szConfiguration);

// Resolves one card: sets pcapDevice, sGUID, cmpGUID and address, and writes
// the walk's trace. address.valid tells whether the card could be bound;
// with kNamedDeviceOnly a card whose GUID selects no device is not (and its
// adapter is not looked up, nor its gateway asked for).
void ResolveCard(CardState& card, platform::SenderPlatform& platform, platform::Console& console, Binding binding);

}  // namespace sender
