// SPDX-License-Identifier: Apache-2.0
// Capture devices and the send-only open, against a test-bed namespace.
#include "platform/net/capture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/eventually.h"
#include "tests/support/frame_capture.h"
#include "tests/support/testbed.h"

namespace {

using testing_support::InNamespace;
using testing_support::TestBed;

TEST(Capture, ListsLocalDevicesUnfilteredAndOpensThemByName) {
  if (auto why = TestBed::Unavailable()) GTEST_SKIP() << *why;
  TestBed bed;
  bed.AddCard("c0");
  bed.AddCard("c1");
  bed.Ip("link set c1 down");
  // The peer capture starts before the send, so the frame cannot be missed.
  testing_support::FrameCapture peer(bed.peer(), "pc0");

  InNamespace inside(bed.host());
  platform::CaptureDeviceList devices;
  std::string error;
  ASSERT_TRUE(platform::CaptureListDevices(devices, error)) << error;
  std::vector<std::string> names;
  for (const auto& d : devices) names.push_back(d.name);
  EXPECT_EQ(names.front(), "rpcap://c0");  // up and running first
  for (const char* expected : {"rpcap://c1", "rpcap://any", "rpcap://lo"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }

  pcap_t* handle = platform::CaptureOpen("rpcap://c0", error);
  ASSERT_NE(handle, nullptr) << error;
  // Only the first 18 bytes are given. Aggregate initialization zeroes the rest, and the peer must
  // receive all 60.
  const uint8_t frame[60] = {0x01, 0x15, 0x4E, 0, 1, 0, 2, 0, 0, 0, 0, 1, 0x88, 0xFB, 0, 1, 0x12, 0x34};
  EXPECT_EQ(pcap_sendpacket(handle, frame, sizeof frame), 0);
  pcap_close(handle);
  const auto got = peer.Collect(1, testing_support::kHangLimit);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, std::vector<uint8_t>(frame, frame + 60));

  // The down c1 fails to open just as a name that does not exist does. Clearing `error` first
  // shows that each failure writes its own message.
  for (const char* name : {"rpcap://nosuch0", "rpcap://c1"}) {
    error.clear();
    EXPECT_EQ(platform::CaptureOpen(name, error), nullptr) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
}

}  // namespace
