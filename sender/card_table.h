// SPDX-License-Identifier: Apache-2.0
// Room sender/: BeaconCast's logic, on the platform interface. Uses platform
// (the interface, process, text) and wire.
//
// The sender's card table and its start-up pass: take the card count, create
// one CardState per card, read each card's files and bind it to its capture
// device and adapter, tracing every step on standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/process/console.h"

namespace sender {

// Room for texts read from the INI files, terminator included.
inline constexpr size_t kTextCapacity = 260;

// What the sender learns about one card's adapter.
struct CardAddress {
  uint8_t valid = 0;
  uint32_t ownIp = 0;      // network byte order
  uint32_t gatewayIp = 0;  // network byte order
  platform::MacAddress gatewayMac{};
  platform::MacAddress ownMac{};
};

struct CardState {
  int32_t index = 0;
  const platform::CaptureDevice* pcapDevice = nullptr;  // an entry of `devices`
  int32_t SequenceNr = 0;
  std::string sGUID;
  std::wstring iniGUID;
  std::wstring cmpGUID;
  std::wstring iniMode;
  std::wstring szCardKey;
  std::wstring szSequenceNr;
  CardAddress address;
  // Bound to the first device of its list because no device's token equals
  // its GUID (none configured, a typo, an interface not there at start).
  bool boundByFallback = false;
  // The card's capture device list, kept for the life of the process.
  platform::CaptureDeviceList devices;
  // Why the card's capture device could not be opened, set when the
  // transmit cycle has reported it; cleared when the card sends again.
  std::string openError;
  // The device could not be opened for want of the right to send.
  bool openDenied = false;
  // Why the last write-back of the card's sequence number failed; empty
  // after one that succeeded.
  std::string writeBackError;
  // What start-up's repair of the sequence file did or declined to do; empty
  // when there was nothing to say. Kept in the status line until a restart.
  std::string recoveryNote;
  // Why the sequence file could not be locked at start-up; empty when it
  // was. Kept in the status line until a restart.
  std::string lockNote;
};

// How a card is bound whose GUID selects no device (none configured, or one
// that no device's token equals).
enum class Binding {
  // The console program: to the first device, said at warning priority.
  kFirstDeviceFallback,
  // The service (BEACONCAST_SERVICE=1 in its unit): not at all; start-up
  // ends as for any card that cannot be bound, before a frame or an ARP
  // request leaves on a device nobody named.
  kNamedDeviceOnly,
};

// The binding for the value of BEACONCAST_SERVICE (nullptr when unset),
// which the service's unit sets to 1.
Binding BindingFor(const char* serviceVariable);

struct Sender {
  Binding binding = Binding::kFirstDeviceFallback;
  std::wstring szConfiguration;
  std::vector<CardState> cards;
};

enum class StartUpResult {
  kRun,      // every card is bound: go on with the transmit cycle
  kStop,     // the sender ends here, with exit status 0
  kRefused,  // another sender keeps a sequence file: exit status kExitAnotherSender
};

// The exit status of a sender that another one keeps out of its sequence
// files; the service does not restart on it.
inline constexpr int kExitAnotherSender = 3;

// The card count from the first argument: leading blanks, an optional sign,
// then digits; anything else gives 0. Nothing for a number beyond the signed
// 32-bit range.
std::optional<int32_t> CardCountFromArgument(const char* argument);

// The start-up pass. Fills `sender` and writes the trace on `console`.
StartUpResult StartUp(int argc, const char* const* argv, platform::SenderPlatform& platform,
                      platform::Console& console, Sender& sender);

// The whole sender: start-up, then the transmit cycle, which never returns.
// Returns only when start-up stops the sender (exit status 0, or
// kExitAnotherSender).
int RunBeaconCast(int argc, const char* const* argv, platform::SenderPlatform& platform, platform::Console& console,
                  Binding binding);

}  // namespace sender
