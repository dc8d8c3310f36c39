// SPDX-License-Identifier: Apache-2.0
// The pcapng reader on files the test lays out: the interface of every
// packet (the LAN of frames without trailer or HSR tag), in either byte
// order and time resolution, and damage of every kind taken as the end of
// the file with its reason.
#include <gtest/gtest.h>

#include <cstdio>

#include "beaconwatch/capture/pcapng_reader.h"
#include "tests/support/supervision_frames.h"

namespace {

using beaconwatch::PcapngPacket;
using beaconwatch::PcapngReader;
using testing_support::Bytes;
using testing_support::PcapngLayout;
using testing_support::TimedFrame;

constexpr double kStart = 1'800'000'000.0;

struct Read {
  std::vector<std::string> names;  // the interface of every packet, by name
  // The statistics blocks, each with the number of packets read before it was handed over.
  std::vector<std::pair<size_t, beaconwatch::PcapngStatistics>> statistics;
  std::vector<int64_t> times;
  std::vector<size_t> lengths;
  PcapngReader::Status end = PcapngReader::Status::Packet;
  std::string error;
};

Read ReadAll(Bytes bytes) {
  Read read;
  FILE* file = fmemopen(bytes.empty() ? nullptr : bytes.data(), bytes.size(), "rb");
  if (file == nullptr) {  // glibc will not open an empty buffer
    file = tmpfile();
  }
  PcapngReader reader(file);
  PcapngPacket packet;
  for (int guard = 0; guard < 1000; ++guard) {
    read.end = reader.Next(packet, read.error);
    for (const auto& statistics : reader.TakeStatistics()) read.statistics.emplace_back(read.names.size(), statistics);
    if (read.end != PcapngReader::Status::Packet) break;
    read.names.push_back(reader.Interfaces().at(packet.interface).name);
    read.times.push_back(packet.time);
    read.lengths.push_back(packet.length);
  }
  fclose(file);
  return read;
}

std::vector<TimedFrame> TwoLans() {
  const Bytes frame(60, 0x5A);
  return {{kStart, frame, 0}, {kStart + 0.01, frame, 1}, {kStart + 2, frame, 0}, {kStart + 2.01, frame, 1}};
}

TEST(PcapngReader, GivesTheInterfaceOfEveryPacket) {
  struct Case {
    const char* what;
    PcapngLayout layout;
    std::vector<std::string> names;
  };
  const std::vector<std::string> named = {"eth1", "eth2", "eth1", "eth2"};
  const Case cases[] = {
      {"named, little-endian", {{"eth1", "eth2"}, false, std::nullopt}, named},
      {"named, big-endian", {{"eth1", "eth2"}, true, std::nullopt}, named},
      {"named, nanoseconds", {{"eth1", "eth2"}, false, 9}, named},
      {"named, 2^-20 s", {{"eth1", "eth2"}, true, 0x80 | 20}, named},
      {"unnamed", {{"", ""}, false, std::nullopt}, {"if0", "if1", "if0", "if1"}},
      {"a name with control characters", {{"e\x1b[2J", "eth2"}, false, std::nullopt},
       {"e?[2J", "eth2", "e?[2J", "eth2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Read read = ReadAll(testing_support::PcapngBytes(TwoLans(), c.layout));
    EXPECT_EQ(read.end, PcapngReader::Status::End) << read.error;
    EXPECT_EQ(read.names, c.names);
    ASSERT_EQ(read.times.size(), 4u);
    EXPECT_NEAR(static_cast<double>(read.times[1] - read.times[0]), 10'000, 1);
    EXPECT_NEAR(static_cast<double>(read.times[2]) / 1e6, kStart + 2, 1e-6);
    EXPECT_EQ(read.lengths, std::vector<size_t>(4, 60));
  }
}

TEST(PcapngReader, ANewSectionNumbersItsInterfacesAfresh) {
  const Bytes frame(60, 0x5A);
  Bytes file = testing_support::PcapngBytes({{kStart, frame, 1}}, {{"eth1", "eth2"}, false, std::nullopt});
  const Bytes second = testing_support::PcapngBytes({{kStart + 1, frame, 0}}, {{"eth3"}, true, std::nullopt});
  file.insert(file.end(), second.begin(), second.end());
  const Read read = ReadAll(file);
  EXPECT_EQ(read.end, PcapngReader::Status::End) << read.error;
  EXPECT_EQ(read.names, (std::vector<std::string>{"eth2", "eth3"}));
}

TEST(PcapngReader, DamageEndsTheFileWithItsReason) {
  const Bytes sound = testing_support::PcapngBytes(TwoLans(), {{"eth1", "eth2"}, false, std::nullopt});
  const size_t firstPacket = 28 + 2 * 32;  // section header, two interfaces with a name of 4
  struct Case {
    const char* what;
    size_t at;  // where to change the sound file
    std::vector<uint8_t> bytes;  // written there; empty: the file cut there
    const char* error;
  };
  const Case cases[] = {
      {"no section header", 0, {0x0A, 0x0D, 0x0D, 0x0B}, "no pcapng section header"},
      {"no byte-order magic", 8, {0x4D, 0x3C, 0x2B, 0x1B}, "byte-order magic"},
      {"a block length not a multiple of 4", 4, {29, 0, 0, 0}, "a block of length 29"},
      {"a huge block length", 4, {0, 0, 0, 0x7F}, "a block of length"},
      {"the lengths of a block differ", 24, {27, 0, 0, 0}, "two lengths differ"},
      {"a packet on an interface not described", firstPacket + 8, {7, 0, 0, 0}, "interface 7, of 2"},
      {"a packet longer than its block", firstPacket + 20, {0xFF, 0, 0, 0}, "shorter than its packet"},
      {"cut inside the header", 10, {}, "ends inside a section header"},
      {"cut inside a packet", firstPacket + 30, {}, "ends inside a block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = sound;
    if (c.bytes.empty()) {
      damaged.resize(c.at);
    } else {
      std::copy(c.bytes.begin(), c.bytes.end(), damaged.begin() + static_cast<std::ptrdiff_t>(c.at));
    }
    const Read read = ReadAll(damaged);
    EXPECT_EQ(read.end, PcapngReader::Status::Damaged);
    EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
  }
  // Every cut of a sound file: packets read before it, then its end, or
  // damage, never a crash or a packet out of bounds.
  for (size_t cut = 0; cut < sound.size(); ++cut) {
    const Read read = ReadAll(Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_NE(read.end, PcapngReader::Status::Packet);
    EXPECT_LE(read.names.size(), 4u);
  }
}

// The drops a capture recorded: each statistics block handed over before
// the packet after it, its interface's drops since the capture began
// (interface and system drops together), in either byte order; a block
// with neither count says no drops.
TEST(PcapngReader, GivesTheDropsOfStatisticsBlocks) {
  for (const bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
    const std::vector<testing_support::InterfaceStatistics> statistics = {
        {kStart + 1, 1, 10, std::nullopt},
        {kStart + 1.5, 0, std::nullopt, std::nullopt},
        {kStart + 3, 1, uint64_t{1} << 33, 5}};
    const Read read =
        ReadAll(testing_support::PcapngBytes(TwoLans(), {{"lanA", "lanB"}, bigEndian, std::nullopt}, {}, statistics));
    EXPECT_EQ(read.end, PcapngReader::Status::End) << read.error;
    EXPECT_EQ(read.names.size(), 4u);
    ASSERT_EQ(read.statistics.size(), 3u);
    const auto& [before0, first] = read.statistics[0];
    EXPECT_EQ(before0, 2u);  // read with the packet at kStart + 2, before it
    EXPECT_EQ(read.names.at(first.interface), "lanB");
    EXPECT_EQ(first.time, static_cast<int64_t>(kStart + 1) * 1'000'000);
    EXPECT_TRUE(first.hasDropped);
    EXPECT_EQ(first.dropped, 10u);
    EXPECT_FALSE(read.statistics[1].second.hasDropped);
    EXPECT_EQ(read.statistics[1].second.interface, 0u);
    const auto& [before2, last] = read.statistics[2];
    EXPECT_EQ(before2, 4u);  // after the last packet, with the end
    EXPECT_EQ(last.dropped, (uint64_t{1} << 33) + 5);
  }
}

}  // namespace
