// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/judge/node_table.h"

#include <algorithm>
#include <charconv>
#include <bit>
#include <cstdio>
#include <cstring>

#include "wire/supervision.h"

namespace beaconwatch {
namespace {

// A step of the numbering, forward or back across 65535, counts as a gap
// only when the sender could have sent the numbers skipped in the time since
// its last frame, at its usual interval: 12 then 30000 two seconds later is
// a renumbering, 65000 then 1 a restart, after an hour of silence a gap.
constexpr Micros kShortestInterval = 1000;  // a mean of 0 counts as this
uint32_t WindowMask(const Node& node) { return (uint32_t{1} << node.window) - 1; }
// A conflict ends after so many frames in a row from one sender.
constexpr uint16_t kConflictEnds = 16;
// The silence of a LAN, in tenths of the node's interval, beyond which it lags.
constexpr Micros kLagTenths = 25;
// After a jump of the numbering, the run it left is watched for so many
// frames: coming back, it is a second sender under the node's MAC.
constexpr uint16_t kConflictWatch = 32;
// A RedBox's counter is told shared, or its nodes' own, after so many of
// its frames that show which, and at most a quarter of them the other way.
constexpr uint16_t kCounterTold = 8;
// The nodes of one RedBox whose numbers are followed while its counter is told.
constexpr size_t kCounterNodes = 64;

template <typename Field>
uint64_t SumOver(const std::vector<LanStats>& lans, Field field) {
  uint64_t sum = 0;
  for (const auto& lan : lans) sum += lan.*field;
  return sum;
}

Event MakeEvent(EventKind kind, Micros time) {
  Event event;
  event.kind = kind;
  event.time = time;
  return event;
}

// The letter a PRP frame's trailer claims, else 0.
char Claimed(const DecodedFrame& frame) {
  if (!frame.hasTrailer) return 0;
  return frame.trailerLan == wire::kLanA ? 'A' : 'B';
}

// `lan`: the LAN the interface belongs to, when known.
LanKey KeyOf(const DecodedFrame& frame, uint8_t interface, char lan) {
  char letter = 0;
  if (frame.hsrTagged) {
    letter = (frame.hsrPath & 1) == 0 ? 'A' : 'B';
  } else if (lan != 0) {
    letter = lan;
  } else {
    letter = Claimed(frame);
  }
  // A LAN known by its letter is the same LAN on whichever interface.
  return letter != 0 ? LanKey{letter, 0xFF} : LanKey{0, interface};
}

}  // namespace

Mac MacOf(uint64_t key) {
  Mac mac{};
  for (int i = 5; i >= 0; --i, key >>= 8) mac[i] = static_cast<uint8_t>(key);
  return mac;
}

uint64_t MacKey(const Mac& mac) {
  uint64_t key = 0;
  for (uint8_t b : mac) key = (key << 8) | b;
  return key;
}

std::string MacText(const Mac& mac) {
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

std::optional<Mac> ParseMac(std::string_view text) {
  Mac mac{};
  if (text.size() != 17) return std::nullopt;
  for (size_t i = 0; i < 6; ++i) {
    const size_t at = i * 3;
    if (i > 0 && text[at - 1] != ':' && text[at - 1] != '-') return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 2, value, 16);
    if (ec != std::errc() || end != text.data() + at + 2) return std::nullopt;
    mac[i] = static_cast<uint8_t>(value);
  }
  return mac;
}

std::string_view ProtocolName(uint8_t nodeTlv) {
  switch (nodeTlv) {
    case wire::kTlvPrpDuplicateDiscard:
      return "PRP";
    case wire::kTlvPrpDuplicateAccept:
      return "PRP-DA";
    case wire::kTlvHsrNode:
      return "HSR";
    default:
      return "TLV22";
  }
}

std::string NodeType(const Node& node) {
  if (node.state == NodeState::Missing) return "-";  // never heard: no type known
  switch (node.role) {
    case Role::RedBox:
      return "RedBox-" + std::string(ProtocolName(node.nodeTlv));
    case Role::Vdan:
      return "VDAN-" + std::string(ProtocolName(node.nodeTlv));
    case Role::Dan:
      break;
  }
  switch (node.nodeTlv) {
    case wire::kTlvPrpDuplicateDiscard:
      return "DANP";
    case wire::kTlvPrpDuplicateAccept:
      return "DANP-DA";
    case wire::kTlvHsrNode:
      return "DANH";
    default:
      return "TLV22";
  }
}

std::string_view StateName(NodeState state) {
  switch (state) {
    case NodeState::Alive:
      return "alive";
    case NodeState::Late:
      return "late";
    case NodeState::Forgotten:
      return "forgotten";
    case NodeState::Missing:
      return "missing";
  }
  return "?";
}

std::string_view EventName(EventKind kind) {
  switch (kind) {
    case EventKind::Heard:
      return "heard";
    case EventKind::Late:
      return "late";
    case EventKind::Back:
      return "back";
    case EventKind::Forgotten:
      return "forgotten";
    case EventKind::Gap:
      return "gap";
    case EventKind::Repeat:
      return "repeat";
    case EventKind::Restart:
      return "restart";
    case EventKind::LanLag:
      return "lan-lag";
    case EventKind::Malformed:
      return "malformed";
    case EventKind::Lost:
      return "lost";
    case EventKind::Renumbering:
      return "renumbering";
    case EventKind::Conflict:
      return "conflict";
    case EventKind::LanBack:
      return "lan-back";
    case EventKind::Flagged:
      return "flagged";
    case EventKind::Cut:
      return "cut";
    case EventKind::WrongLan:
      return "wrong-lan";
    case EventKind::LanDown:
      return "lan-down";
    case EventKind::LanUp:
      return "lan-up";
    case EventKind::TableFull:
      return "table-full";
    case EventKind::NotCaptured:
      return "not-captured";
  }
  return "?";
}

uint64_t Node::frames() const { return SumOver(lans, &LanStats::frames); }
uint64_t Node::repeats() const { return SumOver(lans, &LanStats::repeats); }
uint64_t Node::restarts() const { return SumOver(lans, &LanStats::restarts); }
uint64_t Node::wrongLan() const { return SumOver(lans, &LanStats::wrongLan); }
uint64_t Node::duplicates() const { return SumOver(lans, &LanStats::duplicates); }
uint64_t Node::notCaptured() const { return SumOver(lans, &LanStats::notCaptured); }

Micros Node::meanInterval() const { return intervals == 0 ? 0 : intervalSum / static_cast<Micros>(intervals); }

Micros Node::largestInterval() const {
  Micros largest = 0;
  for (const auto& lan : lans) largest = std::max(largest, lan.intervalMax);
  return largest;
}

NodeTable::NodeTable(TableSettings settings) : settings_(settings) {
  if (settings_.maxNodes == 0) settings_.maxNodes = 1;
}

uint8_t NodeTable::AddInterface(std::string_view name, char lan) {
  interfaces_.emplace_back(name);
  lans_.push_back(lan == 'A' || lan == 'B' ? lan : 0);
  return static_cast<uint8_t>(interfaces_.size() - 1);
}

std::string NodeTable::LanName(const LanKey& key) const {
  if (key.letter != 0) return std::string(1, key.letter);
  return key.interface < interfaces_.size() ? interfaces_[key.interface] : "?";
}

Micros NodeTable::LateAfter(const Node& node) const { return LateAfter(node.meanInterval()); }
Micros NodeTable::LagAfter(const Node& node) const { return LagAfter(node.meanInterval()); }

Micros NodeTable::LateAfter(Micros mean) const {
  // Judged against the node's own interval: until it has shown one, only
  // the forget time applies.
  return mean > 0 ? 2 * mean : settings_.forgetAfter;
}

Micros NodeTable::LagAfter(Micros mean) const {
  if (mean <= 0) return 0;
  return std::max(settings_.lagAfter, mean * kLagTenths / 10);
}

uint64_t NodeTable::TakeJudged(uint8_t interface, Micros to, uint64_t dropped, std::vector<Event>& events) {
  // First the numbers already judged missing there since the last report
  // (a pcapng statistics block comes after the frames of its span); which
  // nodes' they were, when more are missing than were dropped, cannot be
  // told: taken as the table comes.
  for (auto& [key, entry] : nodes_) {
    Node& node = entry.node;
    for (auto& lan : node.lans) {
      if (lan.lastInterface != interface) continue;
      const uint64_t one = std::min<uint64_t>(lan.unreportedOne, dropped);
      const uint64_t lost = std::min<uint64_t>(lan.unreportedLost, dropped - one);
      const uint64_t unknown = std::min<uint64_t>(lan.unreportedUnknown, dropped - one - lost);
      lan.unreportedOne = lan.unreportedLost = lan.unreportedUnknown = 0;
      const uint64_t moved = one + lost + unknown;
      if (moved == 0) continue;
      dropped -= moved;
      // As if only the other LAN were known: a number it carried is no
      // miss of one; one it missed too is missing there alone (unless its
      // own capture's drops took it already).
      node.missedOne -= std::min(one, node.missedOne);
      const uint64_t stillLost = std::min(lost, node.lostBoth);
      node.lostBoth -= stillLost;
      node.missedUnknown += stillLost;
      const uint64_t noneKnown = lost - stillLost + unknown;  // missing on the only LAN that told: now on none
      node.missedUnknown -= std::min(noneKnown, node.missedUnknown);
      lan.missed -= std::min(moved, lan.missed);
      lan.notCaptured += moved;
      Event event = MakeEvent(EventKind::NotCaptured, to);
      event.node = node.mac;
      event.lan = lan.key;
      event.missing = moved;
      events.push_back(event);
    }
  }
  return dropped;
}

void NodeTable::CaptureDropped(uint8_t interface, Micros from, Micros to, uint64_t dropped, bool looksBack) {
  std::vector<Event> events;
  CaptureDropped(interface, from, to, dropped, looksBack, events);
}

void NodeTable::CaptureDropped(uint8_t interface, Micros from, Micros to, uint64_t dropped, bool looksBack,
                               std::vector<Event>& events) {
  if (from > to) std::swap(from, to);
  if (drops_.size() <= interface) drops_.resize(interface + size_t{1});
  DropBudget& budget = drops_[interface];
  if (looksBack) dropped = TakeJudged(interface, to, dropped, events);
  budget.reported = std::max(budget.reported, to);
  if (dropped == 0) return;
  // The rest for numbers of its span judged from now on.
  if (budget.left == 0) {
    budget.from = from;
    budget.to = to;
    budget.left = dropped;
    return;
  }
  // A report while the last is not used up: one budget over both spans.
  budget.from = std::min(budget.from, from);
  budget.to = std::max(budget.to, to);
  budget.left += dropped;
}

void NodeTable::InterfaceEnded(uint8_t interface) {
  if (interface < 64) ended_ |= uint64_t{1} << interface;
  // The LANs it carried last: numbers judged from now on are not missing
  // there (a frame on another of its interfaces takes this back).
  for (auto& [key, entry] : nodes_) {
    for (auto& lan : entry.node.lans) {
      if (lan.lastInterface == interface) lan.ended = true;
    }
  }
}

void NodeTable::MakeRoom() {
  // Only forgotten nodes nobody expects go: a newcomer finds no room
  // otherwise (Refuse).
  while (nodes_.size() >= settings_.maxNodes && !forgotten_.empty()) {
    Erase(*forgotten_.front());
    ++evicted_;
  }
}

bool NodeTable::Refuse(const Mac& mac, Micros now, std::vector<Event>& events) {
  if (nodes_.size() < settings_.maxNodes || !forgotten_.empty()) return false;
  ++refused_;
  if (full_) return true;
  full_ = true;
  Event full = MakeEvent(EventKind::TableFull, now);
  full.node = mac;
  full.missing = refused_;
  events.push_back(full);
  return true;
}

namespace {

// Since when a node's silence counts: its last frame, or for one remembered
// alive or late, the table's start where that came later.
Micros SilentSince(const Node& node) { return std::max(node.last, node.judgedFrom); }

}  // namespace

std::list<NodeTable::Entry*>& NodeTable::ListOf(const Node& node) {
  if (node.state == NodeState::Alive || node.state == NodeState::Late) return active_;
  return node.expectedNode ? held_ : forgotten_;
}

void NodeTable::Erase(Entry& entry) {
  ListOf(entry.node).erase(entry.order);
  nodes_.erase(MacKey(entry.node.mac));
  ++changes_;
}

void NodeTable::PlaceForgotten(Entry& entry) {
  std::list<Entry*>& into = ListOf(entry.node);
  auto before = into.end();
  while (before != into.begin() && (*std::prev(before))->node.last > entry.node.last) --before;
  entry.order = into.insert(before, &entry);
}

void NodeTable::Forget(Entry& entry) {
  entry.node.state = NodeState::Forgotten;
  full_ = false;  // room for a newcomer, in its place
  ++changes_;
  std::list<Entry*>& into = ListOf(entry.node);
  into.splice(into.end(), active_, entry.order);
}

NodeTable::Entry* NodeTable::Admit(uint64_t key, const Mac& mac, Micros now, bool& again, std::vector<Event>& events) {
  auto found = nodes_.find(key);
  again = false;
  if (found == nodes_.end()) {
    if (Refuse(mac, now, events)) return nullptr;
    MakeRoom();
    found = nodes_.emplace(key, Entry{}).first;
    found->second.order = active_.insert(active_.end(), &found->second);
    ++changes_;
  } else if (Node& known = found->second.node;
             known.state == NodeState::Forgotten || known.state == NodeState::Missing || known.remembered) {
    // Whatever was known of it is stale (or it was never heard): it starts
    // again as a new node, still expected where it was.
    again = known.state != NodeState::Missing;
    const bool expected = known.expectedNode;
    active_.splice(active_.end(), ListOf(known), found->second.order);
    known = Node{};
    known.expectedNode = expected;
    ++changes_;
  } else {
    active_.splice(active_.end(), active_, found->second.order);
    return &found->second;
  }
  found->second.node.mac = mac;
  found->second.node.first = now;
  return &found->second;
}

std::vector<RememberedNode> NodeTable::Memory() const {
  std::vector<RememberedNode> memory;
  for (const Node* node : Rows()) {
    if (node->state == NodeState::Missing) continue;
    RememberedNode kept{node->mac, node->nodeTlv, node->role, node->hasRedBox, node->redBox, node->state, node->last, {}};
    for (const LanStats& lan : node->lans) {
      kept.lans.push_back({lan.key.letter, InterfaceName(lan.lastInterface), lan.last});
    }
    memory.push_back(std::move(kept));
  }
  return memory;
}

bool NodeTable::Remember(const RememberedNode& kept, Micros now) {
  const uint64_t key = MacKey(kept.mac);
  if (kept.state == NodeState::Missing) return false;
  // An expected node known from before is no longer missing.
  bool expected = false;
  if (const auto found = nodes_.find(key); found != nodes_.end()) {
    if (found->second.node.state != NodeState::Missing) return false;
    expected = true;
    Erase(found->second);
  } else {
    MakeRoom();
    if (nodes_.size() >= settings_.maxNodes) return false;
  }
  Entry& entry = nodes_.emplace(key, Entry{}).first->second;
  Node& node = entry.node;
  node.expectedNode = expected;
  node.mac = kept.mac;
  node.nodeTlv = kept.nodeTlv;
  node.role = kept.role;
  node.hasRedBox = kept.hasRedBox;
  node.redBox = kept.redBox;
  node.state = kept.state;
  node.first = kept.last;
  node.last = kept.last;
  node.remembered = true;
  for (const RememberedLan& lan : kept.lans) {
    const auto found = std::find(interfaces_.begin(), interfaces_.end(), lan.interface);
    if (found == interfaces_.end()) continue;
    const auto interface = static_cast<uint8_t>(found - interfaces_.begin());
    LanStats stats;
    stats.key = LanKey{lan.letter, interface};
    stats.last = lan.last;
    stats.lastInterface = interface;
    node.lans.push_back(stats);
    if (interface < 64) node.interfaces |= uint64_t{1} << interface;
  }
  if (node.state == NodeState::Forgotten) {
    PlaceForgotten(entry);
  } else {
    // Not heard since the table started, but not for longer than that.
    node.judgedFrom = std::max(node.last, now);
    entry.order = active_.insert(active_.end(), &entry);
    lateCheckAt_ = std::min(lateCheckAt_, node.judgedFrom);
  }
  ++changes_;
  return true;
}

void NodeTable::Expect(const std::vector<Mac>& macs) {
  std::vector<uint64_t> keys;
  for (const Mac& mac : macs) keys.push_back(MacKey(mac));
  std::sort(keys.begin(), keys.end());
  expects_ = !keys.empty();
  const auto named = [&](uint64_t key) { return std::binary_search(keys.begin(), keys.end(), key); };
  // No longer expected: the missing and the forgotten leave at once.
  std::vector<Entry*> leaving;
  for (auto& [key, entry] : nodes_) {
    Node& node = entry.node;
    if (named(key) == node.expectedNode) continue;
    std::list<Entry*>& was = ListOf(node);
    node.expectedNode = !node.expectedNode;
    ++changes_;
    if (node.state == NodeState::Missing || (node.state == NodeState::Forgotten && !node.expectedNode)) {
      node.expectedNode = true;  // still in held_ until erased
      leaving.push_back(&entry);
    } else if (node.state == NodeState::Forgotten) {
      ListOf(node).splice(ListOf(node).end(), was, entry.order);
    }
  }
  for (Entry* entry : leaving) {
    Erase(*entry);
    ++left_;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (nodes_.count(keys[i]) != 0) continue;
    Entry& entry = nodes_.emplace(keys[i], Entry{}).first->second;
    entry.node.mac = MacOf(keys[i]);
    entry.node.state = NodeState::Missing;
    entry.node.expectedNode = true;
    entry.order = held_.insert(held_.end(), &entry);
    ++changes_;
  }
}

bool NodeTable::Retire(const Mac& mac) {
  const auto found = nodes_.find(MacKey(mac));
  if (found == nodes_.end()) return false;
  Erase(found->second);
  ++left_;
  return true;
}

void NodeTable::PlaceByTime(Entry& entry) {
  // Just heard, so at the end of active_; a capture file whose time goes
  // back may want it further ahead. In time order this costs one look.
  auto before = entry.order;
  while (before != active_.begin() && (*std::prev(before))->node.last > entry.node.last) --before;
  if (before != entry.order) active_.splice(before, active_, entry.order);
}

namespace {

// What the frame says of the node itself: its second MAC, its protocol and
// version, and whether a RedBox announces it.
void Describe(Node& node, const DecodedFrame& frame) {
  // A MAC B of zeros is none (a sender that fills the field it has no use for).
  node.hasMacB = frame.hasMacB && !frame.hasVdan && frame.macB != Mac{};
  node.macB = node.hasMacB ? frame.macB : Mac{};
  node.nodeTlv = frame.nodeTlv;
  node.version = frame.supVersion;
  node.destination = frame.destination;
  if (frame.hasVdan) {
    node.role = Role::Vdan;
    node.hasRedBox = true;
    node.redBox = frame.hasRedBox ? frame.redBox : frame.macA;
  } else if (frame.hasRedBox) {
    node.role = frame.redBox == frame.macA ? Role::RedBox : Role::Vdan;
    node.hasRedBox = true;
    node.redBox = frame.redBox;
  } else {
    node.role = Role::Dan;
    node.hasRedBox = false;
  }
}

// The index in node.lans of the LAN `key`, added with `source` the first
// time it is heard.
int LanIndex(Node& node, const LanKey& key, const Mac& source) {
  auto lan = std::find_if(node.lans.begin(), node.lans.end(), [&](const LanStats& l) { return l.key == key; });
  if (lan == node.lans.end()) {
    node.lans.push_back(LanStats{key});
    node.lans.back().source = source;
    lan = node.lans.end() - 1;
  }
  return static_cast<int>(lan - node.lans.begin());
}

// The LAN's place in the node's pair (0: A, 1: B), or -1 where its frames
// are counted but their numbers not judged.
int PairSlot(Node& node, const LanKey& key, int index, bool cut) {
  // The letter where the frame bears one, else the first free place. A
  // frame cut before its trailer has no place.
  int slot = -1;
  if (key.letter != 0) {
    slot = key.letter == 'A' ? 0 : 1;
    if (node.slotLan[slot] < 0) node.slotLan[slot] = static_cast<int8_t>(index);
  } else if (!cut) {
    for (int s = 0; s < 2 && slot < 0; ++s) {
      if (node.slotLan[s] == index) slot = s;
    }
    for (int s = 0; s < 2 && slot < 0; ++s) {
      if (node.slotLan[s] >= 0) continue;
      node.slotLan[s] = static_cast<int8_t>(index);
      slot = s;
    }
  }
  if (slot >= 0 && node.slotLan[slot] != index) slot = -1;  // a third LAN: counted, not judged
  return slot;
}

// A frame that failed a size check or was cut by the capture: counted,
// and said; a cut once for its interface (bit i of `cutSaid`).
void FlagFrame(Node& node, const DecodedFrame& frame, const LanKey& key, uint8_t interface, Micros now,
               uint64_t& cutSaid, std::vector<Event>& events) {
  if (frame.sizeWrong) ++node.sizeFlagged;
  if (frame.cut) ++node.cutFrames;
  const bool said = interface < 64 && (cutSaid >> interface & 1) != 0;
  // A cut is the capture's doing: said once for its interface, not for
  // every sender. A wrong size is the sender's.
  if (!frame.sizeWrong && said) return;
  Event flagged = MakeEvent(frame.sizeWrong ? EventKind::Flagged : EventKind::Cut, now);
  flagged.node = node.mac;
  flagged.lan = frame.sizeWrong ? key : LanKey{0, interface};
  flagged.source = frame.source;
  flagged.malformed.frame = frame;
  events.push_back(flagged);
  if (frame.cut && interface < 64) cutSaid |= uint64_t{1} << interface;
}

// The announce burst of a starting node (TLV 22, fast) is not its
// interval: what it taught goes once the node sends anything else.
void EndAnnounce(Node& node, bool fresh, bool announce) {
  if (fresh) node.announcing = announce;
  if (node.announcing && !announce) {
    node.announcing = false;
    node.intervalSum = 0;
    node.intervals = 0;
    for (auto& l : node.lans) l.intervalSum = l.intervals = l.intervalMax = 0;
  }
}

// The time since the LAN's last frame, learned as the node's interval
// where it is the node's usual pace.
void LearnInterval(Node& node, LanStats& lan, const DecodedFrame& frame, Micros now, bool announce) {
  if (lan.frames == 0) return;
  // Another copy of the number this LAN carried last (the node's other port
  // plugged into the same LAN, a mirror port) is no new frame.
  if (frame.hasSequence && lan.hasSequence && frame.supSequence == lan.sequence) return;
  // A capture file may hold frames out of time order: no negative interval.
  const Micros interval = std::max<Micros>(0, now - lan.last);
  const bool teaches = !frame.cut && (node.announcing || (!announce && lan.lastTlv != wire::kTlvObsolete));
  if (!teaches) return;
  lan.intervalSum += interval;
  ++lan.intervals;
  lan.intervalMax = std::max(lan.intervalMax, interval);
  node.intervalSum += interval;
  ++node.intervals;
}

// What makes a frame the one it is on its LAN: its Ethernet source, its
// numbers, TLVs, PRP trailer or HSR tag. Two frames of one print within
// kDuplicateWindow are one frame seen twice. (Not its VLAN tags: two mirror
// ports may tag one frame differently.)
uint32_t FramePrint(const DecodedFrame& frame) {
  const auto bytes = [](const Mac& mac) {
    uint32_t high = 0;
    uint16_t low = 0;
    std::memcpy(&high, mac.data(), sizeof high);
    std::memcpy(&low, mac.data() + sizeof high, sizeof low);
    return uint64_t{high} << 16 | low;
  };
  // Folded, each word turned its own way, then mixed once: cheap, and a
  // frame that differs yet folds alike would still need the same source
  // and numbers within kDuplicateWindow.
  const uint64_t flags = uint64_t{frame.trailerLan} << 48 | uint64_t{frame.hsrPath} << 40 |
                         uint64_t{frame.supPath} << 32 | uint64_t{frame.tlvCount} << 8 | frame.hasTrailer << 5 |
                         frame.hsrTagged << 4 | frame.hasSequence << 3 | frame.hasMacB << 2 | frame.hasRedBox << 1 |
                         frame.hasVdan;
  uint32_t types = 0;
  uint32_t lengths = 0;
  std::memcpy(&types, frame.tlvTypes.data(), sizeof types);
  std::memcpy(&lengths, frame.tlvLengths.data(), sizeof lengths);
  uint64_t print = (bytes(frame.source) << 16 | frame.supSequence) ^
                   std::rotl(bytes(frame.macA) << 16 | frame.nodeTlv << 8 | frame.nodeTlvLength, 9) ^
                   std::rotl(bytes(frame.macB) << 16 | frame.supVersion, 18) ^
                   std::rotl(bytes(frame.redBox) << 16 | frame.trailerSequence, 27) ^
                   std::rotl(bytes(frame.vdan) << 16 | frame.hsrSequence, 36) ^
                   std::rotl(uint64_t{types} << 32 | lengths, 45) ^ std::rotl(flags, 54);
  print *= 0x9E3779B97F4A7C15u;
  return static_cast<uint32_t>(print >> 32);
}

// An exact copy of the LAN's last frame within kDuplicateWindow: counted
// as a duplicate, nothing else. Else the frame's print is kept. A frame cut
// short is no copy of anything: what would tell it apart (its trailer) is
// cut off.
bool Duplicate(LanStats& lan, const DecodedFrame& frame, Micros now) {
  if (frame.cut) return false;
  const uint32_t print = FramePrint(frame);
  const Micros apart = now > lan.last ? now - lan.last : lan.last - now;
  if (lan.frames > 0 && print == lan.lastPrint && apart <= kDuplicateWindow) {
    ++lan.duplicates;
    return true;
  }
  lan.lastPrint = print;
  return false;
}

// The frame counted on its LAN; a LAN that lagged is back.
void CountOnLan(const Mac& mac, LanStats& lan, const DecodedFrame& frame, uint8_t interface, Micros now,
                std::vector<Event>& events) {
  ++lan.frames;
  const Micros silentFor = now - lan.last;
  lan.last = std::max(lan.last, now);
  lan.lastInterface = interface;
  lan.lastTlv = frame.nodeTlv;
  lan.ended = false;  // heard: its input goes on
  if (!lan.lagging) return;
  lan.lagging = false;
  Event back = MakeEvent(EventKind::LanBack, now);
  back.node = mac;
  back.lan = lan.key;
  back.behind = silentFor;
  events.push_back(back);
}

// Whether the frame's number follows the node's numbering: then it is the
// node's own, whichever address it comes from (a ring's two ports may use two).
bool Follows(const Node& node, const DecodedFrame& frame) {
  if (!frame.hasSequence || !node.hasTop) return false;
  const uint16_t back = static_cast<uint16_t>(node.top - frame.supSequence);
  const uint16_t ahead = static_cast<uint16_t>(frame.supSequence - node.top);
  return back < node.window || ahead <= kFitFloor;
}

// Whether two senders interleave on any LAN of the node.
bool InConflict(const Node& node) {
  return node.twoRuns ||
         std::any_of(node.lans.begin(), node.lans.end(), [](const LanStats& l) { return l.conflict; });
}

// Whether `number` belongs to the run whose newest number is `top`: a few
// behind it (overtaken) or a few ahead.
bool NearRun(uint16_t top, uint16_t number, uint8_t window) {
  return static_cast<uint16_t>(top - number) < window || static_cast<uint16_t>(number - top) <= kFitFloor;
}

// The node's numbering judged from after `last`: copies of `last` and
// before are no longer judged, the next number starts the window.
void ResumeAt(Node& node, uint16_t last) {
  node.hasTop = true;
  node.top = last;
  node.expected = 0;
  node.heardOn = {};
  node.heardWrong = {};
  node.known = 0;
}

// The jump that started a run found to be a second sender's was the
// conflict showing, not a restart or a renumbering of the node's own.
void UndoJump(Node& node) {
  if (node.jumpLan < 0 || node.sinceJump > 2 * kReorderWindow) return;
  if (node.jumpWasRestart) {
    uint64_t& restarts = node.lans[node.jumpLan].restarts;
    if (restarts > 0) --restarts;
  } else if (node.renumberings > 0) {
    --node.renumberings;
  }
  node.jumpLan = -1;
}

Event ConflictEvent(const Node& node, const LanKey& key, const Mac& source, const Mac& other, std::string_view why,
                    Micros now) {
  Event conflict = MakeEvent(EventKind::Conflict, now);
  conflict.node = node.mac;
  conflict.lan = key;
  conflict.source = source;
  conflict.otherSource = other;
  conflict.why = why;
  return conflict;
}

// The RedBox a frame names: its RedBox TLV, or for a VDAN TLV the sender's.
bool RedBoxOf(const DecodedFrame& frame, Mac& redBox) {
  if (frame.hasRedBox) {
    redBox = frame.redBox;
  } else if (frame.hasVdan) {
    redBox = frame.macA;
  } else {
    return false;
  }
  return true;
}

// One node announced by two RedBoxes in turn: a conflict. One change alone
// is the node moved to another RedBox. Before Describe() takes the frame's.
void RedBoxes(Node& node, LanStats& lan, const DecodedFrame& frame, Micros now, std::vector<Event>& events) {
  Mac redBox{};
  if (!RedBoxOf(frame, redBox)) return;
  if (lan.redBox == Mac{} || redBox == lan.redBox) {
    lan.redBox = redBox;
    return;
  }
  if (lan.hasOtherRedBox && redBox == lan.otherRedBox && !lan.conflict) {
    // Its numbers are not judged while the two go on; the conflict ends as
    // any on one LAN does, after frames in a row from one sender.
    lan.conflict = true;
    if (!node.twoRuns && std::none_of(node.lans.begin(), node.lans.end(), [&](const LanStats& l) {
          return &l != &lan && l.conflict;
        })) {
      UndoJump(node);
      ++node.conflicts;
      events.push_back(ConflictEvent(node, lan.key, redBox, lan.redBox, "two-redboxes", now));
    }
  }
  lan.otherRedBox = lan.redBox;
  lan.hasOtherRedBox = true;
  lan.redBox = redBox;
}

// Two runs of numbers under one node's MAC: the run a jump left comes back
// while the new one goes on (two devices with one address). True when the
// frame belongs to such a conflict and its number is not to be judged.
bool TwoRuns(Node& node, uint16_t number, const LanKey& key, const Mac& source, Micros now,
             std::vector<Event>& events) {
  if (!node.hasTop) return false;
  if (node.twoRuns) {
    const bool mine = NearRun(node.top, number, node.window);
    const bool other = !mine && NearRun(node.otherRun, number, node.window);
    uint16_t& top = other || !mine ? node.otherRun : node.top;
    if (static_cast<uint16_t>(number - top) <= kFitFloor || (!mine && !other)) top = number;
    // A run alone for kConflictEnds frames in a row: the other has gone.
    const bool again = (other || !mine) == node.otherSide;
    node.oneSide = again ? static_cast<uint8_t>(std::min<int>(node.oneSide + 1, 255)) : 1;
    node.otherSide = other || !mine;
    if (node.oneSide >= kConflictEnds) {
      node.twoRuns = false;
      node.hasOtherRun = false;
      node.hasTop = false;  // its numbers are judged afresh from here
      return false;
    }
    return true;
  }
  if (!node.hasOtherRun) return false;
  if (!NearRun(node.top, number, node.window) && NearRun(node.otherRun, number, node.window)) {
    node.hasOtherRun = false;
    if (InConflict(node)) return true;  // already said, by their sources
    UndoJump(node);
    node.twoRuns = true;
    node.otherRun = number;
    node.otherSide = true;
    node.oneSide = 1;
    ++node.conflicts;
    events.push_back(ConflictEvent(node, key, source, source, "two-runs", now));
    return true;
  }
  if (++node.sinceJump >= kConflictWatch) node.hasOtherRun = false;
  return false;
}

// The node's LANs silent for longer than `lagAfter` while another carries
// it: lagging, unless their input has ended (bit i of `ended`).
void MarkLagging(Node& node, Micros now, Micros lagAfter, uint64_t ended, std::vector<Event>& events) {
  if (lagAfter == 0) return;
  for (auto& other : node.lans) {
    if (other.lagging || other.ended || now - other.last <= lagAfter) continue;
    if (other.lastInterface < 64 && (ended >> other.lastInterface & 1) != 0) continue;
    other.lagging = true;
    Event lag = MakeEvent(EventKind::LanLag, now);
    lag.node = node.mac;
    lag.lan = other.key;
    lag.behind = now - other.last;
    events.push_back(lag);
  }
}

}  // namespace

void NodeTable::Heard(const DecodedFrame& frame, uint8_t interface, Micros now, std::vector<Event>& events) {
  const Mac& mac = frame.hasVdan ? frame.vdan : frame.macA;
  bool again = false;
  Entry* admitted = Admit(MacKey(mac), mac, now, again, events);
  if (admitted == nullptr) return;  // no room: refused
  Entry& entry = *admitted;
  Node& node = entry.node;
  const bool fresh = node.lans.empty();
  const char arrived = InterfaceLan(interface);
  const LanKey key = KeyOf(frame, interface, arrived);
  Describe(node, frame);
  const int index = LanIndex(node, key, frame.source);
  LanStats& lan = node.lans[index];
  RedBoxes(node, lan, frame, now, events);
  const int slot = PairSlot(node, key, index, frame.cut);
  if (Duplicate(lan, frame, now)) return PlaceByTime(entry);

  if (fresh) {
    Event heard = MakeEvent(EventKind::Heard, now);
    heard.node = mac;
    heard.lan = key;
    heard.again = again;
    events.push_back(heard);
  }
  if (frame.sizeWrong || frame.cut) FlagFrame(node, frame, key, interface, now, cutSaid_, events);
  // The trailer names the other LAN than the one the frame came in on. An
  // HSR tag names the sending port, no LAN: no claim to judge.
  const char claimed = frame.hsrTagged ? 0 : Claimed(frame);
  const bool wrong = arrived != 0 && claimed != 0 && claimed != arrived;
  if (wrong) WrongLan(node, lan, claimed, interface, now, events);

  const bool announce = frame.nodeTlv == wire::kTlvObsolete;
  EndAnnounce(node, fresh, announce);
  // The node's silence before this frame, for judging a jump of its numbers.
  const Micros silence = std::max<Micros>(0, now - node.last);
  Fit fit{silence, node.intervalSum, node.intervals, settings_.assumedInterval};
  LearnInterval(node, lan, frame, now, announce);
  CountOnLan(mac, lan, frame, interface, now, events);
  if (interface < 64) node.interfaces |= uint64_t{1} << interface;
  node.last = std::max(node.last, now);
  PlaceByTime(entry);
  if (node.state == NodeState::Late) {
    node.state = NodeState::Alive;
    ++changes_;
    Event back = MakeEvent(EventKind::Back, now);
    back.node = mac;
    back.lan = key;
    events.push_back(back);
  }
  Sources(node, lan, frame.source, Follows(node, frame), now, events);
  if (frame.hasSequence) {
    if (!lan.hasSequence) {
      lan.first = frame.supSequence;
      lan.beforeFirst = true;
    }
    lan.sequence = frame.supSequence;
    lan.hasSequence = true;
  }
  // Version 0 numbers are not judged: a sender may count other traffic with
  // them. Nor are they while two senders interleave.
  if (frame.hasSequence && frame.supVersion >= 1 && slot >= 0 &&
      !TwoRuns(node, frame.supSequence, key, frame.source, now, events) && !InConflict(node)) {
    Node* judged = Numbered(node, frame, now, fit);
    if (judged == &node) {
      Sequence(node, lan, slot, frame.supSequence, wrong, fit, now, events);
    } else if (judged != nullptr) {
      // Judged once, in the numbering of the RedBox whose counter it is.
      const int at = LanIndex(*judged, key, frame.source);
      const int place = PairSlot(*judged, key, at, frame.cut);
      if (place >= 0) Sequence(*judged, judged->lans[at], place, frame.supSequence, wrong, fit, now, events);
    }
  }
  const Micros mean = node.meanInterval();
  lateCheckAt_ = std::min(lateCheckAt_, node.last + LateAfter(mean));
  MarkLagging(node, now, LagAfter(mean), ended_, events);
}

void NodeTable::WrongLan(Node& node, LanStats& lan, char claimed, uint8_t interface, Micros now,
                         std::vector<Event>& events) {
  // Said once for the node's LAN; counted for every frame.
  if (lan.wrongLan++ == 0) {
    Event wrong = MakeEvent(EventKind::WrongLan, now);
    wrong.node = node.mac;
    wrong.lan = lan.key;
    wrong.claimed = claimed;
    wrong.interface = interface;
    events.push_back(wrong);
  }
  lan.claimed = claimed;
}

Node* NodeTable::Numbered(Node& node, const DecodedFrame& frame, Micros now, Fit& fit) {
  // A RedBox's frames are told by a RedBox or VDAN TLV that names another
  // node than the RedBox (a node that names itself, as every card of the
  // sender does, is no RedBox of others); once told, every frame of its
  // Ethernet source belongs with them (its own announcement may carry none).
  const bool forAnother = frame.hasVdan || (frame.hasRedBox && frame.redBox != frame.macA);
  node.counter = Counter::Own;
  if (!forAnother && groups_.empty()) return &node;
  const uint64_t sourceKey = MacKey(frame.source);
  auto found = groups_.find(sourceKey);
  if (found == groups_.end() && !joined_.empty()) {
    if (const auto joined = joined_.find(sourceKey); joined != joined_.end()) found = groups_.find(joined->second);
  }
  if (found == groups_.end() && !forAnother) {
    bool unsure = false;
    CounterGroup* group = Joins(node, frame.supSequence, sourceKey, unsure);
    if (unsure) node.counter = Counter::Unsure;
    if (group == nullptr) return unsure ? nullptr : &node;
    found = groups_.find(joined_[sourceKey]);
  }
  if (found == groups_.end()) {
    if (!forAnother || groups_.size() >= settings_.maxNodes) return &node;
    found = groups_.emplace(sourceKey, CounterGroup{}).first;
  }
  CounterGroup& group = found->second;
  const uint16_t number = frame.supSequence;
  const uint64_t nodeKey = MacKey(node.mac);
  auto own = std::find_if(group.lastOf.begin(), group.lastOf.end(), [&](const auto& n) { return n.first == nodeKey; });
  const bool newNumber = !group.hasLast || number != group.last;
  // One node alone (a RedBox that names itself, as every card of the sender
  // does) counts for itself; which way a counter goes shows only once it
  // numbers two.
  const bool several = group.lastOf.size() + (own == group.lastOf.end() ? 1 : 0) >= 2;
  bool told = false;
  if (group.mode == Counter::Unsure && several) {
    // One counter for all: a node's number follows the furthest the source
    // has come, of another node, not its own last. Counters of their own:
    // its own last. The other LAN's copies of numbers already heard tell
    // nothing either way.
    const bool followsOwn = own != group.lastOf.end() && static_cast<uint16_t>(number - own->second) == 1;
    const uint16_t step = static_cast<uint16_t>(number - group.newest);
    const bool followsSource = group.hasLast && nodeKey != group.newestNode && step >= 1 && step <= 2;
    if (followsOwn) {
      ++group.own;
    } else if (followsSource) {
      ++group.shared;
    }
    if (group.shared >= kCounterTold && group.own * 4 <= group.shared) {
      group.mode = Counter::Shared;
    } else if (group.own >= kCounterTold && group.shared * 4 <= group.own) {
      group.mode = Counter::Own;
    }
    // Told: the numbering of each of its nodes starts here, where it is
    // judged from (what went by while it was being told is not).
    told = group.mode != Counter::Unsure;
  }
  if (own != group.lastOf.end()) {
    own->second = number;
  } else if (group.lastOf.size() < kCounterNodes) {
    group.lastOf.emplace_back(nodeKey, number);
  }
  const Fit shared{group.hasLast ? std::max<Micros>(0, now - group.lastAt) : 0, group.intervalSum, group.intervals,
                   settings_.assumedInterval};
  if (newNumber) {
    group.recent[group.recentAt] = number;
    group.recentAt = static_cast<uint8_t>((group.recentAt + 1) % group.recent.size());
    if (group.hasLast && static_cast<uint16_t>(number - group.last) <= kFitFloor) {
      group.intervalSum += std::max<Micros>(0, now - group.lastAt);
      ++group.intervals;
    }
    if (!group.hasLast || static_cast<uint16_t>(number - group.newest) < 0x8000) {
      group.newest = number;
      group.newestNode = nodeKey;
    }
    group.hasLast = true;
    group.last = number;
    group.lastNode = nodeKey;
    group.lastAt = now;
  }
  // Told: each node's numbering is judged from after the number it, or the
  // one counter, has reached (what went by while it was being told, and
  // the other LAN's copies of those numbers still to come, are not).
  if (told) {
    for (const auto& [key, last] : group.lastOf) {
      if (const auto row = nodes_.find(key); row != nodes_.end()) ResumeAt(row->second.node, last);
    }
    if (group.mode == Counter::Shared) {
      if (const auto row = nodes_.find(sourceKey); row != nodes_.end()) ResumeAt(row->second.node, group.newest);
      if (const auto row = nodes_.find(group.self); group.hasSelf && row != nodes_.end()) {
        ResumeAt(row->second.node, group.newest);
      }
      if (group.judged) ResumeAt(*group.judged, group.newest);
    }
  }
  node.counter = several ? group.mode : Counter::Own;
  // More nodes than a window can hold a round of: one counter that cannot
  // be judged here, said as not told rather than judged wrong.
  if (node.counter == Counter::Shared && group.lastOf.size() + 1 + kReorderWindow > kWidestWindow) {
    node.counter = Counter::Unsure;
  }
  if (node.counter != Counter::Shared) return node.counter == Counter::Own ? &node : nullptr;
  // The RedBox's own row, where it announces itself; else the group's own.
  Node* judged = nullptr;
  auto row = nodes_.find(found->first);
  // A row not heard since the table started (forgotten, missing or
  // remembered) has no numbering to judge in.
  const auto standing = [&](const Node& n) { return n.state != NodeState::Forgotten && n.state != NodeState::Missing && !n.remembered; };
  if ((row == nodes_.end() || !standing(row->second.node)) && group.hasSelf) {
    row = nodes_.find(group.self);
  }
  if (row != nodes_.end() && standing(row->second.node)) {
    judged = &row->second.node;
  } else {
    if (!group.judged) {
      group.judged = std::make_unique<Node>();
      group.judged->mac = frame.source;
      ResumeAt(*group.judged, group.newest);
    }
    judged = group.judged.get();
  }
  // A round of all its nodes' numbers may come on one LAN before the
  // other's copies: the window takes a round, and a little more.
  judged->window = static_cast<uint8_t>(
      std::min<size_t>(kWidestWindow, std::max<size_t>(judged->window, group.lastOf.size() + 1 + kReorderWindow)));
  node.countedBy = judged->mac;
  fit = shared;
  return judged;
}

NodeTable::CounterGroup* NodeTable::Joins(const Node& node, uint16_t number, uint64_t sourceKey, bool& unsure) {
  // A node of its own counter whose numbers skip exactly what a RedBox's
  // one counter took meanwhile is that RedBox, announcing itself.
  if (node.hasRedBox) return nullptr;
  // Its other port, from an address of its own.
  for (auto& [key, group] : groups_) {
    if (!group.hasSelf || group.self != MacKey(node.mac)) continue;
    joined_[sourceKey] = key;
    return &group;
  }
  if (!node.hasTop) return nullptr;
  const uint16_t step = static_cast<uint16_t>(number - node.top);
  if (step < 2 || step > CounterGroup{}.recent.size()) return nullptr;
  CounterGroup* fits = nullptr;
  uint64_t fitsKey = 0;
  bool tie = false;
  for (auto& [key, group] : groups_) {
    // A RedBox has one node of its own.
    if (group.hasSelf) continue;
    // A counter of each node's own takes no numbers for another.
    // Its number follows the furthest the counter has come, and every
    // number it skipped is one the counter took: chance alone hardly does
    // both.
    if (group.mode == Counter::Own || !group.hasLast || static_cast<uint16_t>(number - group.newest - 1) > 1) continue;
    bool took = true;
    for (uint16_t n = static_cast<uint16_t>(node.top + 1); took && n != number; ++n) {
      took = std::find(group.recent.begin(), group.recent.end(), n) != group.recent.end();
    }
    if (!took) continue;
    // Of two counters alike (two RedBoxes booted together), the one that
    // counted last: a RedBox announces itself after the nodes it proxies.
    if (fits != nullptr && group.lastAt == fits->lastAt) {
      tie = true;
    } else if (fits == nullptr || group.lastAt > fits->lastAt) {
      fits = &group;
      fitsKey = key;
      tie = false;
    }
  }
  if (tie) {
    unsure = true;  // which is its own cannot be told
    return nullptr;
  }
  if (fits == nullptr) return nullptr;
  joined_[sourceKey] = fitsKey;
  if (!fits->hasSelf) {
    fits->hasSelf = true;
    fits->self = MacKey(node.mac);
    // Its row judges the counter from here.
    if (const auto row = nodes_.find(fits->self); row != nodes_.end()) ResumeAt(row->second.node, fits->newest);
  }
  return fits;
}

void NodeTable::Sources(Node& node, LanStats& lan, const Mac& source, bool follows, Micros now,
                        std::vector<Event>& events) {
  if (source == lan.source) {
    if (lan.sameSource < UINT16_MAX) ++lan.sameSource;
    if (lan.conflict && lan.sameSource >= kConflictEnds) lan.conflict = false;
    return;
  }
  // Back to the sender it had before, with numbers of its own: two senders
  // interleave. One change alone is a node replaced, or its port's address
  // changed. Nor is the address another LAN of the node carries steadily a
  // second sender: it is the node's other port (the Linux kernel's HSR
  // version 0, whose numbers are not judged, builds the frame for LAN A from
  // the one it shares with LAN B, which at times carries port B's address).
  // An address that is the node's own MAC is no other port: where both
  // ports send from it (PRP's usual way), any second address is a sender
  // of its own.
  const auto ownPort = [&](const LanStats& other) {
    return other.key != lan.key && other.frames > 0 && !other.hasOtherSource && other.source != node.mac &&
           (other.source == source || other.source == lan.source);
  };
  if (lan.hasOtherSource && source == lan.otherSource && !lan.conflict && !follows &&
      std::none_of(node.lans.begin(), node.lans.end(), ownPort)) {
    // One incident, one conflict: already said when another way showed it.
    if (!InConflict(node)) {
      UndoJump(node);
      ++node.conflicts;
      events.push_back(ConflictEvent(node, lan.key, source, lan.source, "two-sources", now));
    }
    lan.conflict = true;
  }
  lan.otherSource = lan.source;
  lan.hasOtherSource = true;
  lan.source = source;
  lan.sameSource = 1;
}

namespace {

// One number of the node judged: heard on A, on B, on both or on neither.
struct Judge {
  Node& node;
  Micros now;
  std::vector<Event>& events;
  // When a number was due: `newest` at `at`, the others the node's
  // interval apart (`assumed` before it has shown one).
  std::vector<DropBudget>* drops = nullptr;  // by interface
  uint16_t newest = 0;
  Micros at = 0;
  Micros assumed = 0;

  Event At(EventKind kind) const {
    Event event = MakeEvent(kind, now);
    event.node = node.mac;
    return event;
  }
  void EndRun(int slot) {
    LanStats& lan = node.lans[node.slotLan[slot]];
    if (lan.uncaptured != 0) {
      Event event = At(EventKind::NotCaptured);
      event.lan = lan.key;
      event.missing = lan.uncaptured;
      events.push_back(event);
      lan.uncaptured = 0;
    }
    if (lan.runCount == 0) return;
    Event gap = At(EventKind::Gap);
    gap.lan = lan.key;
    gap.from = static_cast<uint16_t>(lan.runStart - 1);
    gap.to = static_cast<uint16_t>(lan.runLast + 1);
    gap.missing = lan.runCount;
    events.push_back(gap);
    lan.runCount = 0;
  }
  void EndLost() {
    if (node.lostCount == 0) return;
    Event lost = At(EventKind::Lost);
    lost.from = static_cast<uint16_t>(node.lostStart - 1);
    lost.to = static_cast<uint16_t>(node.lostLast + 1);
    lost.missing = node.lostCount;
    events.push_back(lost);
    node.lostCount = 0;
  }
  // The drops not yet matched of the capture that carried `lan`, if any.
  DropBudget* Dropped(const LanStats& lan) const {
    if (drops == nullptr || lan.lastInterface >= drops->size()) return nullptr;
    DropBudget& budget = (*drops)[lan.lastInterface];
    return budget.left > 0 ? &budget : nullptr;
  }
  Micros Usual() const { return std::max(node.intervals > 0 ? node.meanInterval() : assumed, kShortestInterval); }
  Micros Due(uint16_t number) const { return at - static_cast<uint16_t>(newest - number) * Usual(); }
  // Whether `number` was due within the budget's span, give or take half
  // an interval.
  bool DueWithin(uint16_t number, const DropBudget& budget) const {
    const Micros due = Due(number);
    return due >= budget.from - Usual() / 2 && due <= budget.to + Usual() / 2;
  }
  // Whether a miss of `number` on `lan` is one for its capture's next drop
  // report: due after the last report's span.
  bool Unreported(const LanStats& lan, uint16_t number) const {
    if (drops == nullptr || lan.lastInterface >= drops->size()) return true;
    const Micros reported = (*drops)[lan.lastInterface].reported;
    return reported == INT64_MIN || Due(number) > reported;
  }
  // `count` numbers from `number` on, each heard as `heard` says. A LAN
  // whose input has ended tells nothing of those after the last it carried,
  // nor does one whose capture dropped frames when one was due (up to as
  // many as it dropped), nor one of those before the first it carried:
  // each is judged as if only the other LAN were known.
  void Numbers(uint16_t number, uint64_t count, std::array<bool, 2> heard) {
    if (count == 0) return;
    std::array<bool, 2> gone{};
    bool dropped = false;
    for (int s = 0; s < 2; ++s) {
      if (node.slotLan[s] < 0 || heard[s]) continue;
      LanStats& lan = node.lans[node.slotLan[s]];
      const uint16_t past = static_cast<uint16_t>(number - lan.sequence);
      gone[s] = lan.ended && past != 0 && past < 0x8000;
      // Numbers judged once the window has passed the LAN's first are its own.
      if (lan.beforeFirst) {
        const uint16_t ahead = static_cast<uint16_t>(lan.first - number);
        if (ahead != 0 && ahead <= 32) {
          gone[s] = true;
        } else {
          lan.beforeFirst = false;
        }
      }
      dropped = dropped || (!gone[s] && Dropped(lan) != nullptr);
    }
    if (!dropped) return Counted(number, count, heard, gone);
    // One at a time, each by the time it was due.
    for (uint64_t i = 0; i < count; ++i) {
      const uint16_t n = static_cast<uint16_t>(number + i);
      std::array<bool, 2> unknown = gone;
      for (int s = 0; s < 2; ++s) {
        if (node.slotLan[s] < 0 || heard[s] || gone[s]) continue;
        LanStats& lan = node.lans[node.slotLan[s]];
        DropBudget* budget = Dropped(lan);
        if (budget == nullptr || !DueWithin(n, *budget)) continue;
        --budget->left;
        ++lan.notCaptured;
        ++lan.uncaptured;
        unknown[s] = true;
      }
      Counted(n, 1, heard, unknown);
    }
  }
  // `gone`: the LAN tells nothing of these numbers. Numbers not captured
  // leave its run of missed numbers open: said with it (EndRun).
  void Counted(uint16_t number, uint64_t count, std::array<bool, 2> heard, std::array<bool, 2> gone) {
    int telling = 0;  // LANs of the pair that tell whether they carried them
    for (int s = 0; s < 2; ++s) telling += node.slotLan[s] >= 0 && !gone[s] ? 1 : 0;
    const bool pair = node.pairKnown() && telling == 2;
    // How the node counts a miss on one LAN, for a drop report to come.
    uint16_t LanStats::*unreported = heard[0] || heard[1] ? &LanStats::unreportedOne
                                     : pair                 ? &LanStats::unreportedLost
                                                            : &LanStats::unreportedUnknown;
    for (int s = 0; s < 2; ++s) {
      if (node.slotLan[s] < 0) continue;
      LanStats& lan = node.lans[node.slotLan[s]];
      if (heard[s] || gone[s]) {
        if (heard[s] || lan.ended) EndRun(s);
        continue;
      }
      if (lan.runCount == 0) lan.runStart = number;
      lan.runLast = static_cast<uint16_t>(number + count - 1);
      lan.runCount += count;
      lan.missed += count;
      if (Unreported(lan, number)) {
        lan.*unreported = static_cast<uint16_t>(std::min<uint64_t>(UINT16_MAX, lan.*unreported + count));
      }
    }
    if (heard[0] && heard[1]) {
      node.heardBoth += count;
    } else if (heard[0] || heard[1]) {
      (heard[0] ? node.heardAOnly : node.heardBOnly) += count;
      if (pair) node.missedOne += count;
    } else if (telling == 0) {
      return EndLost();
    } else if (pair) {
      node.lostBoth += count;
      if (node.lostCount == 0) node.lostStart = number;
      node.lostLast = static_cast<uint16_t>(number + count - 1);
      node.lostCount += count;
      return;
    } else {
      node.missedUnknown += count;
    }
    EndLost();
  }
  // The window's numbers from its oldest down to bit `down`.
  void Window(int down) {
    for (int bit = node.window - 1; bit >= down; --bit) {
      const uint32_t mask = uint32_t{1} << bit;
      if ((node.expected & mask) == 0) continue;
      Numbers(static_cast<uint16_t>(node.top - bit), 1,
              {((node.heardOn[0] | node.heardWrong[0]) & mask) != 0,
               ((node.heardOn[1] | node.heardWrong[1]) & mask) != 0});
    }
  }
  // All that is open, before the numbering starts afresh.
  void All() {
    Window(0);
    for (int s = 0; s < 2; ++s) {
      if (node.slotLan[s] >= 0) EndRun(s);
    }
    EndLost();
  }
};

}  // namespace

void NodeTable::SetInterfaceLan(uint8_t index, char lan) {
  if (index >= lans_.size()) return;
  lan = lan == 'A' || lan == 'B' ? lan : 0;
  if (lans_[index] == lan) return;
  lans_[index] = lan;
  std::vector<Event> unsaid;
  const auto retire = [&](Node& node) {
    // The numbers still open are judged now, as the node's pair stood when
    // they came, not against a LAN that was not listened to then; the
    // numbering goes on from its newest (numbers skipped after it are
    // missing as ever).
    if (node.hasTop) {
      const Fit fit{0, node.intervalSum, node.intervals, settings_.assumedInterval};
      Judge judge{node, node.last, unsaid, &drops_, node.top, node.last, fit.Usual()};
      judge.All();
      node.expected = 0;
    }
    for (size_t i = 0; i < node.lans.size(); ++i) {
      LanStats& stats = node.lans[i];
      // Where its frames still come (a LAN known by its letter) it stays.
      if (stats.lastInterface != index || (lan != 0 && stats.key == LanKey{lan, 0xFF})) continue;
      stats.ended = true;
      stats.lagging = false;
      for (auto& slot : node.slotLan) {
        if (slot == static_cast<int8_t>(i)) slot = -1;
      }
    }
  };
  for (auto& [key, entry] : nodes_) retire(entry.node);
  for (auto& [key, group] : groups_) {
    if (group.judged) retire(*group.judged);
  }
}

Micros NodeTable::Fit::Usual() const {
  return std::max(intervals > 0 ? intervalSum / static_cast<Micros>(intervals) : assumed, kShortestInterval);
}

uint64_t NodeTable::Fit::Plausible() const {
  // Numbers that could have gone by in the silence at the node's interval.
  const double spans = static_cast<double>(silence) / static_cast<double>(Usual());
  return std::max<uint64_t>(kFitFloor, static_cast<uint64_t>(kFitSlack * spans));
}

bool NodeTable::Fit::TooFew(uint64_t advanced) const {
  // After a silence the node counts as late for (twice its interval), the
  // numbering advanced by fewer than the silence would bring, kFitSlack to
  // spare (a pause of the sender advances by one: not too few).
  if (silence <= 2 * Usual() || advanced <= 1) return false;
  return kFitSlack * static_cast<double>(advanced) < static_cast<double>(silence) / static_cast<double>(Usual());
}

void NodeTable::Sequence(Node& node, LanStats& lan, int slot, uint16_t number, bool wrong, Fit fit, Micros now,
                         std::vector<Event>& events) {
  Judge judge{node, now, events, drops_.empty() ? nullptr : &drops_, number, now, settings_.assumedInterval};
  const auto start = [&] {
    node.hasTop = true;
    node.top = number;
    node.expected = 1;
    node.known = 1;
    node.heardOn = {};
    node.heardWrong = {};
    (wrong ? node.heardWrong : node.heardOn)[slot] = 1;
  };
  if (!node.hasTop) return start();
  const uint16_t last = node.top;
  const auto finding = [&](EventKind kind, uint16_t from) {
    Event event = MakeEvent(kind, now);
    event.node = node.mac;
    event.lan = lan.key;
    event.from = from;
    event.to = number;
    events.push_back(event);
  };
  // The run a jump left is watched: back, it is a second sender's (TwoRuns).
  const auto jumped = [&](bool restarted) {
    node.jumpWasRestart = restarted;
    node.hasOtherRun = true;
    node.otherRun = last;
    node.sinceJump = 0;
    node.jumpLan = static_cast<int8_t>(&lan - node.lans.data());
  };
  // All that is open, judged by the time the node's last frame came.
  const auto endAll = [&] {
    judge.newest = last;
    judge.at = now - fit.silence;
    judge.All();
  };
  const auto restart = [&] {
    endAll();
    ++lan.restarts;
    finding(EventKind::Restart, last);
    jumped(true);
    start();
  };

  // Restarts that step less far than the time allows a wrap (a boot loop:
  // 1, 2, 3, 1, 2, 3; a node at 65534 silent for 30 s that comes back at
  // 1): a number at most kFitFloor that is a step back onto a number this
  // LAN has carried (an exact copy is a duplicate, never judged here); or,
  // after a silence the node counts as late for, a step forward by fewer
  // numbers than the silence would bring (Fit::TooFew).
  const uint16_t back = static_cast<uint16_t>(last - number);
  if (back < node.window) {
    // From before the numbering started: no run being judged.
    if (back >= node.known) return;
    // At most window - 1 behind the newest: in its place.
    // A copy like one heard before is a repeat; a frame whose trailer names
    // the other LAN and one that names this are the node's two ports.
    const uint32_t mask = uint32_t{1} << back;
    uint32_t& heard = (wrong ? node.heardWrong : node.heardOn)[slot];
    if ((heard & mask) != 0) {
      if (back > 0 && number <= kFitFloor) return restart();
      ++lan.repeats;
      finding(EventKind::Repeat, number);
      return;
    }
    heard |= mask;
    node.expected |= mask;
    return;
  }
  const uint64_t step = static_cast<uint16_t>(number - last);  // forward distance, modulo 2^16
  // Through the wrap 0 may be left out (65535 is followed by 1).
  const bool skipZero = number < last && number >= 1;
  const uint64_t missing = step - 1 - (skipZero ? 1 : 0);
  if (number <= kFitFloor && missing > 0 && fit.TooFew(missing + 1)) return restart();
  if (missing > kFitFloor && missing > fit.Plausible()) {
    if (number < last) return restart();
    endAll();
    ++node.renumberings;
    finding(EventKind::Renumbering, last);
    jumped(false);
    return start();
  }
  // The numbers that leave the window are judged, oldest first: those of
  // the old window, then those skipped beyond the new one.
  const uint64_t window = node.window;
  judge.Window(step >= window ? 0 : static_cast<int>(window - step));
  if (step > window) {
    const uint16_t first = static_cast<uint16_t>(last + 1);
    uint64_t count = step - window;
    if (skipZero) {
      // 0 among them is no number the node sent.
      const uint16_t zeroAt = static_cast<uint16_t>(0 - first);
      if (zeroAt < count) {
        judge.Numbers(first, zeroAt, {false, false});
        judge.Numbers(1, count - zeroAt - 1, {false, false});
        count = 0;
      }
    }
    judge.Numbers(first, count, {false, false});
  }
  const uint32_t mask = WindowMask(node);
  const uint32_t fresh = step >= window ? mask : (uint32_t{1} << step) - 1;
  node.expected = ((step >= 32 ? 0 : node.expected << step) | fresh) & mask;
  for (auto& heard : node.heardOn) heard = (step >= 32 ? 0 : heard << step) & mask;
  for (auto& heard : node.heardWrong) heard = (step >= 32 ? 0 : heard << step) & mask;
  node.known = static_cast<uint8_t>(std::min<uint64_t>(window, node.known + step));
  if (skipZero) {
    const uint16_t zeroAt = number;  // 0 is this far behind the newest
    if (zeroAt < window) node.expected &= ~(uint32_t{1} << zeroAt);
  }
  node.top = number;
  (wrong ? node.heardWrong : node.heardOn)[slot] |= 1;
}

void NodeTable::Malformed(const DecodeResult& result, uint8_t interface, Micros now, std::vector<Event>& events) {
  if (result.status == DecodeStatus::Truncated) {
    // The capture's snap length cut it before its node: no fault of the
    // sender's, and said once for the interface.
    if (interface < 64 && (cutSaid_ >> interface & 1) != 0) return;
    if (interface < 64) cutSaid_ |= uint64_t{1} << interface;
    Event cut = MakeEvent(EventKind::Cut, now);
    cut.node = cut.source = result.frame.source;
    cut.lan = LanKey{0, interface};
    cut.malformed = result;
    events.push_back(cut);
    return;
  }
  const uint64_t key = MacKey(result.frame.source);
  auto found = malformed_.find(key);
  if (found == malformed_.end()) {
    if (malformed_.size() >= settings_.maxNodes) {
      malformed_.erase(malformedOrder_.front());
      malformedOrder_.pop_front();
    }
    found = malformed_.emplace(key, MalformedEntry{}).first;
    found->second.source.source = result.frame.source;
    found->second.order = malformedOrder_.insert(malformedOrder_.end(), key);
  } else {
    malformedOrder_.splice(malformedOrder_.end(), malformedOrder_, found->second.order);
  }
  MalformedSource& source = found->second.source;
  ++source.frames;
  source.last = now;
  source.lastResult = result;
  Event event = MakeEvent(EventKind::Malformed, now);
  event.node = result.frame.source;
  event.lan = LanKey{0, interface};
  event.malformed = result;
  events.push_back(event);
}

void NodeTable::Tick(Micros now, std::vector<Event>& events) {
  const size_t first = events.size();
  TickStates(now, events);
  // Each event bears the moment it happened: in that order.
  std::stable_sort(events.begin() + static_cast<std::ptrdiff_t>(first), events.end(),
                   [](const Event& a, const Event& b) { return a.time < b.time; });
}

void NodeTable::TickStates(Micros now, std::vector<Event>& events) {
  // The least recently heard come first: those past the forget time.
  while (!active_.empty()) {
    Entry& entry = *active_.front();
    if (now - SilentSince(entry.node) <= settings_.forgetAfter) break;
    Forget(entry);
    // The moment it passed the forget time, however late this tick came.
    Event forgotten = MakeEvent(EventKind::Forgotten, SilentSince(entry.node) + settings_.forgetAfter);
    forgotten.node = entry.node.mac;
    forgotten.behind = settings_.forgetAfter;
    events.push_back(forgotten);
  }
  // Forgotten for the leave time and expected by nobody: gone.
  while (settings_.leaveAfter > 0 && !forgotten_.empty()) {
    Entry& entry = *forgotten_.front();
    if (now - SilentSince(entry.node) - settings_.forgetAfter < settings_.leaveAfter) break;
    Erase(entry);
    ++left_;
  }
  if (now <= lateCheckAt_) return;
  lateCheckAt_ = INT64_MAX;
  for (Entry* entry : active_) {
    Node& node = entry->node;
    if (node.state != NodeState::Alive) continue;
    // Heard only on inputs that have ended: nothing more can come.
    if (ended_ != 0 && (node.interfaces & ~ended_) == 0) continue;
    const Micros lateAfter = LateAfter(node);
    if (now - SilentSince(node) <= lateAfter) {
      lateCheckAt_ = std::min(lateCheckAt_, SilentSince(node) + lateAfter);
      continue;
    }
    node.state = NodeState::Late;
    ++changes_;
    Event late = MakeEvent(EventKind::Late, SilentSince(node) + lateAfter);
    late.node = node.mac;
    late.behind = lateAfter;
    events.push_back(late);
  }
}

std::vector<const Node*> NodeTable::Rows() const {
  std::vector<const Node*> rows;
  rows.reserve(nodes_.size());
  for (const auto& [key, entry] : nodes_) rows.push_back(&entry.node);
  std::sort(rows.begin(), rows.end(), [](const Node* a, const Node* b) { return MacKey(a->mac) < MacKey(b->mac); });
  return rows;
}

std::vector<const MalformedSource*> NodeTable::MalformedSources() const {
  std::vector<const MalformedSource*> rows;
  for (const auto& [key, entry] : malformed_) rows.push_back(&entry.source);
  std::sort(rows.begin(), rows.end(),
            [](const MalformedSource* a, const MalformedSource* b) { return MacKey(a->source) < MacKey(b->source); });
  return rows;
}

const MalformedSource* NodeTable::MalformedFrom(const Mac& source) const {
  const auto found = malformed_.find(MacKey(source));
  return found == malformed_.end() ? nullptr : &found->second.source;
}

DecodeResult Feed(NodeTable& table, const uint8_t* bytes, size_t length, size_t wireLength, uint8_t interface,
                  Micros now, std::vector<Event>& events) {
  const DecodeResult result = DecodeFrame(bytes, length, wireLength);
  if (result.status == DecodeStatus::Ok) {
    table.Heard(result.frame, interface, now, events);
  } else if (result.status != DecodeStatus::NotSupervision) {
    table.Malformed(result, interface, now, events);
  }
  return result;
}

const Node* NodeTable::Find(const Mac& mac) const {
  const auto found = nodes_.find(MacKey(mac));
  return found == nodes_.end() ? nullptr : &found->second.node;
}

bool HasProblem(const Node& node, const NodeTable& table) {
  if (node.state != NodeState::Alive || node.missing() != 0 || node.missedOne != 0 || node.repeats() != 0 ||
      node.restarts() != 0 || node.renumberings != 0 || node.conflicts != 0 || node.sizeFlagged != 0 ||
      node.wrongLan() != 0) {
    return true;
  }
  for (const auto& lan : node.lans) {
    if (lan.lagging) return true;
  }
  return table.MalformedFrom(node.mac) != nullptr;
}

}  // namespace beaconwatch
