// SPDX-License-Identifier: Apache-2.0
#include "tests/powercut/experiment.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/text/text_codec.h"
#include "sender/sender_files.h"
#include "tests/powercut/directory_platform.h"
#include "tests/support/frame_capture.h"
#include "tests/support/process.h"
#include "tests/support/testbed.h"

namespace powercut {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Numbers are stored up to 65534; the step to 65535 is stored as 0 (see BuildLedgers).
constexpr int32_t kWrapAt = 65535;
// Requests of one write-back come back to back; a gap longer than this
// ends its burst (the rest of its window is the pass's pause).
constexpr int64_t kBurstGapNs = 50'000'000;

// Adds one through unsigned arithmetic, so INT32_MAX steps to INT32_MIN without signed overflow.
int32_t Step(int32_t n) { return static_cast<int32_t>(static_cast<uint32_t>(n) + 1u); }

// One name serves as the test bed's card, the GUID value in the configuration and the capture's
// peer, so card c is "c" plus its index everywhere.
std::string CardName(int card) {
  std::string name = "c";
  name += std::to_string(card);
  return name;
}

// Sorts its own copy. An even count averages the middle two ({1, 3, 5, 7} gives 4), and an empty
// list gives 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Counts decimal characters, sign included: 999 gives 3, 1000 gives 4, 0 gives 1.
size_t Digits(int32_t n) { return std::to_string(n).size(); }

// One captured frame: capture time in ns, the card index (its capture's index) and the sequence
// number it carried.
struct Frame {
  int64_t timeNs;
  int card;
  unsigned wire;
};

int64_t ToNs(double seconds) { return std::llround(seconds * 1e9); }

// Each card's captured frames against the numbers its seed leads to: the
// first frame carries the seed plus one, and so on, 65535 stored as 0.
std::vector<CardLedger> BuildLedgers(const std::vector<int32_t>& seeds, const std::vector<Frame>& frames) {
  // Frames must be in time order. stored[0] is the seed, stored[k] is the number after k frames,
  // and frameNs[k - 1] is frame k's time. With seed 65533, frame 1 must carry 65534, frame 2 must
  // carry 65535 (stored as 0), and frame 3 must carry 1. Throws on the first mismatch.
  std::vector<CardLedger> ledgers(seeds.size());
  for (size_t c = 0; c < seeds.size(); ++c) ledgers[c].stored.push_back(seeds[c]);
  for (const Frame& f : frames) {
    CardLedger& card = ledgers[static_cast<size_t>(f.card)];
    const int32_t number = Step(card.stored.back());
    const unsigned expected = static_cast<uint32_t>(number) & 0xFFFFu;
    if (f.wire != expected) {
      throw std::runtime_error("card " + std::to_string(f.card) + "'s frame " + std::to_string(card.frameNs.size() + 1) +
                               " carried " + std::to_string(f.wire) + ", expected " + std::to_string(expected) +
                               " (a frame lost by the capture, or a number misread at start-up)");
    }
    card.stored.push_back(number == kWrapAt ? 0 : number);
    card.frameNs.push_back(f.timeNs);
  }
  return ledgers;
}

// Stores 0, 1, 2 and so on into card 0's file in `directory`, timing each call alone. Returns the
// median in microseconds, or 0 with no samples.
double TimeStoreCalls(const std::string& directory, int samples) {
  DirectoryPlatform platform(directory);
  const std::wstring path = sender::BuildSequencePath(platform, 0);
  std::vector<double> us;
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    sender::StoreSequenceNr(platform, path, i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return Median(us);
}

}  // namespace

Verdict Judge(const CardLedger& card, int64_t cutNs, int32_t read, size_t* lastReturned) {
  // sent is the number of frames strictly before the cut, since lower_bound finds the first frame
  // at or after it.
  const size_t sent = static_cast<size_t>(
      std::lower_bound(card.frameNs.begin(), card.frameNs.end(), cutNs) - card.frameNs.begin());
  // Frame i + 1 before the cut: write-back i had returned. Write-back 0 is
  // the seed, flushed before the record began.
  const size_t returned = sent > 0 ? sent - 1 : 0;
  // Write-back `sent` may have been under way at the cut, unless the ledger holds no number that
  // far.
  const size_t started = std::min(sent, card.stored.size() - 1);
  if (lastReturned != nullptr) *lastReturned = returned;
  // Any number from the last returned write-back to the one possibly in flight is correct.
  // Example: stored {10, 11, 12, 13}, frames at 1, 2, 3, cut at 2.5: sent 2, returned 1, started
  // 2. Then 11 or 12 is ok, 10 is behind, 13 is ahead, and any other value is unreadable.
  for (size_t j = returned; j <= started; ++j) {
    if (card.stored[j] == read) return Verdict::kOk;
  }
  // Walks from returned - 1 down to 0. The j-- > 0 form stops after 0 without wrapping.
  for (size_t j = returned; j-- > 0;) {
    if (card.stored[j] == read) return Verdict::kBehind;
  }
  for (size_t j = started + 1; j < card.stored.size(); ++j) {
    if (card.stored[j] == read) return Verdict::kAhead;
  }
  return Verdict::kUnreadable;
}

int CutReport::Total() const {
  int total = 0;
  for (const auto& [model, tally] : models) total += tally.cuts;
  return total;
}

// Cuts tallied as the file system's own loss go into the fsLoss fields only, so they are not
// counted here.
int CutReport::Bad() const {
  int bad = 0;
  for (const auto& [model, tally] : models) bad += tally.behind + tally.unreadable + tally.ahead;
  return bad;
}

// An empty result means no file is placed before the store writes the seed. With a size, the
// comment line is 491 bytes, "[SequenceNr]\n" is 13 and "SeqNr=" is 6, so the digits start at byte
// 510 and a four-digit number spans bytes 510 to 513.
std::string SeedFile(const RunPlan& plan, int card) {
  if (static_cast<size_t>(card) < plan.fileBytes.size() && plan.fileBytes[static_cast<size_t>(card)] > 0) {
    // A comment line first, so that the number's digits lie across the first
    // sector boundary, two on either side: from 1000 on, every hundredth
    // write changes both sectors.
    std::string file = "; " + std::string(488, '=') + "\n[SequenceNr]\nSeqNr=0\n";
    for (int line = 0; file.size() < plan.fileBytes[static_cast<size_t>(card)]; ++line) {
      // Adds filler lines of varying text until the size is reached or passed.
      file += "; " + std::to_string(line * 7919 % 10007) + ": feeder bay notes, checked by the night shift\n";
    }
    // Trims to one byte short and ends with a newline, so the file is exactly fileBytes long.
    file.resize(plan.fileBytes[static_cast<size_t>(card)] - 1);
    return file + "\n";
  }
  // With mixed encodings, card 1's file gets non-ASCII single bytes, CRLF line ends and a trailing
  // 0x1a byte. Card 2's file gets CRLF, long padding and a second section after the number.
  if (plan.mixedEncodings && plan.seeds.size() > 1 && card == 1) {
    return "; Z\xe4hler Karte 1, Gr\xfc\xdf" "e\r\n[SequenceNr]\r\nSeqNr=0\r\n; " + std::string(600, '=') + "\r\n\x1a";
  }
  if (plan.mixedEncodings && plan.seeds.size() > 1 && card == 2) {
    return "[SequenceNr]\r\nSeqNr=0\r\n; " + std::string(700, ' ') + "\r\n; " + std::string(500, '=') +
           "\r\n[Station]\r\nName=Substation-North\r\n";
  }
  return "";  // no file: the store makes a plain one
}

Experiment::Experiment(const RunPlan& plan) {
  if (plan.seeds.empty()) throw std::invalid_argument("at least one card");
  const int cards = static_cast<int>(plan.seeds.size());
  EnterOwnMountNamespace();
  // Falls back to /tmp when the work parent is not writable.
  work_ = std::make_unique<WorkDir>(access(plan.workParent.c_str(), W_OK) == 0 ? plan.workParent : "/tmp");
  std::vector<Frame> frames;
  {
    // The enclosing block tears down bed, device, captures and sender before the frames become
    // ledgers; only the record and base image outlive it.
    testing_support::TestBed bed;
    for (int c = 0; c < cards; ++c) bed.AddCard(CardName(c));
    RecordingDevice device(work_->path(), plan.imageBytes);
    const std::string directory = device.mountPoint();

    std::ofstream config(directory + "/TandixConfiguration.ini");
    config << "[GUID]\n";
    for (int c = 0; c < cards; ++c) config << "PrpCard" << c << "=" << CardName(c) << "\n";
    config << "[Mode]\n";
    for (int c = 0; c < cards; ++c) config << "PrpCard" << c << "=prp\n";
    config.close();
    // The seeds, written by the sender's own store into each card's file.
    DirectoryPlatform platform(directory);
    for (int c = 0; c < cards; ++c) {
      if (const std::string seed = SeedFile(plan, c); !seed.empty()) {
        // Written raw in binary so the bytes stay exactly as given; the store then writes its seed
        // into that file.
        std::ofstream(platform::WideToUtf8(sender::BuildSequencePath(platform, c)), std::ios::binary) << seed;
      }
      sender::StoreSequenceNr(platform, sender::BuildSequencePath(platform, c), plan.seeds[static_cast<size_t>(c)]);
    }
    // The store's write call on this device, timed alone, before the record.
    const std::string probe = directory + "/probe";
    // The timing gets its own directory, so its writes touch no card's file. They come before the
    // mark, so they stay out of the record.
    testing_support::Shell("mkdir -p " + probe);
    storeCallUs_ = TimeStoreCalls(probe, plan.storeCallSamples);
    testing_support::Shell("rm -rf " + probe);

    std::vector<std::unique_ptr<testing_support::FrameCapture>> captures;
    // Captures open before the mark and before the sender starts, so no first frame is missed.
    for (int c = 0; c < cards; ++c) {
      captures.push_back(std::make_unique<testing_support::FrameCapture>(
          bed.peer(), testing_support::TestBed::PeerOf(CardName(c))));
    }
    // The loop device's counters at the mark, subtracted from those at the note below.
    const BlockStats atMark = device.Mark();
    Trace("marked; sender starts");

    testing_support::ProcessOptions options;
    options.netns = bed.host();
    options.workingDirectory = directory;
    options.discardOutput = true;
    testing_support::Process sender(
        {testing_support::BinaryPath(plan.realPace ? "BeaconCast" : "beaconcast_nopause"), std::to_string(cards)},
        options);
    // Judged on progress, never on the total time a busy machine stretches:
    // the sender fails only when no frame at all comes for the hang limit.
    auto lastFrame = Clock::now();
    std::vector<int> counts(static_cast<size_t>(cards), 0);
    auto collect = [&](int timeoutMs) {
      std::vector<pollfd> fds;
      for (auto& c : captures) fds.push_back({c->fd(), POLLIN, 0});
      // Returns false when nothing was readable within the timeout or poll failed; that ends the
      // drain loop below.
      if (poll(fds.data(), fds.size(), timeoutMs) <= 0) return false;
      for (size_t c = 0; c < captures.size(); ++c) {
        testing_support::CapturedFrame frame;
        // Reads each ready capture without waiting until it has nothing more. The capture's index
        // doubles as the card's.
        while ((fds[c].revents & POLLIN) && captures[c]->Next(frame, 0)) {
          frames.push_back({ToNs(frame.time), static_cast<int>(c), testing_support::FrameSequence(frame.bytes)});
          ++counts[c];
          lastFrame = Clock::now();
        }
      }
      return true;
    };
    // Runs until the slowest card has sent writeBacks frames. A frame from any card resets the
    // hang timer.
    while (*std::min_element(counts.begin(), counts.end()) < plan.writeBacks) {
      if (Clock::now() - lastFrame > testing_support::kHangLimit) {
        throw std::runtime_error("the sender sent no frame for " +
                                 std::to_string(testing_support::kHangLimit.count() / 1000) +
                                 " s (is the test bed working?)");
      }
      collect(50);
      if (!sender.Running()) throw std::runtime_error("the sender ended by itself: " + sender.Output());
    }
    // A power cut does not wait for the write-back under way.
    Trace("stopping the sender");
    sender.Stop(SIGKILL);
    // Its last frames, some perhaps still on their way: until a second passes
    // without one.
    while (collect(1000)) {
    }
    // Taken after the sender is dead and its last frames are in, so the note follows all of its
    // writes.
    const BlockStats atNote = device.Note();
    // What the kernel counted between mark and note, to be compared with recorded().
    deviceCounted_ = {atNote.writes - atMark.writes, atNote.sectorsWritten - atMark.sectorsWritten,
                      atNote.flushes - atMark.flushes};
    device.Finish();
    Trace("reading the record");
    record_ = std::make_unique<Record>(device.recordPath());
    base_ = std::make_unique<SparseImage>(record_->imageSize());
    if (!base_->Load(device.basePath())) throw std::runtime_error("cannot load " + device.basePath());
  }
  // stable_sort keeps each card's capture order among equal times, which the check in BuildLedgers
  // relies on.
  std::stable_sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) { return a.timeNs < b.timeNs; });
  ledgers_ = BuildLedgers(plan.seeds, frames);
  const auto& ops = record_->ops();
  // The index of the first note, or ops.size() without one. Ops from there on came with the note's
  // flush and the teardown, so recorded() and Wear() leave them out.
  noteAt_ = ops.size();
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind == OpKind::kNote) {
      noteAt_ = i;
      break;
    }
  }
}

Experiment::~Experiment() = default;

// Counts the record up to the note as the kernel's block counters would: sectors are lengths in
// kSector units, and fsync ops are the flushes.
BlockStats Experiment::recorded() const {
  BlockStats stats;
  const auto& ops = record_->ops();
  for (size_t i = 0; i < noteAt_; ++i) {
    // Discards have counters of their own.
    if (ops[i].kind == OpKind::kWrite && ops[i].origin != OpKind::kDiscard) {
      ++stats.writes;
      stats.sectorsWritten += ops[i].length / kSector;
    } else if (ops[i].kind == OpKind::kFsync) {
      ++stats.flushes;
    }
  }
  return stats;
}

WearFigures Experiment::Wear() const {
  std::vector<int64_t> starts;  // every frame, in time order: each opens a write-back's window
  for (const CardLedger& card : ledgers_) starts.insert(starts.end(), card.frameNs.begin(), card.frameNs.end());
  std::sort(starts.begin(), starts.end());
  const auto& ops = record_->ops();
  std::vector<double> bytes, flushes, deviceMs;
  double totalBytes = 0, totalFlushes = 0;
  size_t op = 0;
  // Each pair of consecutive frames, across all cards, bounds one window, so n frames give n - 1
  // windows. Ops before a window, such as those before the first frame, are skipped.
  for (size_t w = 0; w + 1 < starts.size(); ++w) {
    while (op < noteAt_ && ops[op].timeNs < starts[w]) ++op;
    double b = 0, f = 0;
    int64_t first = -1, last = -1;
    for (; op < noteAt_ && ops[op].timeNs < starts[w + 1]; ++op) {
      if (ops[op].kind == OpKind::kWrite) b += static_cast<double>(ops[op].length);
      if (ops[op].kind == OpKind::kFsync) f += 1;
      if (ops[op].kind != OpKind::kWrite && ops[op].kind != OpKind::kFsync) continue;
      if (first < 0) first = last = ops[op].timeNs;
      // Device time runs from the first write or fsync to the last one that came within
      // kBurstGapNs of the previous one. Ops at 0, 10 and 200 ms give 10 ms.
      if (ops[op].timeNs - last < kBurstGapNs) last = ops[op].timeNs;
    }
    bytes.push_back(b);
    flushes.push_back(f);
    // A window without a write or fsync adds zeros to bytes and flushes but no device time.
    if (first >= 0) deviceMs.push_back(static_cast<double>(last - first) / 1e6);
    totalBytes += b;
    totalFlushes += f;
  }
  WearFigures wear;
  wear.writeBacks = bytes.size();
  if (!bytes.empty()) {
    wear.medianBytes = Median(bytes);
    wear.medianFlushes = Median(flushes);
    wear.meanBytes = totalBytes / static_cast<double>(bytes.size());
    wear.meanFlushes = totalFlushes / static_cast<double>(bytes.size());
  }
  wear.medianDeviceMs = Median(deviceMs);
  // The store timing comes from the constructor, taken before the record.
  wear.medianStoreCallUs = storeCallUs_;
  return wear;
}

CutReport Experiment::Cut(int perModel, uint64_t seed, double crossingShare) {
  const auto& ops = record_->ops();
  std::vector<size_t> writes, crossing;
  // writes holds every write op's index in the record, those after the note included.
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind == OpKind::kWrite) writes.push_back(i);
  }
  if (writes.empty()) throw std::runtime_error("nothing reached the device");
  auto firstAtOrAfter = [&](int64_t t) {
    return static_cast<size_t>(std::lower_bound(ops.begin(), ops.end(), t,
                                                [](const Op& o, int64_t v) { return o.timeNs < v; }) -
                               ops.begin());
  };
  // The write-back that changes a number's digit count (the wrap does too)
  // and the one after it.
  for (const CardLedger& card : ledgers_) {
    // Write-back i runs between frame i (frameNs[i - 1]) and frame i + 1, so the window covers
    // write-backs i and i + 1. With seed 998, stored is {998, 999, 1000}; i = 2, and the window
    // runs from frame 2 to frame 4, or to the end if there is no frame 4. An op in two windows is
    // listed twice.
    for (size_t i = 1; i < card.stored.size(); ++i) {
      if (Digits(card.stored[i]) == Digits(card.stored[i - 1])) continue;
      const int64_t from = card.frameNs[i - 1];
      const int64_t to = i + 1 < card.frameNs.size() ? card.frameNs[i + 1] : INT64_MAX;
      for (size_t o = firstAtOrAfter(from); o < ops.size() && ops[o].timeNs < to; ++o) {
        if (ops[o].kind == OpKind::kWrite) crossing.push_back(o);
      }
    }
  }
  // Seeded, so one record and seed give the same cuts. Each model gets perModel cuts, a
  // crossingShare of them drawn from crossing writes when any exist.
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> share(0, 1);
  std::vector<powercut::Cut> cuts;
  for (Model model : kModels) {
    for (int i = 0; i < perModel; ++i) {
      const std::vector<size_t>& from = !crossing.empty() && share(random) < crossingShare ? crossing : writes;
      cuts.push_back({from[random() % from.size()], model});
    }
  }
  // The reader gets a seed derived from this one, so its own random choices repeat as well.
  CrashReader reader(*record_, *base_, work_->path(), cards(), seed ^ 0x5eed);
  Trace("building and reading " + std::to_string(cuts.size()) + " crash images");
  const std::vector<CrashRead> reads = reader.Read(cuts);
  Trace("crash images read");

  CutReport report;
  for (size_t i = 0; i < cuts.size(); ++i) {
    ModelTally& tally = report.models[cuts[i].model];
    ++tally.cuts;
    const CrashRead& read = reads[i];
    // Judge counts as sent only the frames before the time of the write the cut fell on.
    const int64_t cutNs = ops[cuts[i].op].timeNs;
    bool behind = false, unreadable = false, ahead = false;
    std::string what;
    for (int c = 0; c < cards(); ++c) {
      const CardLedger& card = ledgers_[static_cast<size_t>(c)];
      size_t returned = 0;
      // When a read has fewer numbers than there are cards, the missing cards are unreadable.
      const bool haveNumber = static_cast<size_t>(c) < read.numbers.size();
      const Verdict verdict =
          haveNumber ? Judge(card, cutNs, read.numbers[static_cast<size_t>(c)], &returned) : Verdict::kUnreadable;
      if (verdict == Verdict::kOk) continue;
      behind |= verdict == Verdict::kBehind;
      unreadable |= verdict == Verdict::kUnreadable;
      ahead |= verdict == Verdict::kAhead;
      // Called only to find the last returned write-back for the message; the verdict stays
      // unreadable.
      if (!haveNumber) Judge(card, cutNs, 0, &returned);
      what += " card " + std::to_string(c) + " read " +
              (haveNumber ? std::to_string(read.numbers[static_cast<size_t>(c)]) : std::string("nothing")) +
              ", its last returned write-back stored " + std::to_string(card.stored[returned]) + ";";
    }
    // Cuts where the file system itself lost data are tallied apart, with ahead folded into
    // fsLossUnreadable, so Bad() leaves them out.
    if (read.fsLoss) {
      ++tally.fsLoss;
      tally.fsLossBehind += behind;
      tally.fsLossUnreadable += unreadable || ahead;
    } else {
      tally.behind += behind;
      tally.unreadable += unreadable;
      tally.ahead += ahead;
    }
    // Keeps the first 12 cuts that went wrong or lost file system data as examples.
    if ((behind || unreadable || ahead || read.fsLoss) && report.examples.size() < 12) {
      const Op& o = ops[cuts[i].op];
      char head[160];
      // snprintf truncates the header to 159 characters.
      snprintf(head, sizeof head, "%s cut at write %zu (%llu bytes at %llu)%s:", ModelName(cuts[i].model),
               cuts[i].op, static_cast<unsigned long long>(o.length), static_cast<unsigned long long>(o.offset),
               read.fsLoss ? " [file system's own loss]" : "");
      std::string example = head + what;
      if (!read.note.empty()) {
        example += ' ';
        example += read.note;
      }
      report.examples.push_back(example);
    }
  }
  return report;
}

std::string FormatWear(const WearFigures& wear) {
  char text[512];
  snprintf(text, sizeof text,
           "write-backs measured            %zu\n"
           "bytes to the device per write-back   median %.0f, mean %.0f\n"
           "cache flushes per write-back         median %.2f, mean %.2f\n"
           "device time per write-back (first to last request)  median %.3f ms\n"
           "store write call on this device, timed alone       median %.1f us\n",
           wear.writeBacks, wear.medianBytes, wear.meanBytes, wear.medianFlushes, wear.meanFlushes,
           wear.medianDeviceMs, wear.medianStoreCallUs);
  return text;
}

std::string FormatCuts(const CutReport& report) {
  std::ostringstream out;
  out << "model     cuts  behind  unreadable  ahead  | fs's own losses (e2fsck or ext4 errors): cuts, behind, "
         "unreadable\n";
  // One row per model present in the report, followed by the examples, indented.
  for (const auto& [model, t] : report.models) {
    char line[160];
    snprintf(line, sizeof line, "%-8s %5d  %6d  %10d  %5d  | %d, %d, %d\n", ModelName(model), t.cuts, t.behind,
             t.unreadable, t.ahead, t.fsLoss, t.fsLossBehind, t.fsLossUnreadable);
    out << line;
  }
  for (const auto& example : report.examples) out << "  " << example << "\n";
  return out.str();
}

}  // namespace powercut
