// SPDX-License-Identifier: Apache-2.0
// powercut [options]: runs the sender on the recording block device, then
// cuts the power at random writes under four device models, and prints the
// wear per write-back and the cuts that left a card's number behind or
// unreadable. Needs root. Exit status: 0 when no cut lost anything, 1 when
// some did, 2 on a usage or harness error, 77 when it cannot run here.
//
//   --seeds A,B,...   one card per number stored before the start
//                     (default 97,997,9997,65532: digit growth and the wrap)
//   --file-kib A,B,...  per card, its file made that large (KiB) with comment
//                     lines after its number (0: the default file)
//   --real-pace       BeaconCast itself, one pass every 2 s (default: the
//                     sender without its pause)
//   --write-backs N   frames of every card before the power goes (110)
//   --cuts N          cuts under each model (250)
//   --seed N          seed of the random cuts (1)
//   --crossing-share F  share of cuts at the write-backs that change a
//                     number's digit count or wrap (0.25)
//   --image-mib N     size of the device (1024)
//   --work-dir DIR    where the image, the record and the crash images
//                     are kept (/dev/shm)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "tests/powercut/experiment.h"
#include "tests/support/testbed.h"

namespace {

bool ParseSeeds(const char* text, std::vector<int32_t>& seeds) {
  seeds.clear();
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    char* end = nullptr;
    const long value = strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0') return false;
    seeds.push_back(static_cast<int32_t>(value));
  }
  return !seeds.empty();
}

int Usage() {
  fprintf(stderr,
          "usage: powercut [--seeds A,B,...] [--file-kib A,B,...] [--real-pace] [--write-backs N] [--cuts N] [--seed N]\n"
          "                [--crossing-share F] [--image-mib N] [--work-dir DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  powercut::RunPlan plan;
  plan.seeds = {97, 997, 9997, 65532};
  int cuts = 250;
  uint64_t seed = 1;
  double crossingShare = 0.25;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--real-pace") {
      plan.realPace = true;
      continue;
    }
    if (value == nullptr) return Usage();
    ++i;
    if (arg == "--seeds") {
      if (!ParseSeeds(value, plan.seeds)) return Usage();
    } else if (arg == "--file-kib") {
      std::vector<int32_t> kib;
      if (!ParseSeeds(value, kib)) return Usage();
      plan.fileBytes.clear();
      for (int32_t k : kib) plan.fileBytes.push_back(static_cast<size_t>(k) * 1024);
    } else if (arg == "--write-backs") {
      plan.writeBacks = atoi(value);
    } else if (arg == "--cuts") {
      cuts = atoi(value);
    } else if (arg == "--seed") {
      seed = strtoull(value, nullptr, 10);
    } else if (arg == "--crossing-share") {
      crossingShare = atof(value);
    } else if (arg == "--image-mib") {
      plan.imageBytes = strtoull(value, nullptr, 10) << 20;
    } else if (arg == "--work-dir") {
      plan.workParent = value;
    } else {
      return Usage();
    }
  }
  if (auto why = powercut::HarnessUnavailable()) {
    fprintf(stderr, "powercut: %s\n", why->c_str());
    return 77;
  }
  if (auto why = testing_support::TestBed::Unavailable()) {
    fprintf(stderr, "powercut: %s\n", why->c_str());
    return 77;
  }
  try {
    printf("== %zu card(s), seeds", plan.seeds.size());
    for (int32_t s : plan.seeds) printf(" %d", s);
    printf(", %s, %d write-backs each\n", plan.realPace ? "BeaconCast at its pace (2 s)" : "sender without its pause",
           plan.writeBacks);
    fflush(stdout);
    powercut::Experiment experiment(plan);
    const powercut::BlockStats counted = experiment.deviceCounted(), recorded = experiment.recorded();
    printf("loop device counted %llu writes, %llu sectors, %llu flushes; the recorder saw %llu, %llu, %llu\n",
           static_cast<unsigned long long>(counted.writes), static_cast<unsigned long long>(counted.sectorsWritten),
           static_cast<unsigned long long>(counted.flushes), static_cast<unsigned long long>(recorded.writes),
           static_cast<unsigned long long>(recorded.sectorsWritten),
           static_cast<unsigned long long>(recorded.flushes));
    printf("%s", powercut::FormatWear(experiment.Wear()).c_str());
    fflush(stdout);
    const powercut::CutReport report = experiment.Cut(cuts, seed, crossingShare);
    printf("%s", powercut::FormatCuts(report).c_str());
    return report.Bad() == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    fprintf(stderr, "powercut: %s\n", e.what());
    return 2;
  }
}
