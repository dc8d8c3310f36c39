// SPDX-License-Identifier: Apache-2.0
// The node table over SNMP: an AgentX subagent (Net-SNMP's agent library)
// that serves, for every watched LAN pair, the objects of IEC-62439-3-MIB it
// can fill honestly: the node table (lreNodesTable), the number of nodes in
// it (lreCntNodes) and the pair's name (lreNodeName). Counters of an LRE's
// own traffic are no business of a watcher and stay absent.
//
// A view: it reads the node tables it is handed and never changes them; the
// tables know nothing of it. Requests are answered from rows built from the
// tables at most once a refresh period (a sorted container: a walk of the
// whole table is linear), so one request takes bounded time and the caller's
// poll loop, which also drains the capture, is never held up by a client:
// the master agent is one local socket, and a slow or stuck SNMP client
// keeps only the master agent waiting.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "beaconwatch/judge/node_table.h"

namespace beaconwatch {

struct SnmpHandlers;

// One watched LAN pair: its name, and its node table, which outlives the
// agent or the next Update.
struct WatchedPair {
  std::string name;
  const NodeTable* table = nullptr;
};

// lreRemNodeType's values.
enum class RemoteNodeType : int32_t { Danp = 0, RedBoxP = 1, VdanP = 2, Danh = 3, RedBoxH = 4, VdanH = 5 };

// The node type a manager sees: HSR for TLV 23, else PRP (20, 21 and the
// obsolete 22, all of the PRP family); a DAN, a RedBox or a node a RedBox
// announces. A DANP in duplicate-accept mode (21) is a DANP: the type has
// no value of its own for it.
RemoteNodeType RemoteType(const Node& node);

// The rows served, built from the tables: pure, without Net-SNMP, so that
// what is served can be checked on its own.
class SnmpView {
 public:
  struct NodeRow {
    uint32_t pair = 0;   // lreInterfaceStatsIndex
    uint32_t index = 0;  // lreNodesIndex
    Mac mac{};
    // From these two the time since the last frame on LAN A and on B; a LAN
    // the node was not heard on counts from when the node entered the table
    // (its timer starts at 0 there).
    Micros lastA = 0;
    Micros lastB = 0;
    RemoteNodeType type = RemoteNodeType::Danp;
  };
  struct PairRow {
    uint32_t index = 0;  // lreInterfaceConfigIndex and lreInterfaceStatsIndex
    std::string name;
    int32_t nodes = 0;   // lreCntNodes: the rows of this pair in lreNodesTable
  };

  // Rebuilds the rows from the tables, ordered by index. A pair keeps its
  // index for as long as its name is handed in; a node keeps its index for
  // as long as it stays in its table, unforgotten; an index is not used
  // again while a row holds it. Forgotten nodes are not served: the table
  // of the standard forgets them.
  void Refresh(const std::vector<WatchedPair>& pairs);

  const std::vector<NodeRow>& nodes() const { return nodes_; }
  const std::vector<PairRow>& pairs() const { return pairs_; }

 private:
  struct Known {
    uint32_t index = 0;
    Micros first = 0;  // when the node entered its table: a new entry gets a new index
    uint64_t seen = 0;  // the refresh that last found it
  };
  struct PairState {
    uint32_t index = 0;
    uint32_t nextNode = 1;
    bool wrapped = false;
    std::unordered_map<uint64_t, Known> known;  // by MAC
    uint64_t seen = 0;
  };
  uint32_t NewNodeIndex(PairState& pair);

  std::unordered_map<std::string, PairState> state_;  // by pair name
  uint32_t nextPair_ = 1;
  uint64_t refresh_ = 0;
  std::vector<NodeRow> nodes_;
  std::vector<PairRow> pairs_;
};

// TimeTicks (hundredths of a second) from `since` to `now`; 0 when the
// clock went back, at most 2^32 - 1.
uint32_t TicksSince(Micros since, Micros now);

struct SnmpSettings {
  // The master agent's AgentX socket: a path, or Net-SNMP's "tcp:host:port";
  // empty: none (the tables registered, no session, no attempt to connect).
  std::string socket = "/var/agentx/master";
  // How often the master is asked whether it is there, and how often,
  // while it is absent (not yet started, or snmpd restarted), the subagent
  // tries to connect again.
  int pingSeconds = 5;
  // The rows are rebuilt from the tables when older than this.
  Micros refreshEvery = kSecond;
  // The clock the tables' times are on.
  std::function<Micros()> now;
  // Where the subagent's messages go (connected, waiting, lost; Net-SNMP's
  // own), with their syslog priority (3 error, 4 warning, 6 information);
  // standard error, "BeaconWatch: SNMP: " first, when not set.
  std::function<void(int priority, const std::string& text)> log;
};

// Why Net-SNMP could not use `socket` as the master agent's address ("" when
// it could): a path (or "unix:" path) too long for a Unix socket, or one
// that is not absolute; another transport ("tcp:host:port") is not judged.
std::string AgentxSocketProblem(const std::string& socket);

class SnmpAgent {
 public:
  // Sets Net-SNMP's agent library up as a subagent, registers the tables
  // and connects to the master at settings.socket now or, while it is
  // absent, every pingSeconds. Net-SNMP's agent is set up once per process
  // and cannot be set up again: a second Open, even after the first agent
  // is gone, fails. Nothing is read from or written to Net-SNMP's
  // configuration and state files.
  static std::unique_ptr<SnmpAgent> Open(const SnmpSettings& settings, std::string& error);
  ~SnmpAgent();
  SnmpAgent(const SnmpAgent&) = delete;
  SnmpAgent& operator=(const SnmpAgent&) = delete;

  // The master agent's socket from now on ("" none). Another socket closes
  // the session to the old master (which forgets the tables) and connects
  // to the new one now or, while it is absent, every pingSeconds; the
  // tables stay registered in this process throughout.
  void SetSocket(const std::string& socket);
  const std::string& socket() const { return settings_.socket; }

  // The pairs served from now on; cheap: the rows are rebuilt when the next
  // request comes.
  void Update(std::vector<WatchedPair> pairs);

  // What the poll loop waits for: these descriptors readable, or this many
  // milliseconds (-1: no limit) until the agent's next timer.
  std::vector<pollfd> Descriptors() const;
  int TimeoutMs() const;
  // After the poll: `ready` holds the descriptors of Descriptors() with
  // their revents. Answers what came, runs what is due (pings, connecting).
  void Process(const std::vector<pollfd>& ready);

  // Whether the master agent has the subagent's registrations now.
  bool Connected() const;
  // The longest a single Process took, in microseconds (for the benchmark).
  Micros LongestProcess() const { return longest_; }

 private:
  friend struct SnmpHandlers;
  explicit SnmpAgent(const SnmpSettings& settings);
  void RefreshIfStale();
  void Log(int priority, const std::string& text) const;
  // The session: opened to settings_.socket, the tables registered with
  // the master; closed, telling the master when it still listens.
  bool Connect();
  void Disconnect(bool tellMaster);
  // Connects when due, pings the master when due, notices a master gone.
  void Tend(Micros now);
  void Ping();
  struct Registered;

  SnmpSettings settings_;
  std::vector<WatchedPair> pairs_;
  SnmpView view_;
  Micros refreshedAt_ = 0;
  bool stale_ = true;
  std::unique_ptr<Registered> registered_;
  Micros longest_ = 0;
  // The session's course, on the monotonic clock.
  bool connected_ = false;  // as last seen: a master that went away is noticed by the change
  bool waitingSaid_ = false;
  Micros nextAttempt_ = 0;
  Micros nextPing_ = 0;
  bool pingOutstanding_ = false;
  bool masterSilent_ = false;  // a ping went unanswered
};

}  // namespace beaconwatch
