// SPDX-License-Identifier: Apache-2.0
// Wireshark's dissectors (tshark) as the independent reader of supervision
// frames: every field of every frame of a capture as tshark reads it, and
// the expectation that BeaconWatch's reading of a frame (its `--frames`
// JSON line) says the same, field by field.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

namespace testing_support {

using TsharkRow = std::map<std::string, std::string>;  // field name to tshark's text

// Why tshark cannot be asked here, or nothing.
std::optional<std::string> TsharkUnavailable();

// Every frame of `capture`, by frame number, PRP trailers recognised, with
// `home` as tshark's home directory (no personal preferences). Throws with
// tshark's message when it fails.
std::map<int, TsharkRow> TsharkFields(const std::string& capture, const std::string& home);

// Whether tshark read the frame as a supervision frame.
bool TsharkReadSupervision(const TsharkRow& theirs);

// Expects BeaconWatch's frame line to agree with tshark's row. The one
// difference: tshark reads version 0 without a SupSequenceNumber. Where
// BeaconWatch read one, tshark took its two bytes for a TLV (type the high
// byte, length the low byte) and skipped that many bytes; what it read
// after that is compared only where it read on in step (a low byte of 0,
// a high byte other than 0, which would be its end TLV).
void ExpectSameFields(const nlohmann::json& ours, const TsharkRow& theirs);

}  // namespace testing_support
