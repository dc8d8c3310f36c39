// SPDX-License-Identifier: Apache-2.0
// Room wire/: the supervision frame's layout, shared by the sender and
// BeaconWatch. Uses nothing.
//
// The IEC 62439-3 supervision frame on the wire: addresses, EtherTypes, TLV
// types and lengths, and the PRP redundancy control trailer. BeaconCast
// builds its frames from these and BeaconWatch reads frames by them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace wire {

// Destination 01-15-4E-00-01-XX: the last octet may be anything; senders of
// this project use 00.
inline constexpr std::array<uint8_t, 6> kSupervisionDestination = {0x01, 0x15, 0x4E, 0x00, 0x01, 0x00};
inline constexpr size_t kSupervisionPrefixLength = 5;

inline constexpr uint16_t kSupervisionEtherType = 0x88FB;
inline constexpr uint16_t kHsrEtherType = 0x892F;
inline constexpr uint16_t kVlanEtherType = 0x8100;
inline constexpr uint16_t kServiceVlanEtherType = 0x88A8;

inline constexpr size_t kMacLength = 6;
inline constexpr size_t kEthernetHeaderLength = 14;  // destination, source, EtherType
inline constexpr size_t kVlanTagLength = 4;
// After its EtherType: path and LSDU size, sequence number, inner EtherType.
inline constexpr size_t kHsrTagLength = 6;

// SupPath (high 4 bits) and SupVersion (low 12 bits) in one 16-bit word.
inline constexpr uint16_t kSupPathShift = 12;
inline constexpr uint16_t kSupVersionMask = 0x0FFF;
// The version this project sends; SupSequenceNumber is present from 1 on.
inline constexpr uint16_t kSupVersion = 1;

inline constexpr uint8_t kTlvEnd = 0;
inline constexpr uint8_t kTlvPrpDuplicateDiscard = 20;
inline constexpr uint8_t kTlvPrpDuplicateAccept = 21;
inline constexpr uint8_t kTlvObsolete = 22;
inline constexpr uint8_t kTlvHsrNode = 23;
inline constexpr uint8_t kTlvRedBoxMac = 30;
inline constexpr uint8_t kTlvVdanMac = 31;
inline constexpr uint8_t kTlvOneMacLength = 6;
inline constexpr uint8_t kTlvTwoMacLength = 12;

// The PRP redundancy control trailer, the last 6 bytes of a frame: sequence
// number, LAN identifier (high 4 bits) with LSDU size (low 12 bits), suffix.
inline constexpr size_t kTrailerLength = 6;
inline constexpr uint16_t kTrailerSuffix = 0x88FB;
inline constexpr uint8_t kLanA = 0xA;
inline constexpr uint8_t kLanB = 0xB;
inline constexpr uint16_t kLsduSizeMask = 0x0FFF;

// The least Ethernet frame without its frame check sequence; BeaconCast's
// frames are exactly this long.
inline constexpr size_t kMinimumFrameLength = 60;

}  // namespace wire
