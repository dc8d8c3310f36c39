// BeaconWatch: the node table of every IEC 62439-3 supervision frame heard
// on the LANs, live or from a capture file.
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "beaconwatch/capture_source.h"
#include "beaconwatch/frame_decoder.h"
#include "beaconwatch/node_table.h"
#include "beaconwatch/options.h"
#include "beaconwatch/report.h"
#include "beaconwatch/service.h"
#include "beaconwatch/snmp_agent.h"
#include "platform/broken_pipe.h"

namespace beaconwatch {
namespace {

constexpr Micros kTickEvery = kSecond / 10;  // how often time is let pass in the table
constexpr Micros kRedrawEvery = kSecond;
constexpr int kExitOpen = 1;
constexpr int kExitUsage = 2;
constexpr int kExitOutput = 3;
// Reading a file, as many interfaces as a node's record tells apart; frames
// of any further ones count as of one more.
constexpr size_t kMaxFileInterfaces = 63;
constexpr const char* kOtherInterfaces = "others";

volatile sig_atomic_t stopRequested = 0;
void OnStop(int) { stopRequested = 1; }

// How writing to standard output went: its first failure ends BeaconWatch.
// Checked right after each write, while errno still holds the cause.
int outputError = 0;
bool outputFailed = false;

bool OutputFailed() {
  if (!outputFailed && ferror(stdout)) {
    outputFailed = true;
    outputError = errno;
  }
  return outputFailed;
}

// The end: a reader that has gone (EPIPE, with SIGPIPE ignored) has had
// all it wanted, no fault of ours; any other write error is said.
int EndOutput(int status) {
  if (!OutputFailed() && fflush(stdout) != 0) OutputFailed();
  if (!outputFailed || outputError == EPIPE) return status;
  fprintf(stderr, "BeaconWatch: cannot write the output: %s\n",
          outputError != 0 ? strerror(outputError) : "write error");
  return kExitOutput;
}

Micros Now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<Micros>(t.tv_sec) * kSecond + t.tv_nsec / 1000;
}

std::string ClockText(Micros time) {
  const time_t seconds = static_cast<time_t>(time / kSecond);
  tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The table, and what is shown of it: the part both inputs share.
class Watch {
 public:
  // `tickEvery`: how often time is let pass in the table; reading a file,
  // with every frame, so that its events come in the file's time order.
  Watch(const Options& options, std::string title, bool redraw, Micros tickEvery)
      : options_(options), table_(options.table), title_(std::move(title)), redraw_(redraw), tickEvery_(tickEvery) {}

  NodeTable& table() { return table_; }

  void Frame(const Packet& packet, uint64_t number) {
    const DecodeResult result =
        Feed(table_, packet.bytes, packet.length, packet.wireLength, packet.input, packet.time, events_);
    if (result.status == DecodeStatus::NotSupervision) return;
    if (result.status == DecodeStatus::Ok && options_.frames) {
      Print(FrameJson(result.frame, number, table_.InterfaceName(packet.input), packet.time));
    }
    Flush();
  }

  // Lets time pass up to `now`: states, JSON snapshots, the redrawn table.
  void Pass(Micros now, uint64_t dropped) {
    if (start_ == 0) start_ = now;
    if (now - lastTick_ >= tickEvery_) {
      table_.Tick(now, events_);
      lastTick_ = now;
      Flush();
    }
    if (options_.json && now - lastSnapshot_ >= options_.snapshotEvery) {
      if (lastSnapshot_ != 0) PrintSnapshot(now, dropped);
      lastSnapshot_ = now;
    }
    if (redraw_ && now - lastRedraw_ >= kRedrawEvery) {
      Draw(now, dropped, true);
      lastRedraw_ = now;
    }
  }

  void Finish(Micros now, uint64_t dropped) {
    if (OutputFailed()) return;
    table_.Tick(now, events_);
    Flush();
    if (options_.json) {
      PrintSnapshot(now, dropped);
    } else {
      Draw(now, dropped, redraw_);  // on a terminal, the table in its place once more
    }
    fflush(stdout);
  }

  Micros start() const { return start_; }

 private:
  void Print(const nlohmann::json& object) {
    const std::string line = object.dump();
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
    OutputFailed();
  }

  void PrintSnapshot(Micros now, uint64_t dropped) {
    WriteSnapshot(table_, now, dropped, [](const std::string& piece) { fwrite(piece.data(), 1, piece.size(), stdout); });
    fputc('\n', stdout);
    OutputFailed();
  }

  // Events as JSON lines; without --json they show in the table only.
  void Flush() {
    if (options_.json) {
      for (const Event& event : events_) Print(EventJson(event, table_));
    }
    events_.clear();
  }

  void Draw(Micros now, uint64_t dropped, bool inPlace) {
    // A capture without a frame has no time of its own to show.
    std::string title = title_ + "  " + (now > 0 ? ClockText(now) : std::string("no frame read"));
    if (dropped > 0) title += "  dropped " + std::to_string(dropped);
    size_t maxLines = SIZE_MAX;
    if (inPlace) {
      winsize size{};
      maxLines = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 4 ? size.ws_row - 1 : 23;
      fputs("\x1b[H", stdout);  // home; every line clears its own rest
    }
    for (const std::string& line : TableLines(table_, now, title, maxLines)) {
      fputs(line.c_str(), stdout);
      // A line as wide as the table clears nothing: erasing from the last
      // column would take its last character on some terminals.
      fputs(inPlace && line.size() < kTableWidth ? "\x1b[K\n" : "\n", stdout);
    }
    if (inPlace) fputs("\x1b[J", stdout);  // and below the table
    fflush(stdout);
    OutputFailed();
  }

  const Options& options_;
  NodeTable table_;
  std::vector<Event> events_;
  std::string title_;
  bool redraw_;
  Micros tickEvery_;
  Micros start_ = 0;
  Micros lastTick_ = 0;
  Micros lastSnapshot_ = 0;
  Micros lastRedraw_ = 0;
};

int RunFile(const Options& options) {
  std::string error;
  auto file = FileCapture::Open(options.readFile, error);
  if (!file) {
    fprintf(stderr, "BeaconWatch: %s\n", error.c_str());
    return kExitOpen;
  }
  const size_t slash = options.readFile.rfind('/');
  const std::string name = slash == std::string::npos ? options.readFile : options.readFile.substr(slash + 1);
  Watch watch(options, "BeaconWatch " + name, false, 0);
  // The file's interfaces as the table knows them, by name: the same name in
  // two sections of a pcapng file is the same interface.
  std::vector<int> inputOf;
  const auto inputFor = [&](uint32_t source) {
    if (source < inputOf.size() && inputOf[source] >= 0) return static_cast<uint8_t>(inputOf[source]);
    std::string label = file->SourceName(source, name);
    const auto& known = watch.table().Interfaces();
    if (known.size() >= kMaxFileInterfaces) label = kOtherInterfaces;
    const auto found = std::find(known.begin(), known.end(), label);
    const uint8_t input = found != known.end() ? static_cast<uint8_t>(found - known.begin())
                                               : watch.table().AddInterface(label);
    if (source >= inputOf.size()) inputOf.resize(std::min<size_t>(source + 1, kMaxFileInterfaces * 4), -1);
    if (source < inputOf.size()) inputOf[source] = input;
    return input;
  };
  Packet packet;
  uint64_t number = 0;
  Micros last = 0;
  while (!stopRequested && !OutputFailed() && file->Next(packet, error)) {
    ++number;
    packet.input = inputFor(packet.source);
    if (options.once != 0 && watch.start() != 0 && packet.time > watch.start() + options.once) break;
    watch.Pass(packet.time, 0);
    watch.Frame(packet, number);
    last = std::max(last, packet.time);
  }
  if (!error.empty()) fprintf(stderr, "BeaconWatch: %s: %s\n", options.readFile.c_str(), error.c_str());
  // Judged up to its last frame read: no time is made up past it.
  watch.Finish(last, 0);
  return error.empty() ? 0 : kExitOpen;
}

int RunLive(const Options& options) {
  std::string error;
  auto capture = LiveCapture::Open(options.interfaces, error);
  if (!capture) {
    fprintf(stderr, "BeaconWatch: %s\n", error.c_str());
    return kExitOpen;
  }
  std::string title = "BeaconWatch";
  for (const auto& name : options.interfaces) {
    title += ' ';
    title += name;
  }
  const bool redraw = !options.json && options.once == 0 && isatty(STDOUT_FILENO);
  Watch watch(options, title, redraw, kTickEvery);
  for (const auto& name : options.interfaces) watch.table().AddInterface(name);
  // Over SNMP, the interfaces as one LAN pair (the first LAN A, the second
  // B), named after them; answered in the same poll as the capture.
  std::unique_ptr<SnmpAgent> agent;
  if (!options.agentx.empty()) {
    SnmpSettings settings;
    settings.socket = options.agentx;
    settings.now = Now;
    agent = SnmpAgent::Open(settings, error);
    if (!agent) {
      fprintf(stderr, "BeaconWatch: %s\n", error.c_str());
      return kExitOpen;
    }
    std::string name;
    for (const auto& interface : options.interfaces) name += (name.empty() ? "" : ",") + interface;
    agent->Update({{name, &watch.table()}});
  }
  if (redraw) fputs("\x1b[2J", stdout);
  const Micros start = Now();
  uint64_t number = 0;
  const auto sink = [&](const Packet& packet) { watch.Frame(packet, ++number); };
  int status = 0;
  while (!stopRequested && !OutputFailed()) {
    const Micros now = Now();
    if (options.once != 0 && now - start >= options.once) break;
    watch.Pass(now, capture->Dropped());
    fflush(stdout);
    if (OutputFailed()) break;
    int timeoutMs = static_cast<int>(kTickEvery / 1000);
    std::vector<pollfd> others;
    if (agent) {
      others = agent->Descriptors();
      const int agentMs = agent->TimeoutMs();
      if (agentMs >= 0) timeoutMs = std::min(timeoutMs, agentMs);
    }
    if (!capture->Poll(timeoutMs, sink, error, &others)) {
      fprintf(stderr, "BeaconWatch: %s\n", error.c_str());
      status = kExitOpen;
      break;
    }
    if (agent) agent->Process(others);
  }
  watch.Finish(Now(), capture->Dropped());
  return status;
}

}  // namespace
}  // namespace beaconwatch

int main(int argc, char** argv) {
  using namespace beaconwatch;
  platform::IgnoreBrokenPipe();
  const ParseResult parsed = ParseOptions(argc, argv);
  if (!parsed.error.empty()) {
    fprintf(stderr, "BeaconWatch: %s\nTry 'BeaconWatch --help'.\n", parsed.error.c_str());
    return kExitUsage;
  }
  if (parsed.options.help) {
    fputs(UsageText(), stdout);
    return EndOutput(0);
  }
  if (!parsed.options.configFile.empty()) {
    if (parsed.options.check) return EndOutput(CheckConfigFile(parsed.options.configFile));
    return RunService(parsed.options.configFile, parsed.options.table);
  }
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  static char buffer[1 << 16];
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  return EndOutput(parsed.options.readFile.empty() ? RunLive(parsed.options) : RunFile(parsed.options));
}
