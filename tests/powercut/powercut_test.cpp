// SPDX-License-Identifier: Apache-2.0
// Power cuts, simulated from what really reached the device: the sender's
// own write-backs (without its pause) across digit growth and the wrap, with
// one card and with four, cut at random writes under four device models.
// No card's number may be unreadable at the next start, nor older than the
// last write-back that had returned before the cut.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/powercut/experiment.h"
#include "tests/support/testbed.h"

namespace {

using powercut::CardLedger;
using powercut::Judge;
using powercut::Verdict;

// The judge, on a card seeded 65533 whose frames went out at 10, 20, 30 and
// 40: it stored 65534, 0 (after the frame carrying 65535), 1 and 2.
TEST(PowerCutJudge, TellsOkBehindAheadAndUnreadable) {
  const CardLedger card{{65533, 65534, 0, 1, 2}, {10, 20, 30, 40}};
  struct Case {
    int64_t cutNs;
    int32_t read;
    Verdict verdict;
  } cases[] = {
      {5, 65533, Verdict::kOk},          // before the first frame: the seed
      {5, 65534, Verdict::kAhead},       // ... and nothing newer
      {15, 65534, Verdict::kOk},         // write-back 1 under way: either value
      {15, 65533, Verdict::kOk},
      {25, 65533, Verdict::kBehind},     // frame 2 out: write-back 1 had returned
      {25, 0, Verdict::kOk},             // the wrap's 0 is a stored number
      {35, 65534, Verdict::kBehind},
      {45, 1, Verdict::kOk},             // after the last frame: its write-back may not have returned
      {45, 0, Verdict::kBehind},
      {45, 7, Verdict::kUnreadable},     // never stored
      {45, 65535, Verdict::kUnreadable},  // only ever sent, never stored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Judge(card, c.cutNs, c.read), c.verdict) << "cut at " << c.cutNs << ", read " << c.read;
  }
}

class PowerCut : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = powercut::HarnessUnavailable()) GTEST_SKIP() << *why;
    if (auto why = testing_support::TestBed::Unavailable()) GTEST_SKIP() << *why;
  }

  // 130 cuts under each model, 520 per run: over 1,000 over both runs.
  static void RunAndCut(const std::vector<int32_t>& seeds, const std::vector<size_t>& fileBytes = {}) {
    constexpr int kCutsPerModel = 130;
    powercut::RunPlan plan;
    plan.seeds = seeds;
    plan.fileBytes = fileBytes;
    plan.writeBacks = 110;  // 65532 wraps at the third, then 9 -> 10 and 99 -> 100
    plan.storeCallSamples = 20;
    powercut::Experiment experiment(plan);

    // Every write and cache flush the loop device issued reached the recorder.
    // A bare cache flush is sent as an empty write with a preflush: the
    // device counts it as a write of no sectors and a flush.
    const powercut::BlockStats counted = experiment.deviceCounted(), recorded = experiment.recorded();
    EXPECT_EQ(recorded.sectorsWritten, counted.sectorsWritten);
    EXPECT_EQ(recorded.flushes, counted.flushes);
    EXPECT_GE(counted.writes, recorded.writes);
    EXPECT_LE(counted.writes, recorded.writes + recorded.flushes);
    ASSERT_GT(recorded.flushes, 0u) << "ext4's cache flushes must reach the recorder";

    const powercut::WearFigures wear = experiment.Wear();
    printf("%s", powercut::FormatWear(wear).c_str());
    const powercut::CutReport report = experiment.Cut(kCutsPerModel, 20261212);
    printf("%s", powercut::FormatCuts(report).c_str());
    ASSERT_EQ(report.Total(), 4 * kCutsPerModel);
    for (const auto& [model, tally] : report.models) {
      const std::string name = powercut::ModelName(model);
      EXPECT_EQ(tally.behind, 0) << name << " cuts left a card older than its last returned write-back";
      EXPECT_EQ(tally.unreadable, 0) << name << " cuts left a card's number unreadable";
      EXPECT_EQ(tally.ahead, 0) << name << " cuts gave a number no write-back had begun (a harness fault)";
      RecordProperty(name + "_behind", tally.behind);
      RecordProperty(name + "_unreadable", tally.unreadable);
      RecordProperty(name + "_fs_loss", tally.fsLoss);
    }
    RecordProperty("median_bytes", static_cast<int>(wear.medianBytes));
    // The wear bound, whatever the files' size: the record's block, the
    // file's changed block and one flush per write-back, by median.
    EXPECT_LE(wear.medianBytes, 12000);
    EXPECT_LE(wear.medianFlushes, 2);
  }
};

// One card: nothing else commits its rename before its next frame.
TEST_F(PowerCut, OneCardAcrossTheWrapAndDigitGrowth) { RunAndCut({65532}); }

// Four cards: 99 -> 100, 999 -> 1000 in a Latin-1 file with CR LF and a
// DOS end-of-file byte, 9999 -> 10000 in a CR LF file with long runs, and
// the wrap.
TEST_F(PowerCut, FourCardsAcrossDigitGrowthAndTheWrap) { RunAndCut({97, 997, 9997, 65532}); }

// Files of 3 KiB and 60 KiB of comments after the number: rewritten in
// place like small ones; a growth or the wrap, which moves every later byte,
// goes into the record deflated.
TEST_F(PowerCut, LargeFilesAcrossDigitGrowthAndTheWrap) { RunAndCut({997, 65532}, {3 * 1024, 60 * 1024}); }

}  // namespace
