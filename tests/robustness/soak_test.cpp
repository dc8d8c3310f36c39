// SPDX-License-Identifier: Apache-2.0
// The transmit cycle's own code over a hundred thousand passes, in-process:
// the real INI store on a file system in memory, only the capture device
// left out. Memory in use and open descriptors must not grow per pass; the
// count of passes, not the time they take, is what the test is about.
#include <dirent.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/linux/linux_platform.h"
#include "platform/process/console.h"
#include "platform/text/text_codec.h"
#include "sender/card_table.h"
#include "sender/transmit_cycle.h"
#include "tests/support/temp_dir.h"

#if defined(BEACONCAST_SANITIZED)
// The sanitizers' allocator keeps its own books; its runtime answers this.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

constexpr int kCards = 4;
constexpr long kWarmUpPasses = 1000;
constexpr long kSoakPasses = 100000;

// The real platform with the capture device taken out: opening, sending and
// closing succeed and do nothing.
class NoCapturePlatform : public platform::LinuxPlatform {
 public:
  platform::CaptureHandle* OpenCapture(const std::string&, std::string&) override {
    return reinterpret_cast<platform::CaptureHandle*>(this);
  }
  int SendPacket(platform::CaptureHandle*, const uint8_t*, size_t) override { return 0; }
  void CloseCapture(platform::CaptureHandle*) override {}
};

size_t BytesInUse() {
#if defined(BEACONCAST_SANITIZED)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

int OpenDescriptors() {
  int count = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (const dirent* entry = readdir(fds)) count += entry->d_name[0] != '.';
  closedir(fds);
  return count;
}

TEST(SoakInProcess, AHundredThousandPassesGrowNeitherMemoryNorDescriptors) {
  testing_support::TempDir dir("/dev/shm");
  NoCapturePlatform platform;
  FILE* devNull = fopen("/dev/null", "w");
  ASSERT_NE(devNull, nullptr);
  platform::Console console(devNull);

  static const platform::CaptureDevice device{"rpcap://none"};
  std::vector<sender::CardState> cards(kCards);
  for (int i = 0; i < kCards; ++i) {
    sender::CardState& card = cards[static_cast<size_t>(i)];
    card.index = i;
    card.pcapDevice = &device;
    card.iniMode = i == 1 ? L"hsr" : L"prp";
    card.szSequenceNr = platform::Utf8ToWide(dir / ("TandixSequenceNr" + std::to_string(i) + ".ini"));
    card.SequenceNr = 65000 + i;  // the wrap comes within the soak
  }

  for (long pass = 0; pass < kWarmUpPasses; ++pass) sender::RunTransmitPass(cards, platform, console);
  const size_t bytesBefore = BytesInUse();
  const int fdsBefore = OpenDescriptors();
  for (long pass = 0; pass < kSoakPasses; ++pass) sender::RunTransmitPass(cards, platform, console);
  const size_t bytesAfter = BytesInUse();
  const int fdsAfter = OpenDescriptors();
  fclose(devNull);

  printf("in-process soak: %ld passes of %d cards; %zu bytes in use before, %zu after; %d descriptors before, %d after\n",
         kSoakPasses, kCards, bytesBefore, bytesAfter, fdsBefore, fdsAfter);
  // Every card went through the wrap and stored its number each pass.
  for (int i = 0; i < kCards; ++i) {
    const int32_t expected = static_cast<int32_t>((65000 + i + kWarmUpPasses + kSoakPasses) % 65535);
    EXPECT_EQ(cards[static_cast<size_t>(i)].SequenceNr, expected) << i;
    std::ifstream in(dir / ("TandixSequenceNr" + std::to_string(i) + ".ini"));
    std::string header, line;
    std::getline(in, header);
    std::getline(in, line);
    EXPECT_EQ(line, "SeqNr=" + std::to_string(expected)) << i;
  }
  EXPECT_EQ(fdsAfter, fdsBefore);
  // Nothing a step allocates outlives it: a per-pass leak of a single byte
  // would show as a hundred thousand.
  EXPECT_LE(bytesAfter, bytesBefore + 1024);
}

}  // namespace
