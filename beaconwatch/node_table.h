// The node table: every node that announces itself with supervision frames,
// on which LANs it is heard, how regularly, and whether its numbering is
// continuous. Pure: decoded frames and times go in, events and rows come
// out; the caller owns the clock (a live clock or a capture file's times).
#pragma once

#include <cstdint>
#include <climits>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "beaconwatch/frame_decoder.h"

namespace beaconwatch {

using Micros = int64_t;  // microseconds on the caller's clock
inline constexpr Micros kSecond = 1'000'000;

struct TableSettings {
  Micros forgetAfter = 60 * kSecond;  // no frame for this long: forgotten
  Micros lagAfter = 3 * kSecond;      // one LAN this far behind another: LAN lag
  // The interval assumed for a node heard only once; late after twice that.
  Micros assumedInterval = 2 * kSecond;
  size_t maxNodes = 10000;  // beyond this, the oldest forgotten nodes go first
};

enum class NodeState : uint8_t { Alive, Late, Forgotten };

enum class Role : uint8_t {
  Dan,     // a doubly attached node announcing itself
  RedBox,  // the RedBox MAC TLV carries the node's own MAC
  Vdan,    // a node announced by a RedBox on its behalf
};

enum class EventKind : uint8_t { Heard, Late, Back, Forgotten, Gap, Repeat, Restart, LanLag, Malformed };

// Where a frame was heard: the LAN letter from its PRP trailer or HSR tag,
// else the interface alone stands for its LAN.
struct LanKey {
  char letter = 0;  // 'A', 'B' or 0
  uint8_t interface = 0;  // index into the table's interface names
  bool operator==(const LanKey&) const = default;
};

struct LanStats {
  LanKey key;
  uint64_t frames = 0;
  Micros last = 0;
  bool hasSequence = false;
  uint16_t sequence = 0;  // the last SupSequenceNumber heard
  uint64_t missing = 0;   // numbers skipped
  uint64_t repeats = 0;
  uint64_t restarts = 0;
  Micros intervalSum = 0;
  uint64_t intervals = 0;
  Micros intervalMax = 0;
  bool lagging = false;
};

struct Node {
  Mac mac{};
  bool hasMacB = false;
  Mac macB{};
  uint8_t nodeTlv = 0;
  Role role = Role::Dan;
  bool hasRedBox = false;
  Mac redBox{};
  uint16_t version = 0;
  Mac destination{};  // the last one its frames went to: 01-15-4E-00-01-xx
  Micros first = 0;
  Micros last = 0;
  NodeState state = NodeState::Alive;
  uint64_t interfaces = 0;  // bit i: heard on interface i
  std::vector<LanStats> lans;
  Micros intervalSum = 0;  // over every LAN, kept here for the often-asked mean
  uint64_t intervals = 0;

  uint64_t frames() const;
  uint64_t missing() const;
  uint64_t repeats() const;
  uint64_t restarts() const;
  // Mean and largest interval between frames on one LAN; 0 before two frames.
  Micros meanInterval() const;
  Micros largestInterval() const;
};

struct Event {
  EventKind kind = EventKind::Heard;
  Micros time = 0;
  Mac node{};  // the node, or for a malformed frame its source address
  LanKey lan;
  bool again = false;     // Heard: a node heard again after it was forgotten
  uint16_t from = 0;      // Gap, Repeat, Restart: the number before
  uint16_t to = 0;        // and the number now
  uint64_t missing = 0;   // Gap: how many numbers were skipped
  Micros behind = 0;      // LanLag: how far the LAN is behind; Late, Forgotten: the silence
  DecodeResult malformed;  // Malformed: what the decoder said
};

struct MalformedSource {
  Mac source{};
  uint64_t frames = 0;
  Micros last = 0;
  DecodeResult lastResult;
};

class NodeTable {
 public:
  explicit NodeTable(TableSettings settings = {});

  // The name under which frames from one input are heard; its index.
  uint8_t AddInterface(std::string_view name);
  const std::string& InterfaceName(uint8_t index) const { return interfaces_[index]; }
  const std::vector<std::string>& Interfaces() const { return interfaces_; }

  // A sound supervision frame heard at `now` on `interface`.
  void Heard(const DecodedFrame& frame, uint8_t interface, Micros now, std::vector<Event>& events);
  // A frame that claims to be one but is not sound.
  void Malformed(const DecodeResult& result, uint8_t interface, Micros now, std::vector<Event>& events);
  // The passing of time: nodes turn late, then forgotten; each event bears
  // the moment it happened, which may lie before `now`, and they come in
  // that order.
  void Tick(Micros now, std::vector<Event>& events);

  // Every node, ordered by MAC.
  std::vector<const Node*> Rows() const;
  std::vector<const MalformedSource*> MalformedSources() const;
  const MalformedSource* MalformedFrom(const Mac& source) const;
  // The node of this MAC, or nullptr when it is not in the table.
  const Node* Find(const Mac& mac) const;
  size_t size() const { return nodes_.size(); }
  uint64_t evicted() const { return evicted_; }
  // The age beyond which a node counts as late.
  Micros LateAfter(const Node& node) const;
  std::string LanName(const LanKey& key) const;

 private:
  struct Entry {
    Node node;
    std::list<Entry*>::iterator order;  // place in active_ or forgotten_
  };
  Entry& Admit(uint64_t key, const Mac& mac, Micros now, bool& again);
  void Forget(Entry& entry);
  // Keeps active_ ordered by the time each node was last heard.
  void PlaceByTime(Entry& entry);
  void TickStates(Micros now, std::vector<Event>& events);
  void MakeRoom();
  // `plausible`: how many numbers may be missing across the wrap.
  void Sequence(Node& node, LanStats& lan, uint16_t number, uint64_t plausible, Micros now,
                std::vector<Event>& events);

  TableSettings settings_;
  std::vector<std::string> interfaces_;
  std::unordered_map<uint64_t, Entry> nodes_;
  // Entries of nodes_ stay where they are until erased.
  std::list<Entry*> active_;     // heard longest ago first, by the time heard
  std::list<Entry*> forgotten_;  // forgotten first, first
  struct MalformedEntry {
    MalformedSource source;
    std::list<uint64_t>::iterator order;  // place in malformedOrder_
  };
  std::unordered_map<uint64_t, MalformedEntry> malformed_;
  // Keys of malformed_, least recently heard first: the one to go when full.
  std::list<uint64_t> malformedOrder_;
  uint64_t evicted_ = 0;
  // No alive node can turn late before this: until then a tick need not
  // look at every node.
  Micros lateCheckAt_ = INT64_MAX;
};

// Decodes a captured frame and hands it to the table: a sound supervision
// frame as heard, one that claims to be one but is not as malformed; any
// other frame is left alone. What the decoder said.
DecodeResult Feed(NodeTable& table, const uint8_t* bytes, size_t length, size_t wireLength, uint8_t interface,
                  Micros now, std::vector<Event>& events);

uint64_t MacKey(const Mac& mac);
std::string MacText(const Mac& mac);
// "DANP", "DANP-DA", "DANH", "RedBox-PRP", "VDAN-HSR", ...
std::string NodeType(const Node& node);
std::string_view ProtocolName(uint8_t nodeTlv);
std::string_view StateName(NodeState state);
std::string_view EventName(EventKind kind);

}  // namespace beaconwatch
