// SPDX-License-Identifier: Apache-2.0
// BeaconWatch's pure parts per frame: decoding each layout, and a frame
// through the node table of 1,000 or 10,000 nodes, a flood of malformed
// frames from ever new sources.
#include <benchmark/benchmark.h>

#include "beaconwatch/judge/frame_decoder.h"
#include "beaconwatch/judge/node_table.h"
#include "sender/supervision_frame.h"
#include "tests/support/supervision_frames.h"

namespace {

constexpr int64_t kIterations = 2'000'000;
const testing_support::Mac kMac = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};

void Decode(benchmark::State& state, const testing_support::Bytes& bytes) {
  for (auto _ : state) {
    auto r = beaconwatch::DecodeFrame(bytes.data(), bytes.size(), bytes.size());
    benchmark::DoNotOptimize(r);
  }
}

void BM_DecodeBeaconCast(benchmark::State& state) {
  const auto f = sender::BuildSupervisionFrame(sender::FrameVariant::PRP, kMac, 42);
  Decode(state, testing_support::Bytes(f.begin(), f.end()));
}

void BM_DecodeKernelPrp(benchmark::State& state) { Decode(state, testing_support::KernelPrpFrame(kMac, 7, 0xA, 9)); }

void BM_DecodeHsrTagged(benchmark::State& state) {
  testing_support::FrameShape shape;
  shape.source = kMac;
  shape.hsrPath = 1;
  shape.tlvs = {testing_support::MacTlv(23, kMac), testing_support::EndTlv()};
  Decode(state, testing_support::BuildFrame(shape));
}

// Node after node in turn, each numbered on; one Tick per pass.
void BM_TableHeard(benchmark::State& state) {
  const auto nodes = static_cast<uint32_t>(state.range(0));
  beaconwatch::NodeTable table;
  const uint8_t in = table.AddInterface("eth1");
  std::vector<beaconwatch::Event> events;
  beaconwatch::DecodedFrame frame;
  frame.supVersion = 1;
  frame.hasSequence = true;
  frame.nodeTlv = 20;
  uint64_t i = 0;
  beaconwatch::Micros now = 0;
  for (auto _ : state) {
    const auto node = static_cast<uint32_t>(i % nodes);
    frame.macA = {0x02, 0, 0, static_cast<uint8_t>(node >> 16), static_cast<uint8_t>(node >> 8),
                  static_cast<uint8_t>(node)};
    frame.supSequence = static_cast<uint16_t>(i / nodes + 1);
    now += 2 * beaconwatch::kSecond / nodes;
    table.Heard(frame, in, now, events);
    if (node == nodes - 1) table.Tick(now, events);
    events.clear();
    ++i;
  }
}

// Malformed frames, each from a new source, against a full table of their
// sources (--max-nodes): every one makes room for itself.
void BM_MalformedFlood(benchmark::State& state) {
  beaconwatch::TableSettings settings;
  settings.maxNodes = static_cast<size_t>(state.range(0));
  beaconwatch::NodeTable table(settings);
  const uint8_t in = table.AddInterface("eth1");
  std::vector<beaconwatch::Event> events;
  beaconwatch::DecodeResult bad;
  bad.status = beaconwatch::DecodeStatus::UnknownTlv;
  uint32_t i = 0;
  beaconwatch::Micros now = 0;
  for (auto _ : state) {
    bad.frame.source = {0x02, 0xBA, static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                        static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    now += 50;  // 20,000 frames/s
    table.Malformed(bad, in, now, events);
    events.clear();
    ++i;
  }
}

BENCHMARK(BM_DecodeBeaconCast)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_DecodeKernelPrp)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_DecodeHsrTagged)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_TableHeard)->Arg(1000)->Arg(10000)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_MalformedFlood)->Arg(10000)->UseRealTime()->Iterations(200'000);

}  // namespace

BENCHMARK_MAIN();
