// SPDX-License-Identifier: Apache-2.0
// BeaconWatch: the node table of every IEC 62439-3 supervision frame heard
// on the LANs, live or from a capture file.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "beaconwatch/capture/capture_source.h"
#include "beaconwatch/capture/link_layer.h"
#include "beaconwatch/capture/pcapng_writer.h"
#include "beaconwatch/exporters/snmp_agent.h"
#include "beaconwatch/judge/frame_decoder.h"
#include "beaconwatch/judge/node_table.h"
#include "beaconwatch/program/options.h"
#include "beaconwatch/program/service.h"
#include "beaconwatch/views/report.h"
#include "beaconwatch/views/terminal.h"
#include "platform/process/broken_pipe.h"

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

  // Keeps the supervision frames heard in `writer` too.
  void WriteTo(PcapngWriter* writer) { writer_ = writer; }
  // Whether -c has been met.
  bool Done() const { return options_.count != 0 && supervision_ >= options_.count; }

  // One captured frame, `frame` its Ethernet frame within `packet`;
  // `number` counts every frame of its input from 1.
  void Frame(const Packet& packet, const EthernetFrame& frame, uint64_t number) {
    DecodeResult result = DecodeFrame(frame.bytes, frame.length, frame.wireLength);
    if (result.status == DecodeStatus::NotSupervision || !options_.filter.Passes(result.frame)) return;
    if (!frame.destinationKnown) result.frame.destination = Mac{};
    ++supervision_;
    if (writer_ != nullptr) Keep(packet);
    if (result.status == DecodeStatus::Ok) {
      if (options_.frames) {
        Print(FrameJson(result.frame, number, table_.InterfaceName(packet.input), packet.time));
      }
      table_.Heard(result.frame, packet.input, packet.time, events_);
    } else {
      table_.Malformed(result, packet.input, packet.time, events_);
    }
    Flush(number);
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
    WriteSnapshot(
        table_, now, dropped, [](const std::string& piece) { fwrite(piece.data(), 1, piece.size(), stdout); },
        options_.view);
    fputc('\n', stdout);
    OutputFailed();
  }

  // Events as JSON lines; without --json they show in the table only. A
  // malformed frame's event bears its number (`frame`, 0: none).
  void Flush(uint64_t frame = 0) {
    if (options_.json) {
      for (const Event& event : events_) {
        nlohmann::json out = EventJson(event, table_);
        if (frame != 0 && event.kind == EventKind::Malformed) out["frame"] = frame;
        Print(out);
      }
    }
    events_.clear();
  }

  void Keep(const Packet& packet) {
    const uint32_t key = static_cast<uint32_t>(packet.input) << 16 | packet.linkType;
    auto found = written_.find(key);
    if (found == written_.end()) {
      found = written_.emplace(key, writer_->AddInterface(table_.InterfaceName(packet.input), packet.linkType)).first;
    }
    writer_->Write(found->second, packet.time, packet.bytes, packet.length, packet.wireLength);
  }

  void Draw(Micros now, uint64_t dropped, bool inPlace) {
    // A capture without a frame has no time of its own to show.
    std::string title = title_ + "  " + (now > 0 ? ClockText(now) : std::string("no frame read"));
    if (dropped > 0) title += "  dropped " + std::to_string(dropped);
    DrawTable(table_, now, title, options_.view, inPlace);
    OutputFailed();
  }

  const Options& options_;
  NodeTable table_;
  PcapngWriter* writer_ = nullptr;
  std::map<uint32_t, uint32_t> written_;  // (input, link type): the writer's interface
  uint64_t supervision_ = 0;
  std::vector<Event> events_;
  std::string title_;
  bool redraw_;
  Micros tickEvery_;
  Micros start_ = 0;
  Micros lastTick_ = 0;
  Micros lastSnapshot_ = 0;
  Micros lastRedraw_ = 0;
};

// The file of -w: the supervision frames heard, kept.
class Kept {
 public:
  ~Kept() {
    if (file_ != nullptr) fclose(file_);
  }
  bool Open(const Options& options, Watch& watch) {
    if (options.writeFile.empty()) return true;
    file_ = fopen(options.writeFile.c_str(), "wbe");
    if (file_ == nullptr) {
      fprintf(stderr, "BeaconWatch: cannot write %s: %s\n", options.writeFile.c_str(), strerror(errno));
      return false;
    }
    writer_ = std::make_unique<PcapngWriter>(file_);
    watch.WriteTo(writer_.get());
    return true;
  }
  // The exit status, `status` unless the file could not be written.
  int Close(const Options& options, int status) {
    if (file_ == nullptr) return status;
    const bool good = writer_->good() && fflush(file_) == 0;
    const int error = errno;
    if (fclose(file_) != 0 || !good) {
      fprintf(stderr, "BeaconWatch: cannot write %s: %s\n", options.writeFile.c_str(), strerror(good ? errno : error));
      status = kExitOutput;
    }
    file_ = nullptr;
    return status;
  }

 private:
  FILE* file_ = nullptr;
  std::unique_ptr<PcapngWriter> writer_;
};

// One capture file being read: the frame it has ready, how its interfaces
// are known to the table, and what of it could not be read.
struct Input {
  std::string path;
  std::string name;  // without its directories; "stdin" for "-"
  std::unique_ptr<FileCapture> capture;
  Packet packet;
  bool ready = false;
  bool ended = false;
  uint64_t number = 0;  // frames read from it so far, of every interface
  std::string error;
  std::map<uint64_t, uint8_t> inputOf;  // (interface, SLL2 index + 1): the table's input
  std::map<uint32_t, uint64_t> skipped;  // interface: frames not readable as Ethernet
};

std::string BaseName(const std::string& path) {
  if (path == "-") return "stdin";
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens every file; on failure says why and opens none.
bool OpenInputs(const Options& options, std::vector<Input>& inputs) {
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (const std::string& path : options.readFiles) {
    Input input;
    input.path = path;
    input.name = BaseName(path);
    std::string error;
    input.capture = FileCapture::Open(path, error);
    if (!input.capture) {
      fprintf(stderr, "BeaconWatch: %s\n", error.c_str());
      return false;
    }
    struct stat status {};
    if ((path == "-" ? fstat(STDIN_FILENO, &status) : stat(path.c_str(), &status)) == 0 && S_ISREG(status.st_mode)) {
      const std::pair<dev_t, ino_t> id{status.st_dev, status.st_ino};
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
        fprintf(stderr, "BeaconWatch: %s is a file already named: its frames would count twice\n", path.c_str());
        return false;
      }
      seen.push_back(id);
    }
    inputs.push_back(std::move(input));
  }
  return true;
}

// The table's title: BeaconWatch and the names of what it watches.
std::string Title(const std::vector<std::string>& names) {
  std::string title = "BeaconWatch";
  for (const std::string& name : names) title += " " + name;
  return title;
}

// The files' interfaces as the table knows them, by name: the same name
// in two sections of a pcapng file is the same interface; with several
// files, each file's interfaces are its own LANs.
class FileInterfaces {
 public:
  explicit FileInterfaces(NodeTable& table) : table_(table) {}

  // The table's input for interface `source` of `input` (the file `index`),
  // and within it the SLL2 interface `interfaceIndex`.
  uint8_t InputOf(Input& input, size_t index, uint32_t source, std::optional<uint32_t> interfaceIndex) {
    const uint64_t key = static_cast<uint64_t>(source) << 32 | (interfaceIndex ? *interfaceIndex + 1u : 0u);
    if (const auto found = input.inputOf.find(key); found != input.inputOf.end()) return found->second;
    std::string label = input.capture->SourceName(source, input.name);
    if (interfaceIndex) label += "#" + std::to_string(*interfaceIndex);
    if (const auto claim = claimedBy_.find(label); claim != claimedBy_.end() && claim->second != index) {
      label = input.name + ":" + label;
    }
    claimedBy_.emplace(label, index);
    const auto& known = table_.Interfaces();
    if (known.size() >= kMaxFileInterfaces) label = kOtherInterfaces;
    const auto found = std::find(known.begin(), known.end(), label);
    const uint8_t table = found != known.end() ? static_cast<uint8_t>(found - known.begin())
                                               : table_.AddInterface(label);
    if (input.inputOf.size() < kMaxFileInterfaces * 4) input.inputOf.emplace(key, table);
    return table;
  }

 private:
  NodeTable& table_;
  std::map<std::string, size_t> claimedBy_;  // name: the file that has it
};

// The earliest of the frames the files have ready, `index` its file's
// (nullptr: every file has ended): the files merged in time order (each
// file in its own order).
Input* Earliest(std::vector<Input>& inputs, size_t& index, Watch& watch) {
  Input* next = nullptr;
  for (size_t i = 0; i < inputs.size(); ++i) {
    Input& input = inputs[i];
    if (!input.ready && !input.ended) {
      input.ready = input.capture->Next(input.packet, input.error);
      input.ended = !input.ready;
      // With several files, the LANs of one that has ended lag no more.
      if (input.ended && inputs.size() > 1) {
        for (const auto& [key, table] : input.inputOf) watch.table().InterfaceEnded(table);
      }
    }
    if (input.ready && (next == nullptr || input.packet.time < next->packet.time)) next = &input, index = i;
  }
  return next;
}

// The files' frames into `watch` in time order, until they end, -c or
// --once is met, or a stop: the time of the last frame read.
Micros ReadFiles(const Options& options, std::vector<Input>& inputs, Watch& watch) {
  FileInterfaces interfaces(watch.table());
  uint8_t scratch[kLongestCookedFrame];
  Micros last = 0;
  bool stop = false;
  while (!stop && !stopRequested && !OutputFailed()) {
    size_t index = 0;
    Input* next = Earliest(inputs, index, watch);
    if (next == nullptr) break;
    next->ready = false;
    Packet& packet = next->packet;
    const uint64_t number = ++next->number;
    EthernetFrame frame;
    if (!ToEthernet(packet.linkType, packet.bytes, packet.length, packet.wireLength, scratch, frame)) {
      ++next->skipped[packet.source];
      continue;
    }
    packet.input = interfaces.InputOf(*next, index, packet.source, frame.interfaceIndex);
    if (options.once != 0 && watch.start() != 0 && packet.time > watch.start() + options.once) break;
    watch.Pass(packet.time, 0);
    watch.Frame(packet, frame, number);
    last = std::max(last, packet.time);
    stop = watch.Done();
  }
  return last;
}

// Says what of each file was skipped or could not be read: the exit status.
int SayFileFaults(const std::vector<Input>& inputs) {
  int status = 0;
  for (const Input& input : inputs) {
    for (const auto& [source, frames] : input.skipped) {
      fprintf(stderr, "BeaconWatch: %s: %llu %s of interface %s skipped: %s, not Ethernet\n", input.name.c_str(),
              static_cast<unsigned long long>(frames), frames == 1 ? "frame" : "frames",
              input.capture->SourceName(source, input.name).c_str(),
              LinkTypeText(input.capture->LinkType(source)).c_str());
    }
    if (!input.error.empty()) {
      fprintf(stderr, "BeaconWatch: %s: %s\n", input.path == "-" ? "standard input" : input.path.c_str(),
              input.error.c_str());
      status = kExitOpen;
    }
  }
  return status;
}

int RunFile(const Options& options) {
  std::vector<Input> inputs;
  if (!OpenInputs(options, inputs)) return kExitOpen;
  std::vector<std::string> names;
  for (const Input& input : inputs) names.push_back(input.name);
  Watch watch(options, Title(names), false, 0);
  Kept kept;
  if (!kept.Open(options, watch)) return kExitOpen;
  const Micros last = ReadFiles(options, inputs, watch);
  const int status = SayFileFaults(inputs);
  // Judged up to its last frame read: no time is made up past it.
  watch.Finish(last, 0);
  return kept.Close(options, status);
}

// Why the interfaces cannot be captured: `error`, and what may help.
std::string NoCaptureError(const Options& options, std::string error) {
  // A file named where an interface belongs; a capture without the right.
  for (const auto& name : options.interfaces) {
    struct stat status {};
    if (stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      error += "; " + name + " is a file: to read it, give --read " + name;
      break;
    }
  }
  if (error.find("Operation not permitted") != std::string::npos || error.find("ermission") != std::string::npos) {
    error += "; listening needs the CAP_NET_RAW capability (run as root, or setcap cap_net_raw+ep on "
             "BeaconWatch); reading a capture file with --read needs none";
  }
  return error;
}

// Over SNMP, the interfaces as one LAN pair (the first LAN A, the second
// B), named after them; answered in the same poll as the capture. nullptr,
// said why, when the subagent cannot open.
std::unique_ptr<SnmpAgent> OpenAgent(const Options& options, Watch& watch) {
  SnmpSettings settings;
  settings.socket = options.agentx;
  settings.now = Now;
  std::string error;
  std::unique_ptr<SnmpAgent> agent = SnmpAgent::Open(settings, error);
  if (!agent) {
    fprintf(stderr, "BeaconWatch: %s\n", error.c_str());
    return nullptr;
  }
  std::string name;
  for (const auto& interface : options.interfaces) name += (name.empty() ? "" : ",") + interface;
  agent->Update({{name, &watch.table()}});
  return agent;
}

// Captures into `watch`, `agent` (if any) served in the same poll, until a
// stop, --once, -c, or a capture that fails: the exit status.
int Listen(const Options& options, LiveCapture& capture, SnmpAgent* agent, Watch& watch) {
  const Micros start = Now();
  uint64_t number = 0;
  uint8_t scratch[kLongestCookedFrame];
  const auto sink = [&](const Packet& packet) {
    EthernetFrame frame;
    ++number;
    if (!watch.Done() && ToEthernet(packet.linkType, packet.bytes, packet.length, packet.wireLength, scratch, frame)) {
      watch.Frame(packet, frame, number);
    }
  };
  while (!stopRequested && !OutputFailed() && !watch.Done()) {
    const Micros now = Now();
    if (options.once != 0 && now - start >= options.once) break;
    watch.Pass(now, capture.Dropped());
    fflush(stdout);
    if (OutputFailed()) break;
    int timeoutMs = static_cast<int>(kTickEvery / 1000);
    std::vector<pollfd> others;
    if (agent) {
      others = agent->Descriptors();
      const int agentMs = agent->TimeoutMs();
      if (agentMs >= 0) timeoutMs = std::min(timeoutMs, agentMs);
    }
    std::string error;
    if (!capture.Poll(timeoutMs, sink, error, &others)) {
      fprintf(stderr, "BeaconWatch: %s\n", error.c_str());
      return kExitOpen;
    }
    if (agent) agent->Process(others);
  }
  return 0;
}

int RunLive(const Options& options) {
  std::string error;
  auto capture = LiveCapture::Open(options.interfaces, error);
  if (!capture) {
    fprintf(stderr, "BeaconWatch: %s\n", NoCaptureError(options, error).c_str());
    return kExitOpen;
  }
  const bool redraw = !options.json && options.once == 0 && isatty(STDOUT_FILENO);
  Watch watch(options, Title(options.interfaces), redraw, kTickEvery);
  Kept kept;
  if (!kept.Open(options, watch)) return kExitOpen;
  for (const auto& name : options.interfaces) watch.table().AddInterface(name);
  std::unique_ptr<SnmpAgent> agent;
  if (!options.agentx.empty()) {
    agent = OpenAgent(options, watch);
    if (!agent) return kExitOpen;
  }
  if (redraw) fputs("\x1b[2J", stdout);
  const int status = Listen(options, *capture, agent.get(), watch);
  watch.Finish(Now(), capture->Dropped());
  return kept.Close(options, status);
}

// Output as it happens wherever the input comes as it happens: live, or a
// capture read from a pipe, a FIFO or a terminal; else in large pieces.
bool Streaming(const Options& options) {
  if (options.readFiles.empty()) return true;
  for (const std::string& path : options.readFiles) {
    struct stat status {};
    const int rc = path == "-" ? fstat(STDIN_FILENO, &status) : stat(path.c_str(), &status);
    if (rc != 0 || !S_ISREG(status.st_mode)) return true;
  }
  return false;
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
  if (parsed.options.version) {
    fputs("BeaconWatch " BEACONWATCH_VERSION "\n", stdout);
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
  setvbuf(stdout, buffer, Streaming(parsed.options) ? _IOLBF : _IOFBF, sizeof buffer);
  return EndOutput(parsed.options.readFiles.empty() ? RunLive(parsed.options) : RunFile(parsed.options));
}
