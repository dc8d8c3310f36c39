// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/program/service.h"

#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <systemd/sd-daemon.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "beaconwatch/capture/capture_source.h"
#include "beaconwatch/exporters/metrics_server.h"
#include "beaconwatch/exporters/snmp_agent.h"
#include "beaconwatch/judge/lan_judge.h"
#include "beaconwatch/judge/node_memory.h"
#include "beaconwatch/program/control_socket.h"
#include "beaconwatch/program/service_log.h"
#include "beaconwatch/program/state_file.h"
#include "beaconwatch/program/watch_config.h"
#include "beaconwatch/views/report.h"
#include "beaconwatch/views/status_line.h"

namespace beaconwatch {
namespace {

using platform::Priority;

constexpr int kExitOpen = 1;
constexpr int kExitConfig = 2;
// The configuration asks for what this process may not do (metrics while
// the unit allows no IP socket): restarting would not help, and the unit's
// RestartPreventExitStatus= names it.
constexpr int kExitCannotServe = 4;
// The drop-in that lets the unit have IP sockets, as shipped and where it goes.
constexpr const char* kMetricsDropIn = "/usr/share/beaconwatch/beaconwatch-metrics.conf";
constexpr const char* kMetricsDropInTarget = "/etc/systemd/system/beaconwatch.service.d/metrics.conf";
constexpr Micros kTickEvery = kSecond / 10;
// The status line and the watchdog's ping; WatchdogSec= is far longer.
constexpr Micros kStatusEvery = kSecond;
// An interface that cannot be captured is tried again this often.
constexpr Micros kRetryEvery = 5 * kSecond;
constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr size_t kMaxTableInterfaces = 64;  // one bit each in a node's record
constexpr size_t kMaxExpectFileBytes = 1 << 20;
// The nodes' memory is written at most this often, and only when a node
// joined, left or changed its state since it was last written.
constexpr Micros kMemoryEvery = 5 * kSecond;

volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t reloadRequested = 0;
void OnStop(int) { stopRequested = 1; }
void OnReload(int) { reloadRequested = 1; }

// The LAN of a pair's `i`th interface: of two, the first A, the second B;
// of one, as configured.
char LanOf(const PairConfig& pair, size_t i) {
  if (pair.interfaces.size() == 2) return i == 0 ? 'A' : 'B';
  return pair.lan;
}

Micros Now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<Micros>(t.tv_sec) * kSecond + t.tv_nsec / 1000;
}

// The metrics endpoint, its notes (a client speaking TLS to it) logged as
// warnings.
std::unique_ptr<MetricsServer> StartMetrics(const ListenAddress& address, PairViews views, std::string& error) {
  return MetricsServer::Start(address, std::move(views), error, {}, [](const std::string& note) {
    ServiceLog(Priority::kWarning, "%s", note.c_str());
  });
}

ConfigResult ReadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, "cannot read " + path + ": " + strerror(errno)};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {{}, "cannot read " + path + ": " + strerror(errno)};
  const std::string content = text.str();
  if (content.size() > kMaxConfigBytes) return {{}, path + ": longer than a configuration file can be"};
  ConfigResult result = ParseWatchConfig(content);
  if (!result.error.empty()) result.error = path + ": " + result.error;
  // Each pair's expect-file, with the configuration: a fault in one is the file's.
  for (PairConfig& pair : result.config.pairs) {
    if (!result.error.empty() || pair.expectFile.empty()) continue;
    std::string text;
    std::string error;
    if (ReadBounded(pair.expectFile, kMaxExpectFileBytes, text, error) != ReadStatus::Read) {
      if (error.empty()) error = "cannot read " + pair.expectFile + ": " + strerror(ENOENT);
      result.error = path + ": pair '" + pair.name + "': expect-file: " + error;
    } else if (const std::string why = ParseExpectFile(text, pair.expect); !why.empty()) {
      result.error = path + ": pair '" + pair.name + "': expect-file " + pair.expectFile + ": " + why;
    }
  }
  if (!result.error.empty()) result.config = {};
  return result;
}

// Why the metrics endpoint of `config` cannot be served by this process,
// "" when it can: a socket of its address family cannot even be made, as
// under the unit's RestrictAddressFamilies= without the metrics drop-in.
std::string MetricsUnservable(const WatchConfig& config) {
  if (!config.metrics) return "";
  const int fd = socket(config.metricsAddress.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    close(fd);
    return "";
  }
  if (errno != EAFNOSUPPORT) return "";  // a passing shortage: listening says what it is
  return std::string("metrics at ") + ListenAddressText(config.metricsAddress) + " cannot be served: this process " +
         "may not open " + (config.metricsAddress.ipv6 ? "IPv6" : "IPv4") + " sockets (" + strerror(EAFNOSUPPORT) +
         "); as a service, install the drop-in " + kMetricsDropIn + " as " + kMetricsDropInTarget +
         " and run systemctl daemon-reload, or set metrics = none";
}

// Where the control socket goes: the unit's RuntimeDirectory, else /run/beaconwatch.
std::string ControlPath() {
  const char* runtime = getenv("RUNTIME_DIRECTORY");
  if (runtime == nullptr || *runtime == '\0') return kControlSocket;
  std::string directory(runtime);
  directory = directory.substr(0, directory.find(':'));
  return directory + "/control";
}

struct ServiceInterface {
  std::string name;
  uint8_t input = 0;  // its index in the pair's table
  std::unique_ptr<LiveCapture> capture;
  std::string error;
  Micros lastTry = 0;
  // libpcap's count of drops as last handed to the table, and when.
  uint64_t dropped = 0;
  Micros droppedAt = 0;
};

struct ServicePair {
  explicit ServicePair(std::string pairName, const TableSettings& settings)
      : name(std::move(pairName)), table(settings) {}
  std::string name;
  NodeTable table;
  LanJudge lans;
  std::vector<ServiceInterface> interfaces;

  // Whether LAN A's and B's interfaces are captured, each of them.
  std::array<bool, 2> Capturing() const {
    std::array<bool, 2> capturing{true, true};
    for (const ServiceInterface& interface : interfaces) {
      const char lan = table.InterfaceLan(interface.input);
      if ((lan == 'A' || lan == 'B') && !interface.capture) capturing[lan == 'B' ? 1 : 0] = false;
    }
    return capturing;
  }
};

class Service {
 public:
  Service(std::string path, const TableSettings& settings) : path_(std::move(path)), settings_(settings) {}

  // The first configuration; false with the reason said.
  bool Start() {
    const ConfigResult read = ReadConfig(path_);
    if (!read.error.empty()) {
      ServiceLog(Priority::kError, "%s", read.error.c_str());
      status_ = kExitConfig;
      return false;
    }
    const std::string unservable = MetricsUnservable(read.config);
    if (!unservable.empty()) {
      ServiceLog(Priority::kError, "%s", unservable.c_str());
      status_ = kExitCannotServe;
      return false;
    }
    std::string error;
    if (!Apply(read.config, error)) {
      ServiceLog(Priority::kError, "%s", error.c_str());
      status_ = kExitOpen;
      return false;
    }
    LoadMemory();
    control_ = ControlSocket::Open(ControlPath(), error);
    if (!control_) ServiceLog(Priority::kWarning, "%s; --retire cannot reach this service", error.c_str());
    return true;
  }

  int Run() {
    OpenWhatIsClosed(Now());
    sd_notify(0, ("READY=1\nSTATUS=" + Status()).c_str());
    Micros lastTick = 0;
    Micros lastStatus = Now();
    while (!stopRequested) {
      if (reloadRequested) {
        reloadRequested = 0;
        Reload();
      }
      Micros now = Now();
      OpenWhatIsClosed(now);
      Wait(static_cast<int>(kTickEvery / 1000));
      now = Now();
      if (now - lastTick >= kTickEvery) {
        for (auto& pair : pairs_) {
          pair->table.Tick(now, events_);
          pair->lans.Judge(pair->table, now, events_, pair->Capturing());
          SayLanEvents(*pair);
          events_.clear();
        }
        lastTick = now;
      }
      if (now - lastStatus >= kStatusEvery) {
        TakeDrops(now);
        sd_notify(0, ("WATCHDOG=1\nSTATUS=" + Status()).c_str());
        lastStatus = now;
      }
      // Once per kMemoryEvery, not at every wake of the loop: whether the
      // memory is kept asks the file system.
      if (now - memoryLooked_ >= kMemoryEvery) {
        memoryLooked_ = now;
        if (MemoryChanged()) WriteMemory();
      }
    }
    sd_notify(0, "STOPPING=1");
    WriteMemory();  // the times last heard as they are now
    return 0;
  }

  int status() const { return status_; }

 private:
  std::vector<PairView> Views() {
    std::vector<PairView> views;
    for (auto& pair : pairs_) {
      PairView view{pair->name, &pair->table, {}, &pair->lans};
      for (auto& interface : pair->interfaces) {
        InterfaceHealth health{interface.name, interface.capture != nullptr, interface.error, 0, 0};
        if (interface.capture) {
          health.received = interface.capture->Received();
          health.dropped = interface.capture->Dropped();
        }
        view.interfaces.push_back(std::move(health));
      }
      views.push_back(std::move(view));
    }
    return views;
  }

  std::string Status() {
    std::vector<std::string> notes;
    if (!reloadError_.empty()) notes.push_back("reload refused: " + reloadError_);
    const std::string exporters = ExportersNote();
    if (!exporters.empty()) notes.push_back(exporters);
    if (!stateError_.empty()) notes.push_back("state: " + stateError_);
    return WatchStatus(Views(), notes);
  }

  // Every exporter configured and whether it works: "metrics on
  // 127.0.0.1:9662, SNMP connected to /var/agentx/master".
  std::string ExportersNote() const {
    std::string note;
    if (config_.metrics) {
      note = metrics_ ? "metrics on " + ListenAddressText(metrics_->address())
                      : "metrics not served: " + metricsError_;
    }
    if (!config_.agentxSocket.empty() && agent_) {
      note += note.empty() ? "" : ", ";
      note += agent_->Connected() ? "SNMP connected to " + config_.agentxSocket
                                  : "SNMP: waiting for the master agent at " + config_.agentxSocket;
    }
    return note;
  }

  // --- The nodes' memory (the state file) ---

  // What the memory keeps has changed since it was last written.
  bool MemoryChanged() const {
    if (!MemoryKept()) return false;
    uint64_t changes = 0;
    for (const auto& pair : pairs_) changes += pair->table.changes();
    return memoryStale_ || changes != memoryChanges_;
  }

  // The state file, unless none is named, or the default one's directory
  // is not there (BeaconWatch run by hand, not by the unit, whose
  // StateDirectory= makes it): then the memory is not kept, said once.
  bool MemoryKept() const {
    if (config_.stateFile.empty()) return false;
    if (config_.stateFile != kDefaultStateFile) return true;
    struct stat st {};
    const std::string directory = config_.stateFile.substr(0, config_.stateFile.rfind('/'));
    const bool there = stat(directory.c_str(), &st) == 0;
    if (!there && !saidNoStateDirectory_) {
      ServiceLog(Priority::kInfo, "%s is not there: the nodes' memory is not kept", directory.c_str());
      saidNoStateDirectory_ = true;
    }
    return there;
  }

  // A pair's LAN down or up again, in the journal: a LAN down is a
  // warning, its return information.
  void SayLanEvents(const ServicePair& pair) const {
    for (const Event& event : events_) {
      if (event.kind != EventKind::LanDown && event.kind != EventKind::LanUp) continue;
      ServiceLog(event.kind == EventKind::LanDown ? Priority::kWarning : Priority::kInfo, "%s: %s",
                 pair.name.c_str(), LanEventText(event, pair.table).c_str());
    }
  }

  // The state file, read once at the start: each pair's nodes as they were
  // last known. A file that is no sound memory is ignored, and said.
  void LoadMemory() {
    const std::string& path = config_.stateFile;
    if (!MemoryKept()) return;
    const size_t room = settings_.maxNodes * std::max<size_t>(pairs_.size(), 1);
    std::string text;
    std::string error;
    const ReadStatus status = ReadBounded(path, (room + 3) * kMaxMemoryLine, text, error);
    if (status == ReadStatus::Absent) return;
    NodeMemoryResult memory;
    if (status == ReadStatus::Read) {
      memory = ReadNodeMemory(text, room);
      if (!memory.error.empty()) error = path + ": " + memory.error;
    }
    if (!error.empty()) {
      ServiceLog(Priority::kWarning, "the nodes' memory is ignored, the tables start empty: %s",
                 error.c_str());
      stateError_ = "ignored " + path + " (" + (memory.error.empty() ? error : memory.error) + ")";
      return;
    }
    size_t remembered = 0;
    const Micros now = Now();
    // When the memory was written: the LANs are recalled as they stood then.
    struct stat written {};
    const Micros writtenAt = stat(path.c_str(), &written) == 0
                                 ? written.st_mtim.tv_sec * kSecond + written.st_mtim.tv_nsec / 1000
                                 : now;
    for (const PairMemory& kept : memory.pairs) {
      ServicePair* pair = Find(kept.pair);
      if (pair == nullptr) continue;  // a pair no longer watched
      for (const RememberedNode& node : kept.nodes) remembered += pair->table.Remember(node, now) ? 1 : 0;
      // The LANs as the remembered nodes showed them then, until a window
      // of frames judges them afresh.
      pair->lans.Recall(pair->table, writtenAt);
    }
    ServiceLog(Priority::kInfo, "%zu nodes remembered from %s", remembered, path.c_str());
  }

  void WriteMemory() {
    const std::string& path = config_.stateFile;
    if (!MemoryKept()) return;
    std::vector<PairMemory> memory;
    uint64_t changes = 0;
    for (const auto& pair : pairs_) {
      memory.push_back({pair->name, pair->table.Memory()});
      changes += pair->table.changes();
    }
    const std::string text = WriteNodeMemory(memory);
    std::string error;
    if (!WriteWhole(path, text, error)) {
      if ("cannot keep the nodes' memory: " + error != stateError_) {
        ServiceLog(Priority::kWarning, "cannot keep the nodes' memory: %s", error.c_str());
      }
      stateError_ = "cannot keep the nodes' memory: " + error;
      return;
    }
    if (!stateError_.empty()) ServiceLog(Priority::kInfo, "the nodes' memory is kept in %s again", path.c_str());
    stateError_.clear();
    memoryChanges_ = changes;
    memoryStale_ = false;
  }

  // --- The control socket ---

  // "retire MAC [PAIR]": the node leaves its pair's table (every pair's
  // where none is named) at once.
  std::string Control(std::string_view request) {
    std::vector<std::string> words;
    for (size_t i = 0; i < request.size();) {
      const size_t end = std::min(request.find(' ', i), request.size());
      if (end > i) words.emplace_back(request.substr(i, end - i));
      i = end + 1;
    }
    const std::optional<Mac> mac = words.size() >= 2 ? ParseMac(words[1]) : std::nullopt;
    if (words.size() < 2 || words.size() > 3 || words[0] != "retire" || !mac) return "error not understood";
    const std::string text = MacText(*mac);
    if (words.size() == 3 && Find(words[2]) == nullptr) return "unknown " + text + " no pair " + words[2];
    std::string retired;
    for (auto& pair : pairs_) {
      if (words.size() == 3 && pair->name != words[2]) continue;
      const Node* node = pair->table.Find(*mac);
      if (node == nullptr) continue;
      if (node->expectedNode) return "expected " + text + " " + pair->name;
    }
    for (auto& pair : pairs_) {
      if (words.size() == 3 && pair->name != words[2]) continue;
      if (pair->table.Retire(*mac)) retired += " " + pair->name;
    }
    if (retired.empty()) return "unknown " + text;
    ServiceLog(Priority::kInfo, "retired %s from%s", text.c_str(), retired.c_str());
    return "retired " + text + retired;
  }

  // Puts `config` in place: pairs of the same name keep their tables.
  // Everything a configuration can get wrong is prepared first: the
  // tables' room, the SNMP subagent's address, the new metrics listener
  // bound. When a step fails nothing has changed (the listener, the pairs,
  // the subagent's session all as before) and `error` says which step
  // failed; only then is anything swapped, by steps that cannot fail.
  bool Apply(const WatchConfig& config, std::string& error) {
    if (!TablesHaveRoom(config, error)) {
      error = "the tables: " + error;
      return false;
    }
    if (!PrepareAgent(config, error)) {
      error = "SNMP: " + error;
      return false;
    }
    const std::string unservable = MetricsUnservable(config);
    if (!unservable.empty()) {
      error = unservable;
      return false;
    }
    std::unique_ptr<MetricsServer> metrics;
    // A change, or an endpoint configured but not served (one a refused
    // reload could not take back): listened on afresh.
    const bool metricsChange = config.metrics != config_.metrics || config.metricsAddress != config_.metricsAddress ||
                               (config.metrics && !metrics_);
    if (metricsChange && config.metrics && !PrepareMetrics(config, metrics, error)) {
      error = "metrics: " + error;
      return false;
    }
    // Committing.
    if (metricsChange) {
      metrics_ = std::move(metrics);  // the old endpoint closes here; none when `config` has none
      metricsError_.clear();
    }
    if (agent_) agent_->SetSocket(config.agentxSocket);
    SwapPairs(config);
    return true;
  }

  // The check: whether every running pair that `config` names again can
  // take the interface names it adds to the pair's table.
  bool TablesHaveRoom(const WatchConfig& config, std::string& error) {
    for (const PairConfig& wanted : config.pairs) {
      const ServicePair* pair = Find(wanted.name);
      if (pair == nullptr) continue;
      size_t names = pair->table.Interfaces().size();
      const auto& known = pair->table.Interfaces();
      for (const std::string& name : wanted.interfaces) {
        if (std::find(known.begin(), known.end(), name) == known.end()) ++names;
      }
      if (names > kMaxTableInterfaces) {
        error = "pair '" + wanted.name + "' has had more than " + std::to_string(kMaxTableInterfaces) +
                " interface names; restart the service to start its table afresh";
        return false;
      }
    }
    return true;
  }

  // What each capture dropped since the last look, into its pair's table.
  void TakeDrops(Micros now) {
    for (auto& pair : pairs_) {
      for (auto& interface : pair->interfaces) {
        if (!interface.capture) continue;
        const uint64_t total = interface.capture->Dropped();
        if (total > interface.dropped && interface.droppedAt != 0) {
          pair->table.CaptureDropped(interface.input, interface.droppedAt, now, total - interface.dropped);
        }
        interface.dropped = total;
        interface.droppedAt = now;
      }
    }
  }

  // Preparing: the metrics endpoint `config` wants, listening, in
  // `server`; false when it cannot listen. An old endpoint that holds the
  // port (127.0.0.1:9662 to 0.0.0.0:9662) is let go for the new one, and
  // taken back when the new one cannot listen either.
  bool PrepareMetrics(const WatchConfig& config, std::unique_ptr<MetricsServer>& server, std::string& error) {
    server = StartMetrics(config.metricsAddress, [this] { return Views(); }, error);
    if (server || !metrics_) return server != nullptr;
    const ListenAddress old = metrics_->address();
    metrics_.reset();
    std::string again;
    server = StartMetrics(config.metricsAddress, [this] { return Views(); }, again);
    if (server) return true;
    metrics_ = StartMetrics(old, [this] { return Views(); }, again);
    if (!metrics_) {
      // The one change a refused reload makes, said as it is.
      metricsError_ = "the endpoint at " + ListenAddressText(old) + " could not be taken back: " + again;
      ServiceLog(Priority::kError, "metrics: %s", metricsError_.c_str());
    }
    return false;
  }

  // Preparing: the SNMP subagent, when `config` names a socket: the socket
  // one Net-SNMP can address, and Net-SNMP's agent set up (once for the
  // process, with no session: the session moves to the new socket only on
  // committing). A master agent that is absent is no reason to refuse: the
  // subagent connects when it comes.
  bool PrepareAgent(const WatchConfig& config, std::string& error) {
    if (config.agentxSocket.empty()) return true;
    const std::string problem = AgentxSocketProblem(config.agentxSocket);
    if (!problem.empty()) {
      error = "agentx " + config.agentxSocket + ": " + problem;
      return false;
    }
    if (agent_) return true;
    SnmpSettings settings;
    settings.socket.clear();
    settings.now = Now;
    settings.log = [](int priority, const std::string& text) {
      ServiceLog(priority <= LOG_ERR ? Priority::kError : priority == LOG_WARNING ? Priority::kWarning : Priority::kInfo,
                 "%s", text.c_str());
    };
    agent_ = SnmpAgent::Open(settings, error);
    if (!agent_) {
      error = "cannot set the subagent up: " + error;
      return false;
    }
    return true;
  }

  // The swap: the pairs of `config` in place of the running ones, and
  // `config` as the running configuration.
  void SwapPairs(const WatchConfig& config) {
    std::vector<std::unique_ptr<ServicePair>> pairs;
    settings_.leaveAfter = config.leaveAfter;
    for (const PairConfig& wanted : config.pairs) {
      pairs.push_back(TakePair(wanted));
      pairs.back()->table.SetLeaveAfter(config.leaveAfter);
      pairs.back()->table.Expect(wanted.expect);
    }
    memoryStale_ = true;  // pairs may have come or gone
    if (agent_) {
      std::vector<WatchedPair> served;
      for (const auto& pair : pairs) served.push_back({pair->name, &pair->table});
      agent_->Update(std::move(served));  // before the tables of pairs no longer named go
    }
    pairs_ = std::move(pairs);
    config_ = config;
  }

  // The pair `wanted`, with its interfaces: the running pair of its name
  // (moved out of pairs_, its table kept), or a new one.
  std::unique_ptr<ServicePair> TakePair(const PairConfig& wanted) {
    std::unique_ptr<ServicePair> pair;
    for (auto& existing : pairs_) {
      if (existing && existing->name == wanted.name) pair = std::move(existing);
    }
    if (!pair) pair = std::make_unique<ServicePair>(wanted.name, settings_);
    std::vector<ServiceInterface> interfaces;
    for (size_t i = 0; i < wanted.interfaces.size(); ++i) {
      interfaces.push_back(TakeInterface(*pair, wanted.interfaces[i], LanOf(wanted, i)));
    }
    pair->interfaces = std::move(interfaces);  // captures of interfaces no longer named close here
    return pair;
  }

  // The interface `name` of `pair`: the running one (moved out, its capture
  // kept), or a new one with its input in the pair's table; of LAN `lan`
  // from now on (a second interface named for a pair makes its first LAN
  // A), what was counted staying where it was.
  static ServiceInterface TakeInterface(ServicePair& pair, const std::string& name, char lan) {
    ServiceInterface interface;
    for (auto& existing : pair.interfaces) {
      if (existing.name == name) interface = std::move(existing);
    }
    if (interface.name.empty()) {
      interface.name = name;
      const auto& known = pair.table.Interfaces();
      const auto found = std::find(known.begin(), known.end(), name);
      interface.input = found != known.end() ? static_cast<uint8_t>(found - known.begin())
                                             : pair.table.AddInterface(name, lan);
    }
    pair.table.SetInterfaceLan(interface.input, lan);
    return interface;
  }

  ServicePair* Find(const std::string& name) {
    for (auto& pair : pairs_) {
      if (pair->name == name) return pair.get();
    }
    return nullptr;
  }

  void Reload() {
    sd_notify(0, "RELOADING=1");
    const ConfigResult read = ReadConfig(path_);
    std::string error = read.error;
    if (error.empty() && Apply(read.config, error)) {
      reloadError_.clear();
      OpenWhatIsClosed(Now());
      ServiceLog(Priority::kInfo, "reloaded %s: %zu pairs", path_.c_str(), pairs_.size());
    } else {
      reloadError_ = error;
      ServiceLog(Priority::kWarning, "reload refused, the running configuration stays: %s", error.c_str());
    }
    sd_notify(0, ("READY=1\nSTATUS=" + Status()).c_str());
  }

  void OpenWhatIsClosed(Micros now) {
    for (auto& pair : pairs_) {
      for (auto& interface : pair->interfaces) {
        if (interface.capture || (interface.lastTry != 0 && now - interface.lastTry < kRetryEvery)) continue;
        interface.lastTry = now;
        std::string error;
        interface.capture = LiveCapture::Open({interface.name}, error);
        if (interface.capture) {
          interface.dropped = 0;
          interface.droppedAt = now;
          if (!interface.error.empty()) {
            ServiceLog(Priority::kInfo, "%s %s: capturing", pair->name.c_str(), interface.name.c_str());
          }
          interface.error.clear();
        } else if (error != interface.error) {
          ServiceLog(Priority::kError, "%s: %s", pair->name.c_str(), error.c_str());
          interface.error = error;
        }
      }
    }
  }

  // One wait for every capture and the endpoint, then what came.
  void Wait(int timeoutMs) {
    std::vector<pollfd> fds;
    std::vector<std::pair<ServicePair*, ServiceInterface*>> owners;
    for (auto& pair : pairs_) {
      for (auto& interface : pair->interfaces) {
        if (!interface.capture) continue;
        for (int fd : interface.capture->Descriptors()) {
          fds.push_back({fd, POLLIN, 0});
          owners.emplace_back(pair.get(), &interface);
        }
      }
    }
    if (metrics_) {
      fds.push_back({metrics_->Fd(), POLLIN, 0});
      const int due = metrics_->TimeoutMs();
      if (due >= 0) timeoutMs = std::min(timeoutMs, due);
    }
    const size_t controlAt = fds.size();
    if (control_) fds.push_back({control_->Fd(), POLLIN, 0});
    const size_t agentFirst = fds.size();
    if (agent_) {
      for (const pollfd& fd : agent_->Descriptors()) fds.push_back(fd);
      const int due = agent_->TimeoutMs();
      if (due >= 0) timeoutMs = std::min(timeoutMs, due);
    }
    if (poll(fds.data(), fds.size(), timeoutMs) < 0) return;  // a signal
    for (size_t i = 0; i < owners.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto [pair, interface] = owners[i];
      std::string error;
      const uint8_t input = interface->input;
      const auto sink = [&](const Packet& packet) {
        Feed(pair->table, packet.bytes, packet.length, packet.wireLength, input, packet.time, events_);
        events_.clear();
      };
      if (!interface->capture->Poll(0, sink, error)) {
        ServiceLog(Priority::kError, "%s %s: %s", pair->name.c_str(), interface->name.c_str(), error.c_str());
        interface->capture.reset();
        interface->error = error;
        interface->lastTry = Now();
      }
    }
    // The exporters after the captures: a scrape is written piece by piece,
    // an SNMP request answered from rows built at most once a second.
    if (control_ && fds[controlAt].revents != 0) {
      control_->Serve([this](std::string_view request) { return Control(request); });
    }
    if (metrics_) metrics_->Run();
    if (agent_) agent_->Process(std::vector<pollfd>(fds.begin() + static_cast<ptrdiff_t>(agentFirst), fds.end()));
  }

  std::string path_;
  TableSettings settings_;
  WatchConfig config_;
  std::vector<std::unique_ptr<ServicePair>> pairs_;
  std::unique_ptr<MetricsServer> metrics_;
  std::unique_ptr<SnmpAgent> agent_;
  std::vector<Event> events_;
  std::string reloadError_;
  std::string metricsError_;  // why the configured endpoint is not served
  std::unique_ptr<ControlSocket> control_;
  // The nodes' memory: when the loop last looked for changes, what the
  // tables' changes() added up to when it was last written, whether pairs
  // changed since, what is wrong with it.
  Micros memoryLooked_ = 0;
  uint64_t memoryChanges_ = 0;
  bool memoryStale_ = false;
  std::string stateError_;
  mutable bool saidNoStateDirectory_ = false;
  int status_ = 0;
};

}  // namespace

int CheckConfigFile(const std::string& path) {
  const ConfigResult read = ReadConfig(path);
  if (!read.error.empty()) {
    ServiceLog(Priority::kError, "%s", read.error.c_str());
    return kExitConfig;
  }
  const WatchConfig& config = read.config;
  const std::string unservable = MetricsUnservable(config);
  if (!unservable.empty()) {
    ServiceLog(Priority::kError, "%s", unservable.c_str());
    return kExitCannotServe;
  }
  if (config.pairs.empty()) {
    printf("%s: sound; names no LAN pair, so there is nothing to watch\n", path.c_str());
    return 1;
  }
  printf("%s: sound; %zu LAN pair%s", path.c_str(), config.pairs.size(), config.pairs.size() == 1 ? "" : "s");
  for (const PairConfig& pair : config.pairs) {
    printf("%s %s (", &pair == &config.pairs.front() ? ":" : ",", pair.name.c_str());
    for (const auto& name : pair.interfaces) printf("%s%s", &name == &pair.interfaces.front() ? "" : " ", name.c_str());
    if (pair.interfaces.size() == 1) printf(pair.lan != 0 ? ", LAN %c" : ", LAN not known", pair.lan);
    printf(")");
  }
  printf("; metrics %s; agentx %s\n", config.metrics ? ListenAddressText(config.metricsAddress).c_str() : "none",
         config.agentxSocket.empty() ? "none" : config.agentxSocket.c_str());
  return 0;
}

int RetireNode(const Mac& mac, const std::string& pair) {
  constexpr int kUnreachable = 1, kUnknown = 4, kExpected = 5;
  std::string answer;
  std::string error;
  const std::string text = MacText(mac);
  switch (AskService(ControlPath(), "retire " + text + (pair.empty() ? "" : " " + pair), answer, error)) {
    case AskStatus::NotRunning:
      fprintf(stderr, "BeaconWatch: the service does not run (%s)\n", error.c_str());
      return kUnreachable;
    case AskStatus::Failed:
      fprintf(stderr, "BeaconWatch: cannot ask the service: %s%s\n", error.c_str(),
              error.find("ermission") != std::string::npos ? " (only root and the group beaconwatch may)" : "");
      return kUnreachable;
    case AskStatus::Answered:
      break;
  }
  if (answer.rfind("retired ", 0) == 0) {
    printf("%s retired from %s\n", text.c_str(), answer.substr(8 + text.size() + 1).c_str());
    return 0;
  }
  if (answer.rfind("expected ", 0) == 0) {
    fprintf(stderr,
            "BeaconWatch: %s is expected by pair %s: take it out of the pair's expect (or expect-file) and reload "
            "the service: it then leaves at once if it is forgotten or missing\n",
            text.c_str(), answer.substr(9 + text.size() + 1).c_str());
    return kExpected;
  }
  if (answer.rfind("unknown ", 0) == 0) {
    const std::string noPair = " no pair ";
    const size_t at = answer.find(noPair);
    if (at != std::string::npos) {
      fprintf(stderr, "BeaconWatch: the service watches no pair %s\n", answer.substr(at + noPair.size()).c_str());
    } else {
      fprintf(stderr, "BeaconWatch: %s is in no node table%s%s\n", text.c_str(), pair.empty() ? "" : " of pair ",
              pair.c_str());
    }
    return kUnknown;
  }
  fprintf(stderr, "BeaconWatch: the service did not understand: %s\n", answer.c_str());
  return kUnreachable;
}

int RunService(const std::string& path, const TableSettings& table) {
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  struct sigaction reload {};
  reload.sa_handler = OnReload;
  sigaction(SIGHUP, &reload, nullptr);
  Service service(path, table);
  if (!service.Start()) return service.status();
  return service.Run();
}

}  // namespace beaconwatch
