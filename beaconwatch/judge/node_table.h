// SPDX-License-Identifier: Apache-2.0
// Room beaconwatch/judge/: the judgement (decoder, node table, LANs as
// wholes, LAN pairs); pure. Uses wire only.
//
// The node table: every node that announces itself with supervision frames,
// on which LANs it is heard, how regularly, and whether its numbering is
// continuous. Pure: decoded frames and times go in, events and rows come
// out; the caller owns the clock (a live clock or a capture file's times).
#pragma once

#include <array>
#include <cstdint>
#include <climits>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "beaconwatch/judge/frame_decoder.h"

namespace beaconwatch {

using Micros = int64_t;  // microseconds on the caller's clock
inline constexpr Micros kSecond = 1'000'000;

struct TableSettings {
  Micros forgetAfter = 60 * kSecond;  // no frame for this long: forgotten
  // One LAN this far behind another is lagging, and at least this many of
  // the node's intervals (2.5): see LagAfter.
  Micros lagAfter = 3 * kSecond;
  // The interval assumed, before a node has shown its own, for judging
  // whether a jump of its numbers fits the time.
  Micros assumedInterval = 2 * kSecond;
  // Room for so many nodes. Only forgotten nodes make room, the oldest
  // first; when none is forgotten a newcomer is refused, and counted.
  size_t maxNodes = 10000;
  // A forgotten node that nobody expects leaves the table after it has
  // been forgotten this long; 0: only to make room.
  Micros leaveAfter = 0;
};

// Missing: expected (Expect) and not heard since the table started.
enum class NodeState : uint8_t { Alive, Late, Forgotten, Missing };

enum class Role : uint8_t {
  Dan,     // a doubly attached node announcing itself
  RedBox,  // the RedBox MAC TLV carries the node's own MAC
  Vdan,    // a node announced by a RedBox on its behalf
};

enum class EventKind : uint8_t {
  Heard,
  Late,
  Back,
  Forgotten,
  Gap,          // numbers missed on one LAN
  Repeat,
  Restart,      // the numbering went back, further than the time allows a wrap
  LanLag,
  Malformed,
  Lost,         // numbers heard on neither LAN of a node heard on two
  Renumbering,  // the numbering jumped forward, further than the time allows
  Conflict,     // two senders claim one node on one LAN
  LanBack,      // a lagging LAN carries the node's frames again
  Flagged,      // a frame that failed a size check, counted for its node
  Cut,          // an interface's capture cuts frames short: said once
  WrongLan,     // a PRP frame whose trailer names the other LAN than it arrived on
  TableFull,    // a newcomer found no room: said when the table fills
  NotCaptured,  // numbers missing where the capture recorded drops
  LanDown,      // a LAN of the pair as a whole (LanJudge)
  LanUp,        // a LAN said down carries the nodes again
};

// How many numbers back a frame may come and still be counted where it
// belongs (a frame overtaken on its way): neither gap nor restart. A
// number is judged (heard on A, B, both or neither) once the node's newest
// number is this far past it.
inline constexpr uint16_t kReorderWindow = 4;
inline constexpr uint16_t kWidestWindow = 31;
// An exact copy of a frame on the LAN that carried it, within this time, is
// a duplicate (a mirror port fed by two switch ports; a frame seen coming in
// and going out), never an interval or a repeat.
inline constexpr Micros kDuplicateWindow = kSecond / 4;
// A forward jump of the numbering is a gap when the numbers skipped are at
// most this many, or fit the time since the node's last frame at its mean
// interval with kFitSlack to spare; otherwise a renumbering.
inline constexpr uint64_t kFitFloor = 8;
inline constexpr double kFitSlack = 1.5;

// Where a frame was heard. The LAN an interface belongs to is a fact when
// it is known (the first of a pair is A, the second B, unless told
// otherwise); a PRP trailer's letter is only the sender's claim, believed
// where the interface's LAN is unknown. An HSR tag's path letter is the
// sending port's, no claim about a LAN (on a ring a frame rightly comes in
// on either port): it keeps the two copies of a frame apart. Else the
// interface alone stands for its LAN.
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
  // The first number this LAN carried of the node, while numbers before it
  // may still be judged: the LAN tells nothing of those (its capture may
  // have opened after the other's), so they are no miss of its own.
  bool beforeFirst = false;
  uint16_t first = 0;
  // Numbers missed since its interface's capture last reported drops, by
  // how the node counted them: the other LAN carried them (missedOne), or
  // not (lostBoth); the rest in `unreportedUnknown`. A report moves up to
  // its drops of them to notCaptured (NodeTable::CaptureDropped).
  uint16_t unreportedOne = 0;
  uint16_t unreportedLost = 0;
  // Numbers the node sent that this LAN did not carry (those lost on both
  // LANs included); judged only on the two LANs of a node's pair.
  uint64_t missed = 0;
  uint64_t repeats = 0;
  uint64_t restarts = 0;
  Micros intervalSum = 0;
  uint64_t intervals = 0;
  Micros intervalMax = 0;
  bool lagging = false;
  uint8_t lastInterface = 0;  // where its last frame came in
  uint8_t lastTlv = 0;        // the node TLV of its last frame
  uint32_t lastPrint = 0;     // its last frame's fingerprint: tells an exact copy (FramePrint)
  // The Ethernet source of its frames, and the one before where it changed.
  Mac source{};
  Mac otherSource{};
  bool hasOtherSource = false;
  bool conflict = false;       // two senders interleave on this LAN now
  uint16_t sameSource = 0;     // frames in a row from `source`
  // A missed run not yet reported: from its first number, so many.
  uint16_t runStart = 0;
  uint16_t runLast = 0;
  uint32_t uncaptured = 0;  // numbers not captured (notCaptured) since then, not yet said
  uint64_t runCount = 0;
  // PRP frames whose trailer named the other LAN than the one they came
  // in on (a port plugged into the wrong LAN, or both into one), and the
  // letter their trailer claimed.
  uint64_t wrongLan = 0;
  char claimed = 0;
  bool ended = false;  // its input has ended: nothing after is judged missing here
  // The RedBox that announced the node's last frame on this LAN, and the
  // one before where it changed: two in turn on one LAN are a conflict (a
  // RedBox on each LAN, as where a ring is coupled to both, is none).
  bool hasOtherRedBox = false;
  Mac redBox{};
  Mac otherRedBox{};
  uint16_t unreportedUnknown = 0;
  // Exact copies of a frame heard on this LAN within kDuplicateWindow (a
  // mirror port fed twice): counted, never an interval or a repeat.
  uint64_t duplicates = 0;
  // Numbers this LAN did not carry that fell where the capture recorded
  // drops on its interface: the capture's loss, not the LAN's, as far as
  // can be told; not in `missed`, and judged as if only the other LAN were
  // known (so neither missedOne nor lostBoth).
  uint64_t notCaptured = 0;
};

// Whose counter a node's numbers come from. A RedBox may number the frames
// of all the nodes it announces from one counter (the Linux kernel's does):
// then the numbers are judged once, for the RedBox, and none of its nodes
// is judged for gaps.
enum class Counter : uint8_t {
  Own,     // the node's own numbering, judged for the node
  Shared,  // one counter of its RedBox's for every node it announces: judged there
  Unsure,  // a RedBox's node whose counter is not yet told: not judged yet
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
  bool expectedNode = false;  // its pair expects it (Expect)
  // Known from before the table started (Remember) and not heard since:
  // its type, LANs and last frames as they were; no counts. Heard again, it
  // starts afresh.
  bool remembered = false;
  // Of a node remembered alive or late: its silence counts from here (when
  // the table started), not from `last`, which the memory may have kept
  // from long before (it is written when something changes, not as frames
  // come).
  Micros judgedFrom = 0;
  uint64_t interfaces = 0;  // bit i: heard on interface i
  std::vector<LanStats> lans;
  Micros intervalSum = 0;  // over every LAN, kept here for the often-asked mean
  uint64_t intervals = 0;

  // The numbers the node sent, judged across its two LANs (A and B: the
  // letters of its PRP trailer or HSR tag, else the first two interfaces it
  // is heard on). Each number is judged once the node's newest is
  // kReorderWindow past it.
  uint64_t heardBoth = 0;   // carried by both LANs
  uint64_t heardAOnly = 0;  // by A only
  uint64_t heardBOnly = 0;  // by B only
  uint64_t missedOne = 0;   // heardAOnly + heardBOnly once both LANs are known: redundancy held
  uint64_t lostBoth = 0;    // carried by neither of two known LANs: a real loss
  // Numbers missing on the only LAN the node is heard on: whether another
  // LAN carried them is unknown, so no loss is claimed.
  uint64_t missedUnknown = 0;
  uint64_t renumberings = 0;  // forward jumps that did not fit the time
  uint64_t conflicts = 0;     // times two senders were found claiming it
  uint64_t sizeFlagged = 0;   // frames that failed a size check (counted all the same)
  uint64_t cutFrames = 0;     // frames cut by the capture's snap length
  uint64_t wrongLan() const;      // over every LAN
  uint64_t duplicates() const;    // over every LAN
  uint64_t notCaptured() const;   // over every LAN
  Counter counter = Counter::Own;
  Mac countedBy{};  // Shared: the Ethernet source whose counter numbers it
  // Both LANs of its pair are known (it has been heard on two).
  bool pairKnown() const { return slotLan[0] >= 0 && slotLan[1] >= 0; }

  // The numbering window: bit i stands for the number `top - i`.
  bool hasTop = false;
  uint16_t top = 0;
  uint32_t expected = 0;               // numbers the node sent
  std::array<uint32_t, 2> heardOn{};   // heard on A, on B
  // Of those, heard in a frame whose trailer named the other LAN: a second
  // copy of such a number is the node's other port's, no repeat.
  std::array<uint32_t, 2> heardWrong{};
  std::array<int8_t, 2> slotLan{-1, -1};  // A and B: their index in lans
  // How many numbers back a frame may come and still be counted in its
  // place: kReorderWindow, more for a RedBox's one counter, whose numbers
  // run through a round of all its nodes before a LAN's copies come (at
  // most kWidestWindow).
  uint8_t window = kReorderWindow;
  // Of the window, the numbers since the numbering was last started: a
  // frame from before is not judged (it belongs to no run being judged).
  uint8_t known = 0;
  bool announcing = false;  // only TLV 22 heard so far: its interval not taught
  uint16_t lostStart = 0;   // a run of numbers lost on both, not yet reported
  uint16_t lostLast = 0;
  uint64_t lostCount = 0;

  // Two senders claiming the node, told by their numbers or their RedBoxes:
  // while they do, its numbers are not judged.
  bool twoRuns = false;       // two runs of numbers interleave
  bool hasOtherRun = false;   // the run left by the last jump, while it may come back
  uint16_t otherRun = 0;      // its newest number
  uint16_t sinceJump = 0;     // frames since the last jump, up to kConflictWatch
  uint8_t oneSide = 0;        // frames in a row from one run or RedBox, in a conflict
  bool otherSide = false;     // the last frame in a conflict of two runs was the other run's
  bool jumpWasRestart = false;  // the last jump counted as a restart (else a renumbering)
  int8_t jumpLan = -1;          // on which LAN

  uint64_t frames() const;
  // Numbers lost, as far as can be told: lost on both LANs, or missing on
  // the only one heard.
  uint64_t missing() const { return lostBoth + missedUnknown; }
  uint64_t repeats() const;
  uint64_t restarts() const;
  // Mean and largest interval between frames on one LAN; 0 before two frames.
  Micros meanInterval() const;
  Micros largestInterval() const;
};

// What is kept of a node across a restart of the watch: enough to show it
// as it was last known (its type, its state, when it was last heard on
// which LAN), no counts.
struct RememberedLan {
  char letter = 0;         // 'A', 'B' or 0
  std::string interface;   // the interface it came in on last
  Micros last = 0;
  bool operator==(const RememberedLan&) const = default;
};

struct RememberedNode {
  Mac mac{};
  uint8_t nodeTlv = 0;
  Role role = Role::Dan;
  bool hasRedBox = false;
  Mac redBox{};
  NodeState state = NodeState::Alive;  // alive, late or forgotten
  Micros last = 0;
  std::vector<RememberedLan> lans;
  bool operator==(const RememberedNode&) const = default;
};

struct Event {
  EventKind kind = EventKind::Heard;
  Micros time = 0;
  Mac node{};  // the node, or for a malformed frame its source address
  LanKey lan;
  bool again = false;     // Heard: a node heard again after it was forgotten
  uint16_t from = 0;      // Gap, Repeat, Restart: the number before
  uint16_t to = 0;        // and the number now
  uint64_t missing = 0;   // Gap, Lost: how many numbers were skipped; NotCaptured: how many
                          // of them were not captured; TableFull: newcomers refused so far
  Micros behind = 0;      // LanLag, LanBack: how far the LAN is behind; Late, Forgotten: the silence
  DecodeResult malformed;  // Malformed: what the decoder said; Flagged, Cut: the frame
  Mac source{};           // Conflict: the sender heard now; Flagged, Cut: the frame's source
  Mac otherSource{};      // Conflict: the other sender
  // Conflict: how it showed: "two-sources" (two Ethernet sources interleave),
  // "two-runs" (two runs of numbers interleave), "two-redboxes" (two RedBoxes
  // announce the node).
  std::string_view why;
  char claimed = 0;       // WrongLan: the letter the frame's trailer claimed
  uint8_t interface = 0;  // WrongLan: the interface it came in on
  // LanDown, LanUp (`missing`: the nodes silent on the LAN): the nodes
  // heard on it, and on the other LAN.
  uint64_t heard = 0;
  uint64_t heardOther = 0;
};

// Frames the capture of one interface recorded as dropped, in a span of
// time, not yet matched to numbers missing there.
struct DropBudget {
  Micros from = 0;
  Micros to = 0;
  uint64_t left = 0;
  // The end of the last report's span: numbers missed that were due
  // before it were matched against that report already.
  Micros reported = INT64_MIN;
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
  // `lan`: 'A' or 'B' when the LAN the interface belongs to is known, else
  // 0 (a PRP trailer's letter is then taken as the LAN, and no frame is
  // judged to be on the wrong one).
  uint8_t AddInterface(std::string_view name, char lan = 0);
  const std::string& InterfaceName(uint8_t index) const { return interfaces_[index]; }
  char InterfaceLan(uint8_t index) const { return index < lans_.size() ? lans_[index] : 0; }
  const std::vector<std::string>& Interfaces() const { return interfaces_; }
  // The interface's LAN from now on (the configuration told it anew):
  // what was counted stays where it was. Each node's numbers still open
  // are judged as its pair stood (what that says is counted, not said); a
  // node's LAN that this interface fed last under its former LAN leaves
  // the node's pair, for the LAN its frames now come under to take its
  // place, and is not judged lagging or missing numbers after (a frame on
  // it again takes this back).
  void SetInterfaceLan(uint8_t index, char lan);

  // A sound supervision frame heard at `now` on `interface`.
  void Heard(const DecodedFrame& frame, uint8_t interface, Micros now, std::vector<Event>& events);
  // A frame that claims to be one but is not sound.
  void Malformed(const DecodeResult& result, uint8_t interface, Micros now, std::vector<Event>& events);
  // The passing of time: nodes turn late, then forgotten; each event bears
  // the moment it happened, which may lie before `now`, and they come in
  // that order.
  void Tick(Micros now, std::vector<Event>& events);
  // An input that has ended (its file read to the end): its LANs lag no
  // more, and nodes heard only there are not judged late.
  void InterfaceEnded(uint8_t interface);
  // The capture of `interface` recorded `dropped` frames lost between
  // `from` and `to` (a pcapng statistics block, or libpcap's count live):
  // up to so many of the numbers missing on its LAN in that time are
  // counted as not captured rather than as the LAN's: first those judged
  // missing since its last report, then, while drops are left, those of
  // the span judged after (a number is judged kReorderWindow frames after
  // it was due). Each node's LAN with numbers not captured is said, to
  // `events` where given.
  // `looksBack`: the report comes after the frames of its span (a pcapng
  // statistics block), so it may take numbers already judged missing, which
  // moves them out of the counts they were in. A live count comes as it
  // goes: it takes only numbers judged from then on, so that every count
  // only rises (an exporter's counters read a fall as a reset).
  void CaptureDropped(uint8_t interface, Micros from, Micros to, uint64_t dropped, bool looksBack = false);
  void CaptureDropped(uint8_t interface, Micros from, Micros to, uint64_t dropped, bool looksBack,
                      std::vector<Event>& events);

  // Every node, ordered by MAC.
  std::vector<const Node*> Rows() const;
  std::vector<const MalformedSource*> MalformedSources() const;
  const MalformedSource* MalformedFrom(const Mac& source) const;
  // The node of this MAC, or nullptr when it is not in the table.
  const Node* Find(const Mac& mac) const;
  size_t size() const { return nodes_.size(); }
  // Bit i: interface i's capture cuts frames short (its snap length).
  uint64_t CutInterfaces() const { return cutSaid_; }
  uint64_t evicted() const { return evicted_; }
  // The table has had no room for a newcomer since it last had room, and
  // how many newcomers were refused in all.
  bool full() const { return full_; }
  uint64_t refused() const { return refused_; }
  size_t capacity() const { return settings_.maxNodes; }
  // The age beyond which a node counts as late.
  Micros LateAfter(const Node& node) const;
  // The silence of one LAN, while another carries the node, beyond which
  // it is lagging; 0 before the node has shown its interval.
  Micros LagAfter(const Node& node) const;
  std::string LanName(const LanKey& key) const;

  // The table's memory, for a service that keeps it across restarts.
  // Every node heard or remembered (not the missing), as far as it is kept.
  std::vector<RememberedNode> Memory() const;
  // A node known from before: in the table as it was (unless the table
  // has heard it already, or has no room: false), until it is heard
  // again; an expected one is missing no more. A LAN whose interface the
  // table does not know is left out.
  // `now`: the table's start, before any frame.
  bool Remember(const RememberedNode& node, Micros now);
  // The nodes the table expects from now on (a pair's `expect`): each one
  // not in the table comes in as missing; expected nodes keep their places
  // in a full table and never leave. A node no longer expected leaves at
  // once when it is forgotten or missing.
  void Expect(const std::vector<Mac>& macs);
  bool expects() const { return expects_; }
  void SetLeaveAfter(Micros leaveAfter) { settings_.leaveAfter = leaveAfter; }
  // The node leaves the table at once, whatever its state; false when it
  // is not in the table.
  bool Retire(const Mac& mac);
  // Forgotten nodes that left after leaveAfter, and retired ones.
  uint64_t left() const { return left_; }
  // Rises whenever a node joins or leaves, or its state changes: what a
  // memory of the table must keep has changed. The frames' own times do
  // not count.
  uint64_t changes() const { return changes_; }

 private:
  struct Entry {
    Node node;
    std::list<Entry*>::iterator order;  // place in active_ or forgotten_
  };
  // nullptr: a newcomer refused (Refuse).
  Entry* Admit(uint64_t key, const Mac& mac, Micros now, bool& again, std::vector<Event>& events);
  // A newcomer the full table has no room for: refused, counted, and the
  // table said full once. Whether `mac` is refused.
  bool Refuse(const Mac& mac, Micros now, std::vector<Event>& events);
  void Forget(Entry& entry);
  // The list an entry belongs in, by its state: active_, forgotten_ or held_.
  std::list<Entry*>& ListOf(const Node& node);
  // Out of the table, and out of its list.
  void Erase(Entry& entry);
  // A forgotten entry into forgotten_ or held_, in the order forgotten.
  void PlaceForgotten(Entry& entry);
  // Keeps active_ ordered by the time each node was last heard.
  void PlaceByTime(Entry& entry);
  void TickStates(Micros now, std::vector<Event>& events);
  void MakeRoom();
  // `plausible`: how many numbers may be missing across the wrap.
  // What a jump of the numbering is judged by: the node's silence before
  // the frame and its usual interval (its mean before the frame, else the
  // one assumed).
  struct Fit {
    Micros silence;
    Micros intervalSum;
    uint64_t intervals;
    Micros assumed;
    uint64_t Plausible() const;  // how many numbers may be missing
    Micros Usual() const;
    // The numbering advanced by `advanced` after a silence: too few for it.
    bool TooFew(uint64_t advanced) const;
  };
  // `wrong`: the frame's trailer named the other LAN than it came in on.
  void Sequence(Node& node, LanStats& lan, int slot, uint16_t number, bool wrong, Fit fit, Micros now,
                std::vector<Event>& events);
  void WrongLan(Node& node, LanStats& lan, char claimed, uint8_t interface, Micros now, std::vector<Event>& events);
  Micros LateAfter(Micros mean) const;
  Micros LagAfter(Micros mean) const;
  // Up to `dropped` of the numbers judged missing on `interface` since the
  // last report, moved to notCaptured: what is left of `dropped`.
  uint64_t TakeJudged(uint8_t interface, Micros to, uint64_t dropped, std::vector<Event>& events);
  // `follows`: the frame's number follows the node's numbering.
  void Sources(Node& node, LanStats& lan, const Mac& source, bool follows, Micros now, std::vector<Event>& events);

  TableSettings settings_;
  std::vector<std::string> interfaces_;
  std::vector<char> lans_;  // the LAN of each interface: 'A', 'B' or 0
  std::unordered_map<uint64_t, Entry> nodes_;
  // Entries of nodes_ stay where they are until erased.
  std::list<Entry*> active_;     // heard longest ago first, by the time heard
  std::list<Entry*> forgotten_;  // forgotten first, first; none expected
  // Expected nodes missing or forgotten: never evicted, never leaving.
  std::list<Entry*> held_;
  struct MalformedEntry {
    MalformedSource source;
    std::list<uint64_t>::iterator order;  // place in malformedOrder_
  };
  std::unordered_map<uint64_t, MalformedEntry> malformed_;
  // The frames of one Ethernet source that announces nodes for a RedBox,
  // and whether their numbers come from one counter for all of them.
  struct CounterGroup {
    Counter mode = Counter::Unsure;
    bool hasLast = false;
    uint16_t last = 0;        // the number last heard from the source
    uint16_t newest = 0;      // the furthest its counter has come
    uint64_t newestNode = 0;  // of which node
    uint64_t lastNode = 0;    // of which node
    Micros lastAt = 0;        // when a new number last came
    Micros intervalSum = 0;   // between new numbers, for judging a jump
    uint64_t intervals = 0;
    uint16_t shared = 0;      // frames that followed the source's last number, not their node's
    uint16_t own = 0;         // frames that followed their node's last number
    std::vector<std::pair<uint64_t, uint16_t>> lastOf;  // node: its newest number
    // Its newest numbers, for telling a sender of other frames that takes
    // its numbers from the same counter (the Linux kernel's RedBox sends its
    // own frames from its ports' addresses, with no RedBox TLV).
    std::array<uint16_t, 64> recent{};
    uint8_t recentAt = 0;
    bool hasSelf = false;  // the RedBox's own node, found so
    uint64_t self = 0;
    // The shared counter's numbering, where the RedBox has no row of its own.
    std::unique_ptr<Node> judged;
  };
  // The node whose numbering a frame of `node` is judged in: itself, the
  // row of the RedBox whose one counter numbers it, or none yet (Unsure).
  Node* Numbered(Node& node, const DecodedFrame& frame, Micros now, Fit& fit);
  std::unordered_map<uint64_t, CounterGroup> groups_;
  // Ethernet sources whose frames were found numbered by a group's counter:
  // the group's source.
  std::unordered_map<uint64_t, uint64_t> joined_;
  // The group whose counter took every number `node` skipped before
  // `number`: the frame's source joins it.
  // `unsure`: more than one counter fits (two RedBoxes booted together
  // count alike): none is taken, and the node's numbers are not judged.
  CounterGroup* Joins(const Node& node, uint16_t number, uint64_t sourceKey, bool& unsure);
  // Keys of malformed_, least recently heard first: the one to go when full.
  std::list<uint64_t> malformedOrder_;
  uint64_t evicted_ = 0;
  uint64_t left_ = 0;
  uint64_t changes_ = 0;
  bool expects_ = false;
  bool full_ = false;
  uint64_t refused_ = 0;
  // No alive node can turn late before this: until then a tick need not
  // look at every node.
  Micros lateCheckAt_ = INT64_MAX;
  uint64_t ended_ = 0;  // bit i: interface i has ended
  uint64_t cutSaid_ = 0;  // bit i: interface i's cut frames have been said
  std::vector<DropBudget> drops_;  // by interface: its capture's drops not yet matched
};

// Decodes a captured frame and hands it to the table: a sound supervision
// frame as heard, one that claims to be one but is not as malformed; any
// other frame is left alone. What the decoder said.
DecodeResult Feed(NodeTable& table, const uint8_t* bytes, size_t length, size_t wireLength, uint8_t interface,
                  Micros now, std::vector<Event>& events);

uint64_t MacKey(const Mac& mac);
Mac MacOf(uint64_t key);  // the MAC of a MacKey
std::string MacText(const Mac& mac);
// "02:00:5e:00:00:01" or with dashes, any case.
std::optional<Mac> ParseMac(std::string_view text);
// "DANP", "DANP-DA", "DANH", "RedBox-PRP", "VDAN-HSR", ...; "-" for a
// missing node (never heard).
std::string NodeType(const Node& node);
std::string_view ProtocolName(uint8_t nodeTlv);
std::string_view StateName(NodeState state);
std::string_view EventName(EventKind kind);

// Whether a node has anything to look into: not alive, numbers missing,
// repeated or restarted, a LAN lagging, malformed frames.
bool HasProblem(const Node& node, const NodeTable& table);

}  // namespace beaconwatch
