// SPDX-License-Identifier: Apache-2.0
// BeaconWatch: the node table of every IEC 62439-3 supervision frame heard
// on the LANs, live or from a capture file.
#include <fcntl.h>
#include <dirent.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "beaconwatch/judge/lan_judge.h"
#include "beaconwatch/judge/node_table.h"
#include "beaconwatch/program/file_clocks.h"
#include "beaconwatch/program/options.h"
#include "beaconwatch/program/service.h"
#include "beaconwatch/program/service_log.h"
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
  const NodeTable& table() const { return table_; }

  // An input read to its end while others go on: its LANs lag no more, and
  // its LAN is judged no more (nothing heard there says nothing of it).
  void InputEnded(uint8_t input) {
    table_.InterfaceEnded(input);
    if (const char lan = table_.InterfaceLan(input); lan == 'A' || lan == 'B') capturing_[lan == 'B' ? 1 : 0] = false;
  }

  // Drops the capture recorded on `input` between `from` and `to`.
  // `looksBack`: as NodeTable::CaptureDropped (a file's statistics block).
  void CaptureDropped(uint8_t input, Micros from, Micros to, uint64_t dropped, bool looksBack) {
    if (dropped == 0) return;
    table_.CaptureDropped(input, from, to, dropped, looksBack, events_);
    Flush();
    if (captureDropped_.size() <= input) captureDropped_.resize(input + 1u);
    captureDropped_[input] += dropped;
  }
  uint64_t CaptureDroppedOn(uint8_t input) const {
    return input < captureDropped_.size() ? captureDropped_[input] : 0;
  }
  // A clock offset measured between two LANs, for the snapshot.
  void ClockOffset(nlohmann::json offset) { clockOffsets_.push_back(std::move(offset)); }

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
      if (result.frame.hasTrailer) SayLanUnknown(packet.input);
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
      lans_.Judge(table_, now, events_, capturing_);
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

  // Once: a PRP frame on an interface whose LAN is not known is taken to
  // be on the LAN its trailer names, and none is judged to be on the wrong one.
  void SayLanUnknown(uint8_t input) {
    if (lanUnknownSaid_ || table_.InterfaceLan(input) != 0) return;
    lanUnknownSaid_ = true;
    fprintf(stderr,
            "BeaconWatch: the LAN of %s is not known: a PRP frame counts on the LAN its trailer names, and no "
            "frame is judged to be on the wrong LAN (name one interface or file per LAN, or give --lan)\n",
            table_.InterfaceName(input).c_str());
  }

  // What the program adds to the snapshot: every input with its LAN and
  // the drops its capture recorded; the clock offsets measured.
  nlohmann::json SnapshotExtras() const {
    nlohmann::json lans = nlohmann::json::array();
    for (size_t i = 0; i < table_.Interfaces().size(); ++i) {
      const char lan = table_.InterfaceLan(static_cast<uint8_t>(i));
      nlohmann::json item = {{"interface", table_.Interfaces()[i]},
                             {"lan", lan != 0 ? nlohmann::json(std::string(1, lan)) : nlohmann::json(nullptr)}};
      if (const uint64_t dropped = CaptureDroppedOn(static_cast<uint8_t>(i)); dropped != 0) {
        item["capture_dropped"] = dropped;
      }
      lans.push_back(std::move(item));
    }
    nlohmann::json extras = {{"lans", lans}};
    if (lans_.judged()) extras["lan_judgement"] = LanJudgementJson(lans_, table_);
    if (!clockOffsets_.empty()) extras["clock_offsets"] = clockOffsets_;
    return extras;
  }

  void PrintSnapshot(Micros now, uint64_t dropped) {
    WriteSnapshot(
        table_, now, dropped, [](const std::string& piece) { fwrite(piece.data(), 1, piece.size(), stdout); },
        options_.view, SnapshotExtras());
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
    DrawTable(table_, now, title, options_.view, inPlace, &lans_);
    OutputFailed();
  }

  const Options& options_;
  NodeTable table_;
  LanJudge lans_;
  std::array<bool, 2> capturing_{true, true};  // LAN A's and B's inputs go on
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
  bool lanUnknownSaid_ = false;
  std::vector<uint64_t> captureDropped_;  // by input
  nlohmann::json clockOffsets_ = nlohmann::json::array();
};

// The file of -w: the supervision frames heard, kept; with "-", on
// standard output (`standardOutput`, taken from stdout before anything
// was written, the table and JSON then going to standard error).
class Kept {
 public:
  ~Kept() {
    if (file_ != nullptr) fclose(file_);
  }
  bool Open(const Options& options, FILE* standardOutput, Watch& watch) {
    if (options.writeFile.empty()) return true;
    file_ = standardOutput != nullptr ? standardOutput : fopen(options.writeFile.c_str(), "wbe");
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
      // A reader of standard output that has gone has had all it wanted.
      const int cause = good ? errno : error;
      if (options.writeFile != "-" || cause != EPIPE) {
        fprintf(stderr, "BeaconWatch: cannot write %s: %s\n",
                options.writeFile == "-" ? "the capture to standard output" : options.writeFile.c_str(),
                strerror(cause));
        status = kExitOutput;
      }
    }
    file_ = nullptr;
    return status;
  }

 private:
  FILE* file_ = nullptr;
  std::unique_ptr<PcapngWriter> writer_;
};

// With -w -: standard output for the capture, as a stream of its own, and
// stdout onto standard error from here on. nullptr otherwise, or when it
// cannot be had (said).
FILE* TakeStandardOutput(const Options& options, bool& failed) {
  failed = false;
  if (options.writeFile != "-") return nullptr;
  const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (file == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    fprintf(stderr, "BeaconWatch: cannot write the capture to standard output: %s\n", strerror(errno));
    if (file != nullptr) fclose(file);
    failed = true;
    return nullptr;
  }
  return file;
}

// One capture file being read: the frame it has ready, how its interfaces
// are known to the table, which LAN it is, and what of it could not be read.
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
  uint64_t outgoing = 0;  // frames a cooked capture marks as sent by its host

  // Its LAN. `mainName`: the interface of its first frame (a classic pcap
  // file's own name), the one the file is taken to capture. `part`: what
  // parts of one capture share (that name in pcapng; tcpdump -C's stem in
  // classic pcap), empty when it is no part. `continuation`: an earlier
  // part exists, which it continues if that has ended when it begins.
  std::string mainName;
  std::string part;
  bool continuation = false;
  char lan = 0;         // the LAN its place or --lan gives its main interface
  bool named = false;   // --lan names the file: every interface of it is that LAN's
  // Its clock against the first file's: what its times are moved by, and
  // whether its first minute was read ahead (a regular file) to tell.
  Micros shift = 0;
  bool readAhead = false;
  bool measuring = false;  // measured as it is read (a pipe), said once

  // The drops its statistics blocks recorded, by interface: those read
  // before the frame ready, the count last recorded and since when.
  std::vector<PcapngStatistics> statistics;
  std::map<uint32_t, uint64_t> droppedSeen;
  std::map<uint32_t, Micros> droppedFrom;
  std::map<uint32_t, Micros> firstFrame;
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

// The stem of a classic pcap part as tcpdump -C names them (cap.pcap,
// cap.pcap1, cap.pcap2, ...; gzip's suffix aside): the name without its
// last digits, where a suffix like ".pcap" comes before them; else "".
std::string TcpdumpPartStem(std::string name) {
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) name.resize(name.size() - 3);
  while (!name.empty() && name.back() >= '0' && name.back() <= '9') name.pop_back();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name;
}

// Which LAN each file is, once the first frame of each is ready. Files
// --lan names are that LAN's, however many. Of the others, a part whose
// earlier part exists (the same interface name in pcapng, the same
// tcpdump -C stem in classic pcap, beginning earlier) may continue it;
// the files that begin a capture are the LANs named: with two or more and
// no --lan, the first named is LAN A, the second B.
void PlanLans(const Options& options, std::vector<Input>& inputs) {
  for (Input& input : inputs) {
    input.lan = NamedLan(options, input.path);
    if (input.lan == 0) input.lan = NamedLan(options, input.name);
    input.named = input.lan != 0;
    if (!input.ready) continue;
    input.mainName = input.capture->SourceName(input.packet.source, input.name);
    input.part = input.capture->IsPcapng() ? "interface " + input.mainName : TcpdumpPartStem(input.name);
  }
  std::vector<Input*> beginners;
  for (size_t i = 0; i < inputs.size(); ++i) {
    Input& input = inputs[i];
    if (input.named) continue;
    for (size_t j = 0; j < inputs.size() && !input.part.empty(); ++j) {
      const Input& other = inputs[j];
      if (j == i || other.named || other.part != input.part || !other.ready) continue;
      if (other.packet.time < input.packet.time || (other.packet.time == input.packet.time && j < i)) {
        input.continuation = true;
      }
    }
    if (!input.continuation) beginners.push_back(&input);
  }
  if (!options.lans.empty() || beginners.size() < 2) return;
  beginners[0]->lan = 'A';
  beginners[1]->lan = 'B';
}

// The files' interfaces as the table knows them, by name: the same name
// in two sections of a pcapng file is the same interface; with several
// files, each file's interfaces are its own LANs, but for the parts of one
// capture, which are one.
class FileInterfaces {
 public:
  FileInterfaces(const Options& options, NodeTable& table, std::vector<Input>& inputs)
      : options_(options), table_(table), inputs_(inputs) {}

  // The table's input for interface `source` of `input` (the file `index`),
  // and within it the SLL2 interface `interfaceIndex`.
  uint8_t InputOf(Input& input, size_t index, uint32_t source, std::optional<uint32_t> interfaceIndex) {
    const uint64_t key = static_cast<uint64_t>(source) << 32 | (interfaceIndex ? *interfaceIndex + 1u : 0u);
    if (const auto found = input.inputOf.find(key); found != input.inputOf.end()) return found->second;
    std::string label = input.capture->SourceName(source, input.name);
    if (interfaceIndex) label += "#" + std::to_string(*interfaceIndex);
    const bool main = label == input.mainName;
    uint8_t table = 0;
    if (input.named) {
      // Every file --lan names for one LAN is one interface of the table.
      auto& shared = namedLan_[input.lan];
      if (shared < 0) shared = Add(label, index, input.lan);
      table = static_cast<uint8_t>(shared);
    } else if (const std::optional<uint8_t> continued = Continued(input, index, label, main)) {
      table = *continued;
    } else {
      char lan = NamedLan(options_, label);
      if (lan == 0 && main) lan = input.lan;
      table = Add(label, index, lan);
      owners_.emplace(OwnerKey(input, label), std::make_pair(table, index));
    }
    if (input.inputOf.size() < kMaxFileInterfaces * 4) input.inputOf.emplace(key, table);
    return table;
  }

  // Whether the table's input `table` of the ended `input` may still have
  // frames to come: from another file --lan names for its LAN, or from a
  // later part not begun yet.
  bool GoesOn(const Input& input) const {
    for (const Input& other : inputs_) {
      if (&other == &input || other.ended) continue;
      if (input.named && other.named && other.lan == input.lan) return true;
      if (!input.named && other.continuation && other.number == 0 && other.part == input.part) return true;
    }
    return false;
  }

 private:
  // The table's input that the interface `label` of the later part `input`
  // continues: that of an earlier part of its capture with an interface so
  // named that has ended. One still running overlaps it (two hosts
  // capturing an interface of one name: two LANs), said for its main one.
  std::optional<uint8_t> Continued(const Input& input, size_t index, const std::string& label, bool main) {
    if (!input.continuation) return std::nullopt;
    const auto found = owners_.find(OwnerKey(input, label));
    if (found == owners_.end()) return std::nullopt;
    const Input& owner = inputs_[found->second.second];
    if (owner.ended && owner.part == input.part) {
      found->second.second = index;
      return found->second.first;
    }
    if (main) SayOverlap(input);
    return std::nullopt;
  }

  // What the parts of one capture share of an interface: its name in
  // pcapng; in classic pcap, whose interface is the file, the parts' stem
  // (and the SLL2 index after it).
  static std::string OwnerKey(const Input& input, const std::string& label) {
    if (input.capture->IsPcapng() || label.compare(0, input.name.size(), input.name) != 0) return label;
    return input.part + label.substr(input.name.size());
  }

  void SayOverlap(const Input& input) {
    fprintf(stderr,
            "BeaconWatch: %s: %s is captured by an earlier file at the same time: read as another LAN, whose "
            "letter is not known (give --lan to name the LANs)\n",
            input.name.c_str(), input.mainName.c_str());
  }

  // A new input of the table named `label`, of the file `index`: renamed
  // "FILE:NAME" where another file has the name.
  uint8_t Add(std::string label, size_t index, char lan) {
    if (const auto claim = claimedBy_.find(label); claim != claimedBy_.end() && claim->second != index) {
      label = inputs_[index].name + ":" + label;
    }
    claimedBy_.emplace(label, index);
    const auto& known = table_.Interfaces();
    if (known.size() >= kMaxFileInterfaces) label = kOtherInterfaces;
    const auto found = std::find(known.begin(), known.end(), label);
    return found != known.end() ? static_cast<uint8_t>(found - known.begin()) : table_.AddInterface(label, lan);
  }

  const Options& options_;
  NodeTable& table_;
  std::vector<Input>& inputs_;
  std::map<std::string, size_t> claimedBy_;  // name: the file that has it
  // An interface as parts of one capture share it (OwnerKey): the table's
  // input, and the file whose part it is now.
  std::map<std::string, std::pair<uint8_t, size_t>> owners_;
  std::map<char, int> namedLan_ = {{'A', -1}, {'B', -1}};  // the table's input of the files --lan names
};

// The next frame of `input` into its `packet`, and the statistics blocks
// before it; false at its end.
bool ReadAhead(Input& input) {
  input.ready = input.capture->Next(input.packet, input.error);
  input.ended = !input.ready;
  input.packet.time -= input.shift;
  for (PcapngStatistics& statistics : input.capture->TakeStatistics()) {
    statistics.time -= input.shift;
    if (statistics.startTime != 0) statistics.startTime -= input.shift;
    input.statistics.push_back(statistics);
  }
  return input.ready;
}

// The file the others' clocks are measured against: the first named that
// begins a capture (no later part of another).
size_t ClockReference(const std::vector<Input>& inputs) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i].continuation) return i;
  }
  return 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat status {};
  return path != "-" && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Says a measured offset once, into the snapshot too; `aligned`: the
// file's times are moved by it.
void SayOffset(const std::vector<Input>& inputs, size_t reference, size_t other, const ClockOffset& offset,
               bool aligned, Watch& watch) {
  const Input& input = inputs[other];
  fprintf(stderr,
          "BeaconWatch: the clock of %s is %s %s that of %s (the same frames %s apart, %zu of them)%s\n",
          input.name.c_str(), OffsetText(offset.offset).c_str(), offset.offset > 0 ? "ahead of" : "behind",
          inputs[reference].name.c_str(), OffsetText(offset.offset).c_str(), offset.frames,
          aligned ? ": its times are moved by as much"
                  : ": not aligned, as it cannot be read ahead; judgement across the LANs may be wrong");
  watch.ClockOffset({{"file", input.name},
                     {"reference", inputs[reference].name},
                     {"offset", static_cast<double>(offset.offset) / kSecond},
                     {"frames", offset.frames},
                     {"aligned", aligned}});
}

// The clocks of the files: each that begins a capture against the first,
// on the frames of their first minute, read ahead where they are regular
// files. An offset larger than kClockOffsetApplied moves the file's times
// (and those of its later parts) onto the first's clock; a file that
// cannot be read ahead (a pipe) is measured as it is read, and said only.
void AlignClocks(std::vector<Input>& inputs, FileClocks& clocks, Watch& watch) {
  if (inputs.size() < 2) return;
  const size_t reference = ClockReference(inputs);
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].ready && IsRegularFile(inputs[i].path)) inputs[i].readAhead = clocks.ReadAhead(i, inputs[i].path);
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    Input& input = inputs[i];
    if (i == reference || input.continuation || !input.ready) continue;
    if (!input.readAhead || !inputs[reference].readAhead) {
      input.measuring = true;
      continue;
    }
    const std::optional<ClockOffset> offset = clocks.Offset(reference, i);
    if (!offset || std::llabs(offset->offset) <= kClockOffsetApplied) continue;
    input.shift = offset->offset;
    SayOffset(inputs, reference, i, *offset, true, watch);
  }
  // A later part has the clock of the capture it continues.
  for (Input& part : inputs) {
    if (!part.continuation) continue;
    for (const Input& begun : inputs) {
      if (!begun.continuation && !begun.named && begun.part == part.part) part.shift = begun.shift;
    }
  }
  for (Input& input : inputs) input.packet.time -= input.shift;
}

// As the files are read: the frames of the first minute of those measured
// as they come, and of the reference; once that minute is over (or at the
// end), what was measured is said. False once nothing is left to measure.
bool MeasureAsRead(std::vector<Input>& inputs, size_t index, const Packet& packet, const EthernetFrame* frame,
                   FileClocks& clocks, Micros start, Watch& watch) {
  const size_t reference = ClockReference(inputs);
  if (frame != nullptr && packet.time - start <= kClockWindow) {
    if (index != reference && !inputs[index].measuring) return true;
    const DecodeResult result = DecodeFrame(frame->bytes, frame->length, frame->wireLength);
    if (result.status == DecodeStatus::Ok && result.frame.hasSequence) {
      clocks.Heard(index, result.frame.macA, result.frame.supSequence, packet.time);
    }
    return true;
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i].measuring) continue;
    inputs[i].measuring = false;
    const std::optional<ClockOffset> offset = clocks.Offset(reference, i);
    if (offset && std::llabs(offset->offset) > kClockOffsetApplied) SayOffset(inputs, reference, i, *offset, false, watch);
  }
  return false;
}

// The drops recorded in `input`'s statistics blocks read so far, into the
// table: for each interface, what its count grew by since its previous
// block (or since its first frame, or the start its block gives).
void TakeDrops(Input& input, size_t index, FileInterfaces& interfaces, Watch& watch) {
  for (const PcapngStatistics& statistics : input.statistics) {
    if (!statistics.hasDropped || !IsReadableLink(input.capture->LinkType(statistics.interface))) continue;
    uint64_t& seen = input.droppedSeen[statistics.interface];
    const uint64_t grown = statistics.dropped > seen ? statistics.dropped - seen : 0;
    seen = statistics.dropped;
    Micros from = statistics.time;
    if (const auto last = input.droppedFrom.find(statistics.interface); last != input.droppedFrom.end()) {
      from = last->second;
    } else if (statistics.startTime != 0) {
      from = statistics.startTime;
    } else if (const auto first = input.firstFrame.find(statistics.interface); first != input.firstFrame.end()) {
      from = first->second;
    }
    input.droppedFrom[statistics.interface] = statistics.time;
    if (grown == 0) continue;
    const uint8_t table = interfaces.InputOf(input, index, statistics.interface, std::nullopt);
    watch.CaptureDropped(table, std::min(from, statistics.time), statistics.time, grown, true);
  }
  input.statistics.clear();
}

// The earliest of the frames the files have ready, `index` its file's
// (nullptr: every file has ended): the files merged in time order (each
// file in its own order).
Input* Earliest(std::vector<Input>& inputs, size_t& index, FileInterfaces& interfaces, Watch& watch) {
  Input* next = nullptr;
  for (size_t i = 0; i < inputs.size(); ++i) {
    Input& input = inputs[i];
    if (!input.ready && !input.ended && !ReadAhead(input)) {
      TakeDrops(input, i, interfaces, watch);
      // With several files, the LANs of one that has ended lag no more,
      // unless a file of the same LAN is still to come.
      for (const auto& [key, table] : input.inputOf) {
        if (inputs.size() > 1 && !interfaces.GoesOn(input)) watch.InputEnded(table);
      }
    }
    if (input.ready && (next == nullptr || input.packet.time < next->packet.time)) next = &input, index = i;
  }
  return next;
}

// The files' frames into `watch` in time order, until they end, -c or
// --once is met, or a stop: the time of the last frame read. `status`: 2
// when the filter cannot be used on a file's frames.
Micros ReadFiles(const Options& options, std::vector<Input>& inputs, Watch& watch, int& status) {
  for (Input& input : inputs) ReadAhead(input);
  PlanLans(options, inputs);
  FileClocks clocks(inputs.size());
  AlignClocks(inputs, clocks, watch);
  bool measuring = std::any_of(inputs.begin(), inputs.end(), [](const Input& input) { return input.measuring; });
  Micros start = INT64_MAX;
  for (const Input& input : inputs) {
    if (input.ready) start = std::min(start, input.packet.time);
  }
  FileInterfaces interfaces(options, watch.table(), inputs);
  PacketFilter filter(options.captureFilter);
  uint8_t scratch[kLongestCookedFrame];
  Micros last = 0;
  bool stop = false;
  while (!stop && !stopRequested && !OutputFailed()) {
    size_t index = 0;
    Input* next = Earliest(inputs, index, interfaces, watch);
    if (next == nullptr) break;
    next->ready = false;
    TakeDrops(*next, index, interfaces, watch);
    Packet& packet = next->packet;
    const uint64_t number = ++next->number;
    if (next->capture->IsPcapng()) next->firstFrame.emplace(packet.source, packet.time);  // for its statistics
    std::string error;
    if (!filter.Passes(packet, error)) {
      if (error.empty()) continue;
      fprintf(stderr, "BeaconWatch: %s: %s\n", next->name.c_str(), error.c_str());
      status = kExitUsage;
      break;
    }
    EthernetFrame frame;
    if (!ToEthernet(packet.linkType, packet.bytes, packet.length, packet.wireLength, scratch, frame)) {
      ++next->skipped[packet.source];
      continue;
    }
    if (frame.outgoing) {
      ++next->outgoing;
      continue;
    }
    if (measuring) measuring = MeasureAsRead(inputs, index, packet, &frame, clocks, start, watch);
    packet.input = interfaces.InputOf(*next, index, packet.source, frame.interfaceIndex);
    if (options.once != 0 && watch.start() != 0 && packet.time > watch.start() + options.once) break;
    watch.Pass(packet.time, 0);
    watch.Frame(packet, frame, number);
    last = std::max(last, packet.time);
    stop = watch.Done();
  }
  if (measuring) MeasureAsRead(inputs, 0, Packet{}, nullptr, clocks, start, watch);
  return last;
}

// Says what of each file was skipped, not counted or could not be read,
// and the drops its capture recorded: the exit status.
int SayFileFaults(const std::vector<Input>& inputs, const Watch& watch) {
  int status = 0;
  for (const Input& input : inputs) {
    for (const auto& [source, frames] : input.skipped) {
      fprintf(stderr, "BeaconWatch: %s: %llu %s of interface %s skipped: %s, not Ethernet\n", input.name.c_str(),
              static_cast<unsigned long long>(frames), frames == 1 ? "frame" : "frames",
              input.capture->SourceName(source, input.name).c_str(),
              LinkTypeText(input.capture->LinkType(source)).c_str());
    }
    if (input.outgoing != 0) {
      fprintf(stderr, "BeaconWatch: %s: %llu %s sent by the capturing host (outgoing) not counted as heard\n",
              input.name.c_str(), static_cast<unsigned long long>(input.outgoing),
              input.outgoing == 1 ? "frame" : "frames");
    }
    if (!input.error.empty()) {
      fprintf(stderr, "BeaconWatch: %s: %s\n", input.path == "-" ? "standard input" : input.path.c_str(),
              input.error.c_str());
      status = kExitOpen;
    }
  }
  const NodeTable& table = watch.table();
  for (size_t i = 0; i < table.Interfaces().size(); ++i) {
    const uint64_t dropped = watch.CaptureDroppedOn(static_cast<uint8_t>(i));
    if (dropped == 0) continue;
    fprintf(stderr,
            "BeaconWatch: %s: the capture recorded %llu %s dropped; numbers missing where they fell count as "
            "not captured\n",
            table.Interfaces()[i].c_str(), static_cast<unsigned long long>(dropped), dropped == 1 ? "frame" : "frames");
  }
  return status;
}

int RunFile(const Options& options, FILE* kept) {
  std::vector<Input> inputs;
  if (!OpenInputs(options, inputs)) return kExitOpen;
  std::vector<std::string> names;
  for (const Input& input : inputs) names.push_back(input.name);
  Watch watch(options, Title(names), false, 0);
  Kept keep;
  if (!keep.Open(options, kept, watch)) return kExitOpen;
  int filterStatus = 0;
  const Micros last = ReadFiles(options, inputs, watch, filterStatus);
  const int status = filterStatus != 0 ? filterStatus : SayFileFaults(inputs, watch);
  // Judged up to its last frame read: no time is made up past it.
  watch.Finish(last, 0);
  return keep.Close(options, status);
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

// The LAN of the live interface `name`, the `index`th named: as --lan
// gives it; else with two or more named, the first A, the second B.
char LiveLan(const Options& options, const std::string& name, size_t index) {
  if (!options.lans.empty()) return NamedLan(options, name);
  if (options.interfaces.size() < 2 || index > 1) return 0;
  return index == 0 ? 'A' : 'B';
}

// Whether the interface `name` stands over others (hsr0 and prp0 over
// their ports, a bond, a bridge, a VLAN): the kernel lists them as lower_*.
bool HasLowerDevices(const std::string& name) {
  DIR* directory = opendir(("/sys/class/net/" + name).c_str());
  if (directory == nullptr) return false;
  bool lower = false;
  while (const dirent* entry = readdir(directory)) {
    if (strncmp(entry->d_name, "lower_", 6) == 0) lower = true;
  }
  closedir(directory);
  return lower;
}

// With -i any, the interfaces as their frames come: each frame's interface
// index (SLL2) named by the kernel, its LAN as --lan gives it, or none. A
// frame on an interface over others (a kernel HSR/PRP master) was heard on
// its port too, and counts there only.
class AnyInterfaces {
 public:
  AnyInterfaces(const Options& options, NodeTable& table) : options_(options), table_(table) {}

  // The table's input of interface `index`; nullopt for a frame not counted.
  std::optional<uint8_t> InputOf(uint32_t index) {
    if (const auto found = known_.find(index); found != known_.end()) return found->second;
    char name[IF_NAMESIZE] = "";
    std::string label = if_indextoname(index, name) != nullptr ? name : "if" + std::to_string(index);
    std::optional<uint8_t> input;
    if (!HasLowerDevices(label)) {
      const auto& names = table_.Interfaces();
      if (names.size() >= kMaxFileInterfaces) label = kOtherInterfaces;
      const auto at = std::find(names.begin(), names.end(), label);
      input = at != names.end() ? static_cast<uint8_t>(at - names.begin())
                                : table_.AddInterface(label, NamedLan(options_, label));
    }
    known_.emplace(index, input);
    return input;
  }

 private:
  const Options& options_;
  NodeTable& table_;
  std::map<uint32_t, std::optional<uint8_t>> known_;
};

// Captures into `watch`, `agent` (if any) served in the same poll, until a
// stop, --once, -c, or a capture that fails: the exit status. The drops
// libpcap counts on each interface go to the table as they grow.
int Listen(const Options& options, LiveCapture& capture, SnmpAgent* agent, Watch& watch) {
  const Micros start = Now();
  uint64_t number = 0;
  uint8_t scratch[kLongestCookedFrame];
  const bool any = options.interfaces.size() == 1 && options.interfaces[0] == kAnyInterface;
  AnyInterfaces anyInterfaces(options, watch.table());
  const auto sink = [&](const Packet& packet) {
    EthernetFrame frame;
    ++number;
    if (watch.Done() || !ToEthernet(packet.linkType, packet.bytes, packet.length, packet.wireLength, scratch, frame) ||
        frame.outgoing) {
      return;
    }
    if (any) {
      const std::optional<uint8_t> input = frame.interfaceIndex ? anyInterfaces.InputOf(*frame.interfaceIndex)
                                                                : std::nullopt;
      if (!input) return;
      Packet on = packet;
      on.input = *input;
      watch.Frame(on, frame, number);
      return;
    }
    watch.Frame(packet, frame, number);
  };
  std::vector<uint64_t> dropped(options.interfaces.size(), 0);
  Micros droppedAt = start;
  while (!stopRequested && !OutputFailed() && !watch.Done()) {
    const Micros now = Now();
    if (options.once != 0 && now - start >= options.once) break;
    if (now - droppedAt >= kSecond && !any) {
      for (size_t i = 0; i < dropped.size(); ++i) {
        const uint64_t total = capture.DroppedOn(static_cast<uint8_t>(i));
        if (total > dropped[i]) watch.CaptureDropped(static_cast<uint8_t>(i), droppedAt, now, total - dropped[i], false);
        dropped[i] = std::max(dropped[i], total);
      }
      droppedAt = now;
    }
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

int RunLive(const Options& options, FILE* standardOutput) {
  std::string error;
  auto capture = LiveCapture::Open(options.interfaces, error);
  if (!capture) {
    fprintf(stderr, "BeaconWatch: %s\n", NoCaptureError(options, error).c_str());
    return kExitOpen;
  }
  const bool redraw = !options.json && options.once == 0 && isatty(STDOUT_FILENO);
  Watch watch(options, Title(options.interfaces), redraw, kTickEvery);
  Kept kept;
  if (!kept.Open(options, standardOutput, watch)) return kExitOpen;
  const bool any = options.interfaces.size() == 1 && options.interfaces[0] == kAnyInterface;
  for (size_t i = 0; i < options.interfaces.size() && !any; ++i) {
    watch.table().AddInterface(options.interfaces[i], LiveLan(options, options.interfaces[i], i));
  }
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
    ServiceLog(platform::Priority::kError, "%s", parsed.error.c_str());  // the unit's command line, too
    fputs("Try 'BeaconWatch --help'.\n", stderr);
    return kExitUsage;
  }
  if (parsed.options.help) {
    fputs(UsageText(), stdout);
    return EndOutput(0);
  }
  if (parsed.options.version) {
    fputs("BeaconWatch " BEACONCAST_VERSION "\n", stdout);
    return EndOutput(0);
  }
  if (parsed.options.retire) return EndOutput(RetireNode(*parsed.options.retire, parsed.options.pair));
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
  bool failed = false;
  FILE* kept = TakeStandardOutput(parsed.options, failed);
  if (failed) return kExitOutput;
  return EndOutput(parsed.options.readFiles.empty() ? RunLive(parsed.options, kept) : RunFile(parsed.options, kept));
}
