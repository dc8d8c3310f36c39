// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/exporters/snmp_agent.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/agent_callbacks.h>
#include <net-snmp/library/large_fd_set.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string_view>

#include "wire/supervision.h"

// Net-SNMP's subagent side (agent/mibgroup/agentx/subagent.c, client.c),
// exported by libnetsnmpagent but declared in no installed header: the
// session to the master is opened and closed with these, the way
// Net-SNMP's own reconnect does it, so that it can move to another master
// without the agent being shut down and set up again (which Net-SNMP does
// not support within one process).
extern "C" {
extern netsnmp_session* main_session;
int subagent_startup(int majorID, int minorID, void* serverArg, void* clientArg);
int subagent_open_master_session(void);
void agentx_unregister_callbacks(netsnmp_session* session);
int agentx_close_session(netsnmp_session* session, int why);
}

namespace beaconwatch {
namespace {

constexpr Micros kTick = kSecond / 100;  // TimeTicks: hundredths of a second
constexpr const char* kAppName = "beaconwatch";

// Where the objects live: iso(1) std(0) iec62439(62439) prp(2), then the
// link redundancy entity's objects (21).
#define LRE_OBJECTS 1, 0, 62439, 2, 21
const oid kConfigTable[] = {LRE_OBJECTS, 0, 1, 0, 1};  // lreInterfaceConfigTable
const oid kStatsTable[] = {LRE_OBJECTS, 1, 1, 0, 1};   // lreInterfaceStatsTable
const oid kNodesTable[] = {LRE_OBJECTS, 1, 1, 0, 2};   // lreNodesTable
#undef LRE_OBJECTS

// The columns served.
constexpr unsigned kColNodeName = 4;   // lreNodeName, in lreInterfaceConfigTable
constexpr unsigned kColCntNodes = 14;  // lreCntNodes, in lreInterfaceStatsTable
constexpr unsigned kColMac = 2;        // lreNodesMacAddress
constexpr unsigned kColLastSeenA = 3;  // lreTimeLastSeenA
constexpr unsigned kColLastSeenB = 4;  // lreTimeLastSeenB
constexpr unsigned kColRemType = 5;    // lreRemNodeType

Micros RealNow() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<Micros>(t.tv_sec) * kSecond + t.tv_nsec / 1000;
}

Micros MonotonicNow() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<Micros>(t.tv_sec) * kSecond + t.tv_nsec / 1000;
}

// Which of a pair's LANs a LAN of the table is: the letter from the trailer
// or the tag, else the pair's first interface is A and its second B.
char LanLetter(const LanKey& key) {
  if (key.letter != 0) return key.letter;
  return key.interface == 0 ? 'A' : key.interface == 1 ? 'B' : 0;
}

// A Net-SNMP container holds these, sorted by their index OID.
struct ContainerRow {
  netsnmp_index index{};
  oid oids[2] = {};
  size_t row = 0;  // into the view's rows
};

// One table as Net-SNMP serves it: the registration and the container of
// its rows, rebuilt whenever the view is.
struct Table {
  netsnmp_handler_registration* registration = nullptr;
  netsnmp_container* container = nullptr;
  std::vector<ContainerRow> rows;

  template <class Keys>
  void Fill(size_t count, Keys keys) {
    CONTAINER_CLEAR(container, nullptr, nullptr);
    rows.assign(count, ContainerRow{});
    for (size_t i = 0; i < count; ++i) {
      ContainerRow& r = rows[i];
      const auto [first, second] = keys(i);
      r.oids[0] = first;
      r.oids[1] = second;
      r.index.oids = r.oids;
      r.index.len = second == 0 ? 1 : 2;
      r.row = i;
      CONTAINER_INSERT(container, &r);
    }
  }
};

}  // namespace

RemoteNodeType RemoteType(const Node& node) {
  const int family = node.nodeTlv == wire::kTlvHsrNode ? 3 : 0;
  const int role = node.role == Role::RedBox ? 1 : node.role == Role::Vdan ? 2 : 0;
  return static_cast<RemoteNodeType>(family + role);
}

uint32_t TicksSince(Micros since, Micros now) {
  if (now <= since) return 0;
  const Micros ticks = (now - since) / kTick;
  return ticks > Micros{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(ticks);
}

uint32_t SnmpView::NewNodeIndex(PairState& pair) {
  // Counts up from 1; only after 2^32 - 1 nodes, when it has wrapped, must
  // it step over the indices still held.
  for (;;) {
    const uint32_t index = pair.nextNode;
    pair.nextNode = index == UINT32_MAX ? 1 : index + 1;
    if (!pair.wrapped) {
      pair.wrapped = index == UINT32_MAX;
      return index;
    }
    const bool held = std::any_of(pair.known.begin(), pair.known.end(),
                                  [&](const auto& entry) { return entry.second.index == index; });
    if (!held) return index;
  }
}

void SnmpView::Refresh(const std::vector<WatchedPair>& pairs) {
  ++refresh_;
  nodes_.clear();
  pairs_.clear();
  for (const WatchedPair& watched : pairs) {
    if (watched.table == nullptr) continue;
    PairState& pair = state_[watched.name];
    if (pair.index == 0) pair.index = nextPair_++;
    pair.seen = refresh_;
    PairRow row{pair.index, watched.name, 0};
    const size_t firstNode = nodes_.size();
    for (const Node* node : watched.table->Rows()) {
      // A missing node (expected, never heard) has no type to show: no row.
      if (node->state == NodeState::Forgotten || node->state == NodeState::Missing) continue;
      Known& known = pair.known[MacKey(node->mac)];
      if (known.index == 0 || known.first != node->first) {
        known.index = 0;  // not held while a new one is chosen
        known.index = NewNodeIndex(pair);
        known.first = node->first;
      }
      known.seen = refresh_;
      NodeRow out{pair.index, known.index, node->mac, node->first, node->first, RemoteType(*node)};
      for (const LanStats& lan : node->lans) {
        const char letter = LanLetter(lan.key);
        if (letter == 'A') out.lastA = std::max(out.lastA, lan.last);
        if (letter == 'B') out.lastB = std::max(out.lastB, lan.last);
      }
      nodes_.push_back(out);
    }
    row.nodes = static_cast<int32_t>(std::min<size_t>(nodes_.size() - firstNode, INT32_MAX));
    pairs_.push_back(row);
    // Nodes gone from the table (or forgotten) give up their index.
    for (auto it = pair.known.begin(); it != pair.known.end();) {
      it = it->second.seen == refresh_ ? std::next(it) : pair.known.erase(it);
    }
  }
  // A pair no longer watched gives up its index and its nodes'.
  for (auto it = state_.begin(); it != state_.end();) {
    it = it->second.seen == refresh_ ? std::next(it) : state_.erase(it);
  }
  std::sort(pairs_.begin(), pairs_.end(), [](const PairRow& a, const PairRow& b) { return a.index < b.index; });
  std::sort(nodes_.begin(), nodes_.end(), [](const NodeRow& a, const NodeRow& b) {
    return a.pair != b.pair ? a.pair < b.pair : a.index < b.index;
  });
}

struct SnmpAgent::Registered {
  Table config;
  Table stats;
  Table nodes;
};

namespace {

// Net-SNMP's agent is set up at most once per process.
bool agentSetUp = false;
// Where the agent's messages go, and Net-SNMP's with them.
std::function<void(int, const std::string&)> logTo;

// From AgentX (RFC 2741): the ping's type, and the reason a session closes.
constexpr int kAgentxPing = 13;
constexpr int kAgentxCloseShutdown = 5;

// Net-SNMP's messages, each once while it repeats; those of the session's
// course are said by the agent itself, in its own words.
int LogMessage(int, int, void* message, void*) {
  static std::string last;
  const auto* log = static_cast<const snmp_log_message*>(message);
  if (log == nullptr || log->msg == nullptr || last == log->msg) return 0;
  last = log->msg;
  std::string_view text = last;
  if (text.rfind("NET-SNMP version", 0) == 0 || text.rfind("AgentX master disconnected us", 0) == 0) return 0;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const int priority = log->priority <= LOG_ERR ? LOG_ERR : log->priority == LOG_WARNING ? LOG_WARNING : LOG_INFO;
  if (logTo) logTo(priority, std::string(text));
  return 0;
}

SnmpAgent* AgentOf(netsnmp_mib_handler* handler) { return static_cast<SnmpAgent*>(handler->myvoid); }

void SetString(netsnmp_request_info* request, const std::string& text) {
  snmp_set_var_typed_value(request->requestvb, ASN_OCTET_STR, text.data(), text.size());
}

}  // namespace

// The handlers Net-SNMP calls: first the refresh (above the table helpers,
// so that they find the rows of now), then, per table, one that reads the
// row the container helper found.
struct SnmpHandlers {
  static int Refresh(netsnmp_mib_handler* handler, netsnmp_handler_registration* registration,
                     netsnmp_agent_request_info* info, netsnmp_request_info* requests) {
    AgentOf(handler)->RefreshIfStale();
    return netsnmp_call_next_handler(handler, registration, info, requests);
  }

  template <class Fill>
  static int Serve(netsnmp_agent_request_info* info, netsnmp_request_info* requests, Fill fill) {
    if (info->mode != MODE_GET) return SNMP_ERR_NOERROR;  // read-only: the helpers refuse the rest
    for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
      if (request->processed) continue;
      const auto* row = static_cast<const ContainerRow*>(netsnmp_container_table_row_extract(request));
      const netsnmp_table_request_info* table = netsnmp_extract_table_info(request);
      if (row == nullptr || table == nullptr || !fill(request, row->row, table->colnum)) {
        netsnmp_set_request_error(info, request, SNMP_NOSUCHINSTANCE);
      }
    }
    return SNMP_ERR_NOERROR;
  }

  // Both tables of the pairs: a row each, lreNodeName in the one,
  // lreCntNodes in the other (their columns tell them apart).
  static int Pairs(netsnmp_mib_handler* handler, netsnmp_handler_registration*, netsnmp_agent_request_info* info,
                   netsnmp_request_info* requests) {
    const SnmpView& view = AgentOf(handler)->view_;
    return Serve(info, requests, [&](netsnmp_request_info* request, size_t row, unsigned column) {
      if (row >= view.pairs().size()) return false;
      if (column == kColNodeName) {
        SetString(request, view.pairs()[row].name);
        return true;
      }
      if (column != kColCntNodes) return false;
      const long count = view.pairs()[row].nodes;
      snmp_set_var_typed_value(request->requestvb, ASN_INTEGER, &count, sizeof count);
      return true;
    });
  }

  static int Nodes(netsnmp_mib_handler* handler, netsnmp_handler_registration*, netsnmp_agent_request_info* info,
                   netsnmp_request_info* requests) {
    SnmpAgent& agent = *AgentOf(handler);
    const SnmpView& view = agent.view_;
    const Micros now = agent.settings_.now();
    return Serve(info, requests, [&](netsnmp_request_info* request, size_t at, unsigned column) {
      if (at >= view.nodes().size()) return false;
      const SnmpView::NodeRow& row = view.nodes()[at];
      switch (column) {
        case kColMac:
          snmp_set_var_typed_value(request->requestvb, ASN_OCTET_STR, row.mac.data(), row.mac.size());
          return true;
        case kColLastSeenA:
        case kColLastSeenB: {
          const u_long ticks = TicksSince(column == kColLastSeenA ? row.lastA : row.lastB, now);
          snmp_set_var_typed_value(request->requestvb, ASN_TIMETICKS, &ticks, sizeof ticks);
          return true;
        }
        case kColRemType: {
          const long type = static_cast<long>(row.type);
          snmp_set_var_typed_value(request->requestvb, ASN_INTEGER, &type, sizeof type);
          return true;
        }
        default:
          return false;
      }
    });
  }

  // The master's answer to a ping, or none within the session's timeout
  // and retries (or the session closed).
  static int Pong(int operation, netsnmp_session* session, int, netsnmp_pdu*, void* magic) {
    auto* agent = static_cast<SnmpAgent*>(magic);
    if (session != main_session || !agent->pingOutstanding_) return 1;  // of a session closed since
    agent->pingOutstanding_ = false;
    if (operation != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE) agent->masterSilent_ = true;
    return 1;
  }

  // Registers one table; false when Net-SNMP refuses.
  static bool Register(SnmpAgent* agent, Table& table, const char* name, const oid* at, size_t length,
                       Netsnmp_Node_Handler* serve, unsigned indexes, unsigned minColumn, unsigned maxColumn) {
    table.registration = netsnmp_create_handler_registration(name, serve, at, length, HANDLER_CAN_RONLY);
    table.container = netsnmp_container_find((std::string(name) + ":table_container").c_str());
    auto* info = SNMP_MALLOC_TYPEDEF(netsnmp_table_registration_info);
    if (table.registration == nullptr || table.container == nullptr || info == nullptr) return false;
    // Rows go in in index order and each key is unique: the container need
    // not look for a duplicate at every insert (that would sort it each time).
    int rc = 0;
    CONTAINER_SET_OPTIONS(table.container, CONTAINER_KEY_ALLOW_DUPLICATES, rc);
    if (rc < 0) return false;
    table.registration->handler->myvoid = agent;
    if (indexes == 1) {
      netsnmp_table_helper_add_indexes(info, ASN_UNSIGNED, 0);
    } else {
      netsnmp_table_helper_add_indexes(info, ASN_UNSIGNED, ASN_UNSIGNED, 0);
    }
    info->min_column = minColumn;
    info->max_column = maxColumn;
    if (netsnmp_container_table_register(table.registration, info, table.container,
                                         TABLE_CONTAINER_KEY_NETSNMP_INDEX) != MIB_REGISTERED_OK) {
      return false;
    }
    netsnmp_mib_handler* refresh = netsnmp_create_handler("beaconwatch_refresh", Refresh);
    if (refresh == nullptr) return false;
    refresh->myvoid = agent;
    return netsnmp_inject_handler(table.registration, refresh) == SNMPERR_SUCCESS;
  }
};

std::string AgentxSocketProblem(const std::string& socket) {
  std::string_view path = socket;
  if (path.rfind("unix:", 0) == 0) path.remove_prefix(5);
  const size_t colon = path.find(':');
  if (colon != std::string_view::npos && colon < path.find('/')) return "";  // "tcp:host:port": Net-SNMP's to judge
  if (path.empty() || path.front() != '/') return "not an absolute path";
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return "longer than a Unix socket's path can be (" + std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
           " bytes)";
  }
  return "";
}

SnmpAgent::SnmpAgent(const SnmpSettings& settings) : settings_(settings) {
  if (!settings_.now) settings_.now = RealNow;
  if (!settings_.log) {
    settings_.log = [](int, const std::string& text) { fprintf(stderr, "BeaconWatch: %s\n", text.c_str()); };
  }
  settings_.pingSeconds = std::max(1, settings_.pingSeconds);
}

std::unique_ptr<SnmpAgent> SnmpAgent::Open(const SnmpSettings& settings, std::string& error) {
  if (agentSetUp) {
    error = "Net-SNMP's agent was set up in this process before, and cannot be set up again";
    return nullptr;
  }
  if (!settings.socket.empty()) {
    const std::string problem = AgentxSocketProblem(settings.socket);
    if (!problem.empty()) {
      error = settings.socket + ": " + problem;
      return nullptr;
    }
  }
  std::unique_ptr<SnmpAgent> agent(new SnmpAgent(settings));
  // A subagent whose timers run from the caller's poll loop, not from
  // SIGALRM; no configuration or state file of Net-SNMP's is read or
  // written.
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_ALARM_DONT_USE_SIG, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  // Its directory for such files (certificate indexes for TLS, which a
  // subagent does not use) is none: nothing is created on the host.
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, "/dev/null");
  // A master that is absent is said by the agent, once, not by Net-SNMP at
  // every attempt.
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_NO_CONNECTION_WARNINGS, 1);
  // The agent serves numeric OIDs and reads no MIB module: none is looked
  // for (Net-SNMP would otherwise parse its default set at start-up).
  setenv("MIBDIRS", "", 1);
  setenv("MIBS", "", 1);
  logTo = agent->settings_.log;
  snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, LogMessage, nullptr);
  snmp_enable_calllog();
  agentSetUp = true;
  if (init_agent(kAppName) != 0) {
    error = "cannot set the SNMP agent up";
    return nullptr;
  }
  // The session is the agent's own business: Net-SNMP neither connects at
  // init_snmp nor pings nor reconnects by itself (init_agent sets its ping
  // interval to 15 s; 0 turns its alarms off), so the agent can close it and
  // open another whenever the socket changes, and none while there is none.
  snmp_unregister_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_POST_READ_CONFIG, subagent_startup, nullptr, 1);
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, 0);
  agent->registered_ = std::make_unique<Registered>();
  Registered& r = *agent->registered_;
  if (!SnmpHandlers::Register(agent.get(), r.config, "lreInterfaceConfigTable", kConfigTable,
                              OID_LENGTH(kConfigTable), SnmpHandlers::Pairs, 1, kColNodeName, kColNodeName) ||
      !SnmpHandlers::Register(agent.get(), r.stats, "lreInterfaceStatsTable", kStatsTable, OID_LENGTH(kStatsTable),
                              SnmpHandlers::Pairs, 1, kColCntNodes, kColCntNodes) ||
      !SnmpHandlers::Register(agent.get(), r.nodes, "lreNodesTable", kNodesTable, OID_LENGTH(kNodesTable),
                              SnmpHandlers::Nodes, 2, kColMac, kColRemType)) {
    error = "cannot register the SNMP tables";
    snmp_shutdown(kAppName);
    return nullptr;
  }
  init_snmp(kAppName);
  // Opening the session, registering the tables and closing it wait for
  // the master's answer in the caller's loop, the capture waiting too: a
  // master that is there answers at once, one that hangs (stopped, not
  // gone) holds each call up for at most 1 s and one try more, not 1 s and
  // five tries more (Net-SNMP's default, set again by init_snmp), which with
  // the three tables' registrations held the loop up for 18 s. A ping
  // unanswered within that is a master that hangs.
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_TIMEOUT, 1);
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_RETRIES, 1);
  const std::string socket = agent->settings_.socket;
  agent->settings_.socket.clear();
  agent->SetSocket(socket);
  return agent;
}

SnmpAgent::~SnmpAgent() {
  if (!registered_) return;
  Disconnect(true);
  for (Table* table : {&registered_->config, &registered_->stats, &registered_->nodes}) {
    CONTAINER_CLEAR(table->container, nullptr, nullptr);
  }
  snmp_shutdown(kAppName);
  logTo = nullptr;
}

void SnmpAgent::Log(int priority, const std::string& text) const { settings_.log(priority, "SNMP: " + text); }

void SnmpAgent::SetSocket(const std::string& socket) {
  if (socket == settings_.socket) return;
  Disconnect(true);
  settings_.socket = socket;
  waitingSaid_ = false;
  nextAttempt_ = 0;
  Tend(MonotonicNow());
}

bool SnmpAgent::Connect() {
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, settings_.socket.c_str());
  if (subagent_open_master_session() != 0) return false;
  register_mib_reattach();  // the tables, to the master
  return true;
}

void SnmpAgent::Disconnect(bool tellMaster) {
  netsnmp_session* session = main_session;
  if (session != nullptr) {
    // As Net-SNMP's own ping does when the master stops answering.
    snmp_call_callbacks(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_STOP, session);
    agentx_unregister_callbacks(session);
    if (tellMaster) agentx_close_session(session, kAgentxCloseShutdown);
    remove_trap_session(session);
    register_mib_detach();
    main_session = nullptr;
    snmp_close(session);  // an unanswered ping ends here too
    if (tellMaster) Log(LOG_INFO, "left the master agent at " + settings_.socket);
  }
  connected_ = false;
  pingOutstanding_ = false;
  masterSilent_ = false;
}

void SnmpAgent::Tend(Micros now) {
  const Micros every = static_cast<Micros>(settings_.pingSeconds) * kSecond;
  if (masterSilent_ && main_session != nullptr) {
    Log(LOG_WARNING, "the master agent at " + settings_.socket + " does not answer; connecting again");
    Disconnect(false);
    nextAttempt_ = now;
  }
  if (connected_ && main_session == nullptr) {
    // Net-SNMP closed the session: the master went away (snmpd stopped).
    Log(LOG_WARNING, "lost the master agent at " + settings_.socket + "; trying again every " +
                         std::to_string(settings_.pingSeconds) + " s");
    connected_ = false;
    pingOutstanding_ = false;
    waitingSaid_ = true;
    nextAttempt_ = now;
  }
  if (settings_.socket.empty()) return;
  if (main_session == nullptr) {
    if (now < nextAttempt_) return;
    nextAttempt_ = now + every;
    if (!Connect()) {
      if (!waitingSaid_) Log(LOG_INFO, "waiting for the master agent at " + settings_.socket);
      waitingSaid_ = true;
      return;
    }
    Log(LOG_INFO, "connected to the master agent at " + settings_.socket);
    connected_ = true;
    waitingSaid_ = false;
    nextPing_ = now + every;
  } else if (!pingOutstanding_ && now >= nextPing_) {
    nextPing_ = now + every;
    Ping();
  }
}

void SnmpAgent::Ping() {
  netsnmp_pdu* pdu = snmp_pdu_create(kAgentxPing);
  if (pdu == nullptr) return;
  pdu->time = 0;
  pdu->sessid = main_session->sessid;
  if (snmp_async_send(main_session, pdu, SnmpHandlers::Pong, this) == 0) {
    snmp_free_pdu(pdu);
    masterSilent_ = true;
    return;
  }
  pingOutstanding_ = true;
}

void SnmpAgent::Update(std::vector<WatchedPair> pairs) {
  pairs_ = std::move(pairs);
  stale_ = true;
}

void SnmpAgent::RefreshIfStale() {
  const Micros now = MonotonicNow();
  if (!stale_ && now - refreshedAt_ < settings_.refreshEvery) return;
  view_.Refresh(pairs_);
  refreshedAt_ = now;
  stale_ = false;
  const auto& pairs = view_.pairs();
  const auto& nodes = view_.nodes();
  const auto pairKey = [&](size_t i) { return std::pair<oid, oid>{pairs[i].index, 0}; };
  registered_->config.Fill(pairs.size(), pairKey);
  registered_->stats.Fill(pairs.size(), pairKey);
  registered_->nodes.Fill(nodes.size(), [&](size_t i) { return std::pair<oid, oid>{nodes[i].pair, nodes[i].index}; });
}

namespace {

// Net-SNMP's descriptors and its next timeout.
struct SelectInfo {
  std::vector<int> fds;
  int timeoutMs = -1;
};

SelectInfo Select() {
  SelectInfo out;
  netsnmp_large_fd_set set;
  netsnmp_large_fd_set_init(&set, FD_SETSIZE);
  int count = 0;
  int block = 1;
  timeval timeout{};
  snmp_select_info2(&count, &set, &timeout, &block);
  for (int fd = 0; fd < count; ++fd) {
    if (NETSNMP_LARGE_FD_ISSET(fd, &set)) out.fds.push_back(fd);
  }
  netsnmp_large_fd_set_cleanup(&set);
  if (block == 0) {
    const long ms = timeout.tv_sec * 1000L + (timeout.tv_usec + 999) / 1000;
    out.timeoutMs = static_cast<int>(std::clamp<long>(ms, 0, INT_MAX));
  }
  return out;
}

}  // namespace

std::vector<pollfd> SnmpAgent::Descriptors() const {
  std::vector<pollfd> fds;
  for (int fd : Select().fds) fds.push_back({fd, POLLIN, 0});
  return fds;
}

int SnmpAgent::TimeoutMs() const {
  int timeoutMs = Select().timeoutMs;
  if (settings_.socket.empty()) return timeoutMs;
  // The agent's own timer: the next attempt to connect, or the next ping.
  const Micros due = main_session == nullptr ? nextAttempt_ : pingOutstanding_ ? -1 : nextPing_;
  if (due < 0) return timeoutMs;
  const Micros now = MonotonicNow();
  const int ms = due <= now ? 0 : static_cast<int>(std::min<Micros>((due - now + 999) / 1000, INT_MAX));
  return timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
}

bool SnmpAgent::Connected() const { return main_session != nullptr; }

void SnmpAgent::Process(const std::vector<pollfd>& ready) {
  const Micros start = MonotonicNow();
  netsnmp_large_fd_set set;
  netsnmp_large_fd_set_init(&set, FD_SETSIZE);
  bool any = false;
  for (const pollfd& fd : ready) {
    if (fd.fd >= 0 && fd.fd < FD_SETSIZE && (fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      NETSNMP_LARGE_FD_SET(fd.fd, &set);
      any = true;
    }
  }
  if (any) snmp_read2(&set);
  netsnmp_large_fd_set_cleanup(&set);
  snmp_timeout();
  run_alarms();
  netsnmp_check_outstanding_agent_requests();
  Tend(MonotonicNow());
  longest_ = std::max(longest_, MonotonicNow() - start);
}

}  // namespace beaconwatch
