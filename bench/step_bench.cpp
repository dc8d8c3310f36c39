// One card's step (open, send 60 bytes, close, crash-safe store) against the
// floor (a bare AF_PACKET socket opened, sent on and closed, and a bare
// crash-safe write), and the parts of the step on their own. Runs on a card
// of its own test bed; the files live in a directory on the real disk.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/capture.h"
#include "platform/console.h"
#include "platform/ini_document.h"
#include "platform/ini_store.h"
#include "platform/linux_platform.h"
#include "platform/text_codec.h"
#include "sender/card_table.h"
#include "sender/supervision_frame.h"
#include "sender/transmit_cycle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testbed.h"

namespace {

constexpr char kCard[] = "c0";
const uint8_t kFrame[60] = {0x01, 0x15, 0x4E, 0x00, 0x01, 0x00, 0x02, 0, 0, 0, 0, 1, 0x88, 0xFB, 0x00, 0x01};

std::unique_ptr<testing_support::TestBed> bed;
std::unique_ptr<testing_support::InNamespace> inside;
std::unique_ptr<testing_support::TempDir> files;

std::wstring SequenceFile() { return platform::Utf8ToWide(*files / "TandixSequenceNr0.ini"); }

// The floor's send: a bare packet socket, bound, one frame, closed.
void RawOpenSendClose(int ifindex) {
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_ifindex = ifindex;
  bind(fd, reinterpret_cast<sockaddr*>(&link), sizeof link);
  send(fd, kFrame, sizeof kFrame, 0);
  close(fd);
}

// The floor's write: the new content to a temporary file, flushed, renamed
// over the old one.
void BareCrashSafeWrite(const std::string& path, const std::string& content) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (write(fd, content.data(), content.size()) < 0) abort();
  fdatasync(fd);
  close(fd);
  rename(temp.c_str(), path.c_str());
}

void BM_Floor(benchmark::State& state) {
  const int ifindex = static_cast<int>(if_nametoindex(kCard));
  const std::string path = *files / "floor.ini";
  int n = 0;
  for (auto _ : state) {
    RawOpenSendClose(ifindex);
    BareCrashSafeWrite(path, "[SequenceNr]\nSeqNr=" + std::to_string(++n) + "\n");
  }
}

// The sender with one bound card, on the real platform.
struct OneCardSender {
  OneCardSender() : devnull(fopen("/dev/null", "w")), console(devnull), cards(1) {
    cards[0].iniMode = L"prp";
    cards[0].pcapDevice = &devices[0];
    cards[0].szSequenceNr = SequenceFile();
    cards[0].address.ownMac = {0x02, 0, 0, 0, 0, 1};
  }
  ~OneCardSender() { fclose(devnull); }
  void Step() { sender::RunTransmitPass(cards, linux, console); }

  platform::LinuxPlatform linux;
  FILE* devnull;
  platform::Console console;
  platform::CaptureDeviceList devices = {{std::string("rpcap://") + kCard}};
  std::vector<sender::CardState> cards;
};

void BM_CardStep(benchmark::State& state) {
  OneCardSender one;
  for (auto _ : state) one.Step();
}

// The step and the floor in turns, so that both see the same disk: the
// medians of each and their ratio.
void BM_StepAgainstFloor(benchmark::State& state) {
  OneCardSender one;
  const int ifindex = static_cast<int>(if_nametoindex(kCard));
  const std::string floorPath = *files / "floor.ini";
  std::vector<double> step, floor;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    one.Step();
    const auto t1 = std::chrono::steady_clock::now();
    RawOpenSendClose(ifindex);
    BareCrashSafeWrite(floorPath, "[SequenceNr]\nSeqNr=" + std::to_string(++n) + "\n");
    const auto t2 = std::chrono::steady_clock::now();
    step.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    floor.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["step_us"] = median(step);
  state.counters["floor_us"] = median(floor);
  state.counters["ratio"] = median(floor) > 0 ? median(step) / median(floor) : 0;
}

void BM_RawOpenSendClose(benchmark::State& state) {
  const int ifindex = static_cast<int>(if_nametoindex(kCard));
  for (auto _ : state) RawOpenSendClose(ifindex);
}

void BM_CaptureOpenSendClose(benchmark::State& state) {
  std::string error;
  for (auto _ : state) {
    pcap_t* handle = platform::CaptureOpen(std::string("rpcap://") + kCard, error);
    pcap_sendpacket(handle, kFrame, sizeof kFrame);
    pcap_close(handle);
  }
}

// What the same open costs with libpcap's default buffer (a 2 MiB ring).
void BM_CaptureDefaultBuffer(benchmark::State& state) {
  char errbuf[PCAP_ERRBUF_SIZE];
  for (auto _ : state) {
    pcap_t* handle = pcap_create(kCard, errbuf);
    pcap_set_snaplen(handle, 65535);
    pcap_set_timeout(handle, 1);
    pcap_activate(handle);
    pcap_sendpacket(handle, kFrame, sizeof kFrame);
    pcap_close(handle);
  }
}

void BM_BareCrashSafeWrite(benchmark::State& state) {
  const std::string path = *files / "bare.ini";
  int n = 0;
  for (auto _ : state) BareCrashSafeWrite(path, "[SequenceNr]\nSeqNr=" + std::to_string(++n) + "\n");
}

void BM_IniWrite(benchmark::State& state) {
  const std::wstring path = platform::Utf8ToWide(*files / "store.ini");
  int n = 0;
  for (auto _ : state) platform::IniWriteString(path, L"SequenceNr", L"SeqNr", std::to_wstring(++n));
}

void BM_IniRead(benchmark::State& state) {
  const std::wstring path = platform::Utf8ToWide(*files / "read.ini");
  platform::IniWriteString(path, L"GUID", L"PrpCard0", L"c0");
  platform::IniWriteString(path, L"Mode", L"PrpCard0", L"prp");
  for (auto _ : state) benchmark::DoNotOptimize(platform::IniReadString(path, L"Mode", L"PrpCard0", L"prp", 260));
}

void BM_IniEdit(benchmark::State& state) {
  const std::string content = "[SequenceNr]\nSeqNr=41\n";
  int n = 0;
  for (auto _ : state) {
    platform::IniDocument document(content);
    document.Set(L"SequenceNr", L"SeqNr", std::to_wstring(++n));
    benchmark::DoNotOptimize(document.raw().data());
  }
}

void BM_FrameBuild(benchmark::State& state) {
  const platform::MacAddress mac = {0x02, 0, 0, 0, 0, 1};
  int32_t n = 0;
  for (auto _ : state) {
    auto variant = sender::SelectFrameVariant(L"prp");
    benchmark::DoNotOptimize(sender::BuildSupervisionFrame(*variant, mac, ++n));
  }
}

}  // namespace

BENCHMARK(BM_StepAgainstFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CardStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureOpenSendClose)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureDefaultBuffer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawOpenSendClose)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IniWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCrashSafeWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IniRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IniEdit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameBuild)->Unit(benchmark::kNanosecond);

int main(int argc, char** argv) {
  if (auto why = testing_support::TestBed::Unavailable()) {
    fprintf(stderr, "step_bench: %s\n", why->c_str());
    return 1;
  }
  bed = std::make_unique<testing_support::TestBed>();
  bed->AddCard(kCard);
  files = std::make_unique<testing_support::TempDir>("/var/tmp");
  inside = std::make_unique<testing_support::InNamespace>(bed->host());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  inside.reset();
  files.reset();
  bed.reset();
  return 0;
}
