// SPDX-License-Identifier: Apache-2.0
// One power-cut experiment: the real sender with N cards in a test bed,
// its working directory on ext4 on the recording block device, each card's
// sequence file seeded; the sender's frames captured on the cards' peers.
// Then crash images at random writes of the record under the four models,
// each card's number read as start-up reads it, and judged against the
// write-backs that had returned before the cut: card c's frame v+1 goes out
// only after its write-back of v returned, so a frame captured before the
// write in flight proves the write-back before it complete.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/powercut/crash.h"
#include "tests/powercut/device.h"
#include "tests/powercut/record.h"

namespace powercut {

struct RunPlan {
  std::vector<int32_t> seeds = {65532};  // one per card: the number stored before the start
  bool realPace = false;                  // BeaconCast with its 2 s pause, or beaconcast_nopause
  int writeBacks = 110;                   // frames of every card before the sender is killed
  uint64_t imageBytes = uint64_t{1} << 30;
  std::string workParent = "/dev/shm";
  int storeCallSamples = 200;  // store writes timed on the device before the run
  // With more than one card, card 1's file is Latin-1 with CR LF line ends
  // and a DOS end-of-file byte, card 2's has CR LF line ends and long runs
  // of '=' and blanks across sectors; the others are plain.
  bool mixedEncodings = true;
  // Per card, where given and above 0: the file made that large with
  // comment lines after its number, whose digits lie across the first
  // sector boundary (in place of the encodings above).
  std::vector<size_t> fileBytes;
};

// The file card `card` starts from before its seed is stored; "" for none.
std::string SeedFile(const RunPlan& plan, int card);

// One card's write-backs: stored[0] is the seed, stored[i] what write-back
// i stored (after frame i); frameNs[i - 1] the capture time of frame i.
struct CardLedger {
  std::vector<int32_t> stored;
  std::vector<int64_t> frameNs;
};

enum class Verdict { kOk, kBehind, kUnreadable, kAhead };

// The number read at a cut at `cutNs`: ok when it is what a write-back
// stored that had returned by then (the last one) or that was under way;
// behind when it is older than the last returned one; ahead when it is
// newer than any started (a fault of the harness); else unreadable.
Verdict Judge(const CardLedger& card, int64_t cutNs, int32_t read, size_t* lastReturned = nullptr);

struct WearFigures {
  size_t writeBacks = 0;
  double medianBytes = 0, meanBytes = 0;      // reaching the device per write-back
  double medianFlushes = 0, meanFlushes = 0;  // cache flushes per write-back
  double medianDeviceMs = 0;                  // first to last request of a write-back's burst
  double medianStoreCallUs = 0;               // the store's write call on this device, timed alone
};

struct ModelTally {
  int cuts = 0;
  int behind = 0;      // cuts where a card read older than its last returned write-back
  int unreadable = 0;  // cuts where a card's number was not one it had stored
  int ahead = 0;       // cuts where a card read a number not yet written (harness fault)
  int fsLoss = 0;      // cuts where the file system itself needed repair; not in the counts above
  int fsLossBehind = 0, fsLossUnreadable = 0;
};

struct CutReport {
  std::map<Model, ModelTally> models;
  std::vector<std::string> examples;  // the first few bad cuts, for a person
  int Total() const;
  int Bad() const;  // behind + unreadable + ahead over all models
};

class Experiment {
 public:
  // Runs the sender and records; throws when the harness cannot do its work.
  explicit Experiment(const RunPlan& plan);
  ~Experiment();

  int cards() const { return static_cast<int>(ledgers_.size()); }
  const std::vector<CardLedger>& ledgers() const { return ledgers_; }
  const Record& record() const { return *record_; }
  // The loop device's own counters from the mark to the note, and what
  // the record holds before the note.
  BlockStats deviceCounted() const { return deviceCounted_; }
  BlockStats recorded() const;

  WearFigures Wear() const;
  // `perModel` cuts under each model at random writes; `crossingShare` of
  // them at the write-backs where a number changes its digit count or
  // wraps, and the one after.
  CutReport Cut(int perModel, uint64_t seed, double crossingShare = 0.25);

 private:
  std::unique_ptr<WorkDir> work_;
  std::vector<CardLedger> ledgers_;
  std::unique_ptr<Record> record_;
  std::unique_ptr<SparseImage> base_;
  BlockStats deviceCounted_;
  size_t noteAt_ = 0;
  double storeCallUs_ = 0;
};

std::string FormatWear(const WearFigures& wear);
std::string FormatCuts(const CutReport& report);

}  // namespace powercut
