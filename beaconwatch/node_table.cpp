/*
 * Keeps one record per sender of decoded supervision frames, with statistics for each LAN it was
 * heard on, and turns what is heard and the passing of time into events appended to the caller's
 * vector. Feed decodes a frame and passes it to Heard, or to Malformed for frames that failed to
 * decode. Every entry sits in nodes_ by its MAC key and also in exactly one of two lists, active_
 * or forgotten_, through an iterator it keeps to itself, so moving it between lists costs constant
 * time. Tick must be called as time advances: it marks nodes late or forgotten by how long ago
 * they were last heard.
 */
#include "beaconwatch/node_table.h"

#include <algorithm>
#include <cstdio>

#include "wire/supervision.h"

namespace beaconwatch {
namespace {

// A step back in the numbering counts as the wrap from 65535 (with the
// numbers skipped on the way as a gap) only when the sender could have sent
// them in the time since its last frame on that LAN, at its usual interval:
// 65000 then 1 two seconds later is a sender that lost its numbers (a
// restart), after an hour of silence a wrap. So many are always allowed,
// for a sender whose interval varies.
constexpr uint64_t kWrapFloor = 8;
// The floor on the divisor when estimating numbers sent: with a mean of 0 and 2 s since the last
// frame, 2000000 / 1000 gives 2000 plausible numbers.
constexpr Micros kShortestInterval = 1000;  // a mean of 0 counts as this

// Adds one counter, chosen by pointer to member, over all of a node's LANs.
template <typename Field>
uint64_t SumOver(const std::vector<LanStats>& lans, Field field) {
  uint64_t sum = 0;
  for (const auto& lan : lans) sum += lan.*field;
  return sum;
}

// Fields other than kind and time keep their defaults; callers fill in what the kind needs.
Event MakeEvent(EventKind kind, Micros time) {
  Event event;
  event.kind = kind;
  event.time = time;
  return event;
}

// A PRP trailer names the LAN outright; an HSR tag's path low bit picks it (path 3 is B); an
// untagged frame is known only by the interface it came in on.
LanKey KeyOf(const DecodedFrame& frame, uint8_t interface) {
  char letter = 0;
  if (frame.hasTrailer) {
    letter = frame.trailerLan == wire::kLanA ? 'A' : 'B';
  } else if (frame.hsrTagged) {
    letter = (frame.hsrPath & 1) == 0 ? 'A' : 'B';
  }
  // A LAN known by its letter is the same LAN on whichever interface.
  return letter != 0 ? LanKey{letter, 0xFF} : LanKey{0, interface};
}

}  // namespace

// Packs the bytes first-highest, so comparing keys orders MACs byte by byte, as Rows and
// MalformedSources sort them.
uint64_t MacKey(const Mac& mac) {
  uint64_t key = 0;
  for (uint8_t b : mac) key = (key << 8) | b;
  return key;
}

std::string MacText(const Mac& mac) {
  // Six two-digit bytes, five colons and the terminator: 18.
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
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

// A RedBox or VDAN is named by role and protocol; a DAN falls through to a name from its node TLV
// alone.
std::string NodeType(const Node& node) {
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
  }
  return "?";
}

uint64_t Node::frames() const { return SumOver(lans, &LanStats::frames); }
uint64_t Node::missing() const { return SumOver(lans, &LanStats::missing); }
uint64_t Node::repeats() const { return SumOver(lans, &LanStats::repeats); }
uint64_t Node::restarts() const { return SumOver(lans, &LanStats::restarts); }

// Averages over every LAN's intervals together; 0 while the node has only one frame.
Micros Node::meanInterval() const { return intervals == 0 ? 0 : intervalSum / static_cast<Micros>(intervals); }

Micros Node::largestInterval() const {
  Micros largest = 0;
  for (const auto& lan : lans) largest = std::max(largest, lan.intervalMax);
  return largest;
}

// A limit of 0 would leave MakeRoom evicting from an empty table forever, so at least one node is
// kept.
NodeTable::NodeTable(TableSettings settings) : settings_(settings) {
  if (settings_.maxNodes == 0) settings_.maxNodes = 1;
}

// Names are not checked for duplicates; the file reader looks a name up before adding it.
uint8_t NodeTable::AddInterface(std::string_view name) {
  interfaces_.emplace_back(name);
  return static_cast<uint8_t>(interfaces_.size() - 1);
}

std::string NodeTable::LanName(const LanKey& key) const {
  if (key.letter != 0) return std::string(1, key.letter);
  return key.interface < interfaces_.size() ? interfaces_[key.interface] : "?";
}

// Twice the node's mean interval, or twice the assumed one before any interval is known: a 1 s
// sender is late after 2 s of silence.
Micros NodeTable::LateAfter(const Node& node) const {
  const Micros usual = node.meanInterval();
  return 2 * (usual > 0 ? usual : settings_.assumedInterval);
}

// Runs until there is room for one more: forgotten nodes go first, each list giving up its front,
// which is its longest forgotten or longest silent entry; every removal is counted in evicted_.
void NodeTable::MakeRoom() {
  while (nodes_.size() >= settings_.maxNodes) {
    std::list<Entry*>& from = forgotten_.empty() ? active_ : forgotten_;
    const uint64_t key = MacKey(from.front()->node.mac);
    from.pop_front();
    nodes_.erase(key);
    ++evicted_;
  }
}

// Splicing moves the list element itself, so entry.order stays valid; forgotten_ ends up in the
// order nodes were forgotten.
void NodeTable::Forget(Entry& entry) {
  entry.node.state = NodeState::Forgotten;
  forgotten_.splice(forgotten_.end(), active_, entry.order);
}

// Three cases: a new MAC gets an entry after room is made, so it cannot evict itself; a forgotten
// one is reset and `again` set; a known one only moves to the end of active_, keeping its MAC and
// first-heard time.
NodeTable::Entry& NodeTable::Admit(uint64_t key, const Mac& mac, Micros now, bool& again) {
  auto found = nodes_.find(key);
  again = false;
  if (found == nodes_.end()) {
    MakeRoom();
    found = nodes_.emplace(key, Entry{}).first;
    // The entry holds its own position in the list, which every later splice relies on.
    found->second.order = active_.insert(active_.end(), &found->second);
  } else if (found->second.node.state == NodeState::Forgotten) {
    // Whatever was known of it is stale: it starts again as a new node.
    again = true;
    found->second.node = Node{};
    active_.splice(active_.end(), forgotten_, found->second.order);
  } else {
    active_.splice(active_.end(), active_, found->second.order);
    return found->second;
  }
  found->second.node.mac = mac;
  found->second.node.first = now;
  return found->second;
}

void NodeTable::PlaceByTime(Entry& entry) {
  // Just heard, so at the end of active_; a capture file whose time goes
  // back may want it further ahead. In time order this costs one look.
  auto before = entry.order;
  while (before != active_.begin() && (*std::prev(before))->node.last > entry.node.last) --before;
  if (before != entry.order) active_.splice(before, active_, entry.order);
}

// A node is known by its VDAN MAC when the frame carries one, otherwise by MAC A. `fresh` is true
// for a new or reset node, which alone yields a heard event.
void NodeTable::Heard(const DecodedFrame& frame, uint8_t interface, Micros now, std::vector<Event>& events) {
  const Mac& mac = frame.hasVdan ? frame.vdan : frame.macA;
  bool again = false;
  Entry& entry = Admit(MacKey(mac), mac, now, again);
  Node& node = entry.node;
  const bool fresh = node.lans.empty();
  node.hasMacB = frame.hasMacB && !frame.hasVdan;
  node.macB = frame.macB;
  node.nodeTlv = frame.nodeTlv;
  node.version = frame.supVersion;
  node.destination = frame.destination;
  if (frame.hasVdan) {
    node.role = Role::Vdan;
    node.hasRedBox = true;
    node.redBox = frame.hasRedBox ? frame.redBox : frame.macA;
  } else if (frame.hasRedBox) {
    // A RedBox entry naming the sender itself is the RedBox; naming another MAC, the sender stands
    // behind it.
    node.role = frame.redBox == frame.macA ? Role::RedBox : Role::Vdan;
    node.hasRedBox = true;
    node.redBox = frame.redBox;
  } else {
    node.role = Role::Dan;
    node.hasRedBox = false;
  }

  const LanKey key = KeyOf(frame, interface);
  auto lan = std::find_if(node.lans.begin(), node.lans.end(), [&](const LanStats& l) { return l.key == key; });
  // The first frame on a LAN gives it new statistics, keyed as KeyOf decides.
  if (lan == node.lans.end()) {
    node.lans.push_back(LanStats{key});
    lan = node.lans.end() - 1;
  }
  if (fresh) {
    Event heard = MakeEvent(EventKind::Heard, now);
    heard.node = mac;
    heard.lan = key;
    heard.again = again;
    events.push_back(heard);
  }
  uint64_t plausible = kWrapFloor;  // numbers that could have gone by since the last frame on this LAN
  // With no earlier frame on this LAN there is no interval, and only the floor is plausible;
  // otherwise 10 s since the last frame at a usual 1 s allows max(8, 10) = 10 numbers.
  if (lan->frames > 0) {
    // A capture file may hold frames out of time order: no negative interval.
    const Micros interval = std::max<Micros>(0, now - lan->last);
    const Micros usual =
        lan->intervals > 0 ? lan->intervalSum / static_cast<Micros>(lan->intervals) : settings_.assumedInterval;
    plausible = std::max<uint64_t>(kWrapFloor, static_cast<uint64_t>(interval / std::max(usual, kShortestInterval)));
    lan->intervalSum += interval;
    ++lan->intervals;
    lan->intervalMax = std::max(lan->intervalMax, interval);
    node.intervalSum += interval;
    ++node.intervals;
  }
  ++lan->frames;
  // Kept at the latest time, so an out-of-order frame from a capture file does not move it back.
  lan->last = std::max(lan->last, now);
  lan->lagging = false;
  // Only the first 64 interfaces fit in the mask.
  if (interface < 64) node.interfaces |= uint64_t{1} << interface;
  node.last = std::max(node.last, now);
  // Must follow the update of node.last, which decides the place.
  PlaceByTime(entry);
  if (node.state == NodeState::Late) {
    node.state = NodeState::Alive;
    Event back = MakeEvent(EventKind::Back, now);
    back.node = mac;
    back.lan = key;
    events.push_back(back);
  }
  if (frame.hasSequence) Sequence(node, *lan, frame.supSequence, plausible, now, events);
  // Lets the next Tick know a late check is due once this node may have gone silent too long.
  lateCheckAt_ = std::min(lateCheckAt_, node.last + LateAfter(node));

  // A LAN silent for more than lagAfter while another is heard is reported once; hearing it again
  // clears its flag and allows a new report.
  for (auto& other : node.lans) {
    if (other.lagging || now - other.last <= settings_.lagAfter) continue;
    other.lagging = true;
    Event lag = MakeEvent(EventKind::LanLag, now);
    lag.node = mac;
    lag.lan = other.key;
    lag.behind = now - other.last;
    events.push_back(lag);
  }
}

// The first number on a LAN only starts the count; after that each number is compared with the one
// before.
void NodeTable::Sequence(Node& node, LanStats& lan, uint16_t number, uint64_t plausible, Micros now,
                         std::vector<Event>& events) {
  if (!lan.hasSequence) {
    lan.hasSequence = true;
    lan.sequence = number;
    return;
  }
  const uint16_t last = lan.sequence;
  lan.sequence = number;
  Event event = MakeEvent(EventKind::Gap, now);
  event.node = node.mac;
  event.lan = lan.key;
  event.from = last;
  event.to = number;
  if (number == last) {
    ++lan.repeats;
    event.kind = EventKind::Repeat;
    events.push_back(event);
    return;
  }
  // From 10 to 13 the step is 3 and 2 numbers are missing.
  const uint64_t step = static_cast<uint16_t>(number - last);  // forward distance, modulo 2^16
  uint64_t missing = step - 1;
  if (number < last) {
    // Through the wrap; 0 may be left out there (65535 is followed by 1).
    if (number >= 1) --missing;
    // From 65000 to 1 the step is 537, missing 535. Two seconds after a 1 s sender's last frame
    // only 8 are plausible: a restart. After an hour, 3600 are: a gap of 535.
    if (missing > plausible) {
      ++lan.restarts;
      event.kind = EventKind::Restart;
      events.push_back(event);
      return;
    }
  }
  // Consecutive numbers give no event.
  if (missing == 0) return;
  lan.missing += missing;
  event.missing = missing;
  events.push_back(event);
}

// Malformed senders are kept by source MAC up to maxNodes, the least recently seen one dropped to
// make room; each frame also yields an event.
void NodeTable::Malformed(const DecodeResult& result, uint8_t interface, Micros now, std::vector<Event>& events) {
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

// Only the events added by this tick are sorted, by time; stable, so equal times keep their order.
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
    // active_ is in order of last heard, so the first node still within the forget time ends the
    // scan.
    if (now - entry.node.last <= settings_.forgetAfter) break;
    Forget(entry);
    // The moment it passed the forget time, however late this tick came.
    Event forgotten = MakeEvent(EventKind::Forgotten, entry.node.last + settings_.forgetAfter);
    forgotten.node = entry.node.mac;
    forgotten.behind = settings_.forgetAfter;
    events.push_back(forgotten);
  }
  // Until the earliest moment any alive node could turn late, the full scan is skipped.
  if (now <= lateCheckAt_) return;
  // Recomputed from the nodes still alive; those turned late now do not count, and Heard lowers it
  // again.
  lateCheckAt_ = INT64_MAX;
  for (Entry* entry : active_) {
    Node& node = entry->node;
    if (node.state != NodeState::Alive) continue;
    const Micros lateAfter = LateAfter(node);
    if (now - node.last <= lateAfter) {
      lateCheckAt_ = std::min(lateCheckAt_, node.last + lateAfter);
      continue;
    }
    node.state = NodeState::Late;
    // Stamped with the moment it became late, not with this tick's time.
    Event late = MakeEvent(EventKind::Late, node.last + lateAfter);
    late.node = node.mac;
    late.behind = lateAfter;
    events.push_back(late);
  }
}

// Every node, forgotten ones too, in MAC order.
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

// nullptr when no malformed frame came from that source.
const MalformedSource* NodeTable::MalformedFrom(const Mac& source) const {
  const auto found = malformed_.find(MacKey(source));
  return found == malformed_.end() ? nullptr : &found->second.source;
}

// Frames that are not supervision frames leave the table untouched; any other failed status counts
// against its sender as malformed.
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

// Finds forgotten nodes as well as active ones.
const Node* NodeTable::Find(const Mac& mac) const {
  const auto found = nodes_.find(MacKey(mac));
  return found == nodes_.end() ? nullptr : &found->second.node;
}

}  // namespace beaconwatch
