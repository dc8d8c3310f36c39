// SPDX-License-Identifier: Apache-2.0
// One card's step (open, send 60 bytes, close, crash-safe store) against two
// floors, in turns: a bare AF_PACKET socket opened, sent on and closed plus a
// bare crash-safe write (the least any sender pays per frame), and libpcap's
// own open, send and close plus the same write (the least a design pays that
// opens a device per frame). Then the parts of a step on their own, with
// libpcap's open and close timed apart. Runs on a card of its own test bed;
// the files live in a directory on the real disk.
//
// Every figure is wall-clock time. A step mostly waits on the kernel: a
// packet socket's set-up and close wait for RCU grace periods, which cost
// microseconds on one kernel and milliseconds on another, so CPU time says
// little and, if it sized the runs, would stretch them to minutes. Each
// benchmark runs for a bounded wall-clock time per repetition instead.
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
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/net/capture.h"
#include "platform/process/console.h"
#include "platform/store/ini_document.h"
#include "platform/store/ini_store.h"
#include "platform/text/text_codec.h"
#include "sender/card_table.h"
#include "sender/supervision_frame.h"
#include "sender/transmit_cycle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testbed.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kCard[] = "c0";
const uint8_t kFrame[60] = {0x01, 0x15, 0x4E, 0x00, 0x01, 0x00, 0x02, 0, 0, 0, 0, 1, 0x88, 0xFB, 0x00, 0x01};
// Every benchmark is repeated this often; the report gives the median of the
// repetitions and their spread.
constexpr int kRepetitions = 10;

std::unique_ptr<testing_support::TestBed> bed;
std::unique_ptr<testing_support::InNamespace> inside;
std::unique_ptr<testing_support::TempDir> files;

std::wstring SequenceFile() { return platform::Utf8ToWide(*files / "TandixSequenceNr0.ini"); }
std::string SequenceText(int n) { return "[SequenceNr]\nSeqNr=" + std::to_string(n) + "\n"; }

double Microseconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Ends the benchmark when a part of it failed, so that no figure stands for
// work that was not done.
bool Failed(benchmark::State& state, bool ok, const char* what) {
  if (!ok) state.SkipWithError(what);
  return !ok;
}

// The socket floor's send: a bare packet socket, bound, one frame, closed.
bool RawOpenSendClose(int ifindex) {
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_ifindex = ifindex;
  const bool sent = bind(fd, reinterpret_cast<sockaddr*>(&link), sizeof link) == 0 &&
                    send(fd, kFrame, sizeof kFrame, 0) == static_cast<ssize_t>(sizeof kFrame);
  close(fd);
  return sent;
}

// The floors' write: the new content to a temporary file, flushed, renamed
// over the old one.
bool BareCrashSafeWrite(const std::string& path, const std::string& content) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                       fdatasync(fd) == 0;
  close(fd);
  return written && rename(temp.c_str(), path.c_str()) == 0;
}

// The step's own open: a send-only handle with a 32 KiB buffer.
pcap_t* OpenForSending() {
  std::string error;
  return platform::CaptureOpen(std::string("rpcap://") + kCard, error);
}

// The same open with libpcap's default buffer (a 2 MiB receive ring).
pcap_t* OpenWithDefaultBuffer() {
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* handle = pcap_create(kCard, errbuf);
  if (handle == nullptr) return nullptr;
  pcap_set_snaplen(handle, 65535);
  pcap_set_timeout(handle, 1);
  if (pcap_activate(handle) < 0) {
    pcap_close(handle);
    return nullptr;
  }
  return handle;
}

// The times of the parts of libpcap's open, send and close, one entry per
// round.
struct CaptureParts {
  std::vector<double> open, send, close;

  void Report(benchmark::State& state) const {
    state.counters["open_us"] = Median(open);
    state.counters["send_us"] = Median(send);
    state.counters["close_us"] = Median(close);
  }
};

// One round through libpcap: open (create and activate), send one frame,
// close, each part timed.
bool CaptureOpenSendClose(pcap_t* (*open)(), CaptureParts& parts) {
  const auto t0 = Clock::now();
  pcap_t* handle = open();
  const auto t1 = Clock::now();
  if (handle == nullptr) return false;
  const bool sent = pcap_sendpacket(handle, kFrame, sizeof kFrame) == 0;
  const auto t2 = Clock::now();
  pcap_close(handle);
  const auto t3 = Clock::now();
  parts.open.push_back(Microseconds(t0, t1));
  parts.send.push_back(Microseconds(t1, t2));
  parts.close.push_back(Microseconds(t2, t3));
  return sent;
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

// The step and both floors in turns, so that all three see the same disk and
// the same kernel at the same moment; the order rotates from round to round,
// so that none of them always follows the same one. The medians of each and
// the step's ratio to each floor.
void BM_StepAgainstFloors(benchmark::State& state) {
  OneCardSender one;
  const int ifindex = static_cast<int>(if_nametoindex(kCard));
  const std::string socketPath = *files / "socket-floor.ini";
  const std::string capturePath = *files / "capture-floor.ini";
  CaptureParts capture;
  int n = 0;
  const std::function<bool()> turns[3] = {
      [&] {
        one.Step();
        return true;
      },
      [&] { return RawOpenSendClose(ifindex) && BareCrashSafeWrite(socketPath, SequenceText(n)); },
      [&] { return CaptureOpenSendClose(OpenForSending, capture) && BareCrashSafeWrite(capturePath, SequenceText(n)); },
  };
  std::vector<double> times[3];
  for (auto _ : state) {
    ++n;
    bool ok = true;
    for (int k = 0; k < 3 && ok; ++k) {
      const int which = (n + k) % 3;
      const auto start = Clock::now();
      ok = turns[which]();
      times[which].push_back(Microseconds(start, Clock::now()));
    }
    if (Failed(state, ok, "a floor's send or write failed")) break;
  }
  const double step = Median(times[0]), socketFloor = Median(times[1]), captureFloor = Median(times[2]);
  state.counters["step_us"] = step;
  state.counters["socket_floor_us"] = socketFloor;
  state.counters["capture_floor_us"] = captureFloor;
  state.counters["step_per_socket_floor"] = socketFloor > 0 ? step / socketFloor : 0;
  state.counters["step_per_capture_floor"] = captureFloor > 0 ? step / captureFloor : 0;
}

void BM_CardStep(benchmark::State& state) {
  OneCardSender one;
  for (auto _ : state) one.Step();
}

void BM_Floor(benchmark::State& state) {
  const int ifindex = static_cast<int>(if_nametoindex(kCard));
  const std::string path = *files / "floor.ini";
  int n = 0;
  for (auto _ : state) {
    const bool ok = RawOpenSendClose(ifindex) && BareCrashSafeWrite(path, SequenceText(++n));
    if (Failed(state, ok, "the bare send or write failed")) break;
  }
}

void BM_RawOpenSendClose(benchmark::State& state) {
  const int ifindex = static_cast<int>(if_nametoindex(kCard));
  for (auto _ : state) {
    if (Failed(state, RawOpenSendClose(ifindex), "the bare packet socket failed")) break;
  }
}

// libpcap's open, send and close as the step does them, and with libpcap's
// default buffer; the time of each part is reported beside the whole.
void BM_CaptureOpenSendClose(benchmark::State& state) {
  CaptureParts parts;
  for (auto _ : state) {
    if (Failed(state, CaptureOpenSendClose(OpenForSending, parts), "libpcap's open or send failed")) break;
  }
  parts.Report(state);
}

void BM_CaptureDefaultBuffer(benchmark::State& state) {
  CaptureParts parts;
  for (auto _ : state) {
    if (Failed(state, CaptureOpenSendClose(OpenWithDefaultBuffer, parts), "libpcap's open or send failed")) break;
  }
  parts.Report(state);
}

void BM_BareCrashSafeWrite(benchmark::State& state) {
  const std::string path = *files / "bare.ini";
  int n = 0;
  for (auto _ : state) {
    if (Failed(state, BareCrashSafeWrite(path, SequenceText(++n)), "the bare write failed")) break;
  }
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

struct Entry {
  const char* name;
  void (*run)(benchmark::State&);
  double seconds;  // wall-clock time per repetition, at least
  benchmark::TimeUnit unit;
};

// What waits on the kernel gets a second per repetition: about 20 rounds
// where a libpcap open and close wait 40 ms for grace periods, thousands
// where they wait microseconds. The turns of the step and its floors get
// more, since one round holds three of them; what waits on the disk or only
// computes gets less.
const Entry kBenchmarks[] = {
    {"BM_StepAgainstFloors", BM_StepAgainstFloors, 2.0, benchmark::kMicrosecond},
    {"BM_CardStep", BM_CardStep, 1.0, benchmark::kMicrosecond},
    {"BM_Floor", BM_Floor, 1.0, benchmark::kMicrosecond},
    {"BM_CaptureOpenSendClose", BM_CaptureOpenSendClose, 1.0, benchmark::kMicrosecond},
    {"BM_CaptureDefaultBuffer", BM_CaptureDefaultBuffer, 1.0, benchmark::kMicrosecond},
    {"BM_RawOpenSendClose", BM_RawOpenSendClose, 1.0, benchmark::kMicrosecond},
    {"BM_IniWrite", BM_IniWrite, 0.5, benchmark::kMicrosecond},
    {"BM_BareCrashSafeWrite", BM_BareCrashSafeWrite, 0.5, benchmark::kMicrosecond},
    {"BM_IniRead", BM_IniRead, 0.2, benchmark::kMicrosecond},
    {"BM_IniEdit", BM_IniEdit, 0.2, benchmark::kMicrosecond},
    {"BM_FrameBuild", BM_FrameBuild, 0.2, benchmark::kNanosecond},
};

}  // namespace

int main(int argc, char** argv) {
  if (auto why = testing_support::TestBed::Unavailable()) {
    fprintf(stderr, "step_bench: %s\n", why->c_str());
    return 1;
  }
  // Wall-clock time throughout, each run bounded by its time per repetition
  // (the first repetition also sizes the run; the others repeat its count).
  for (const Entry& entry : kBenchmarks) {
    benchmark::RegisterBenchmark(entry.name, entry.run)
        ->UseRealTime()
        ->MinTime(entry.seconds)
        ->Repetitions(kRepetitions)
        ->Unit(entry.unit);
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
