// SPDX-License-Identifier: Apache-2.0
// The judgement of a pair's two LANs as wholes: when a LAN's switch fails,
// every node on it falls silent there at once, and that is one fact about
// the LAN, not a fact about each node. Pure: when each node was last heard
// on A and on B go in, each LAN's state and its changes as events come out.
//
// The rule, for LAN X of a pair whose other LAN is Y, looked at over the
// last `window` (10 s: five supervision intervals of 2 s):
//   - heard on X: nodes with a frame on X within the window;
//   - silent on X: nodes with a frame on Y within the window, none on X
//     within it, and at least one on X since the judgement started (a node
//     that has never been heard on X, such as a SAN on Y or a node with both
//     ports on Y, says nothing about X);
//   - X is down when nothing at all is heard on X while at least `minNodes`
//     nodes are heard on Y (this covers a LAN dead from the start), or when
//     at least `minNodes` nodes are silent on X and they are more than
//     those heard on X;
//   - X is up when it is not down and at least `minNodes` nodes are heard
//     on X or silent on it;
//   - else unknown: too few nodes to tell, the LAN's interface not
//     captured, or the judgement started less than a window ago (then the
//     state the watch had before its restart, where its memory holds one).
// `lan-down` is said when a LAN turns down, `lan-up` when a LAN said down
// turns up; unknown in between says nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "beaconwatch/judge/node_table.h"

namespace beaconwatch {

enum class LanState : uint8_t { Unknown, Up, Down };
std::string_view LanStateName(LanState state);

struct LanJudgeSettings {
  Micros window = 10 * kSecond;
  size_t minNodes = 3;
  // The judgement is made again at most this often (a file is read frame
  // by frame).
  Micros every = kSecond;
};

// When a node was last heard on LAN A and on LAN B; 0: not since the
// judgement started (or, read from a memory, not at all).
struct LanSighting {
  std::array<Micros, 2> last{0, 0};
};

// One LAN's judgement as it stands, with the counts it was made from.
struct LanVerdict {
  LanState state = LanState::Unknown;
  size_t heard = 0;        // nodes heard on this LAN within the window
  size_t silent = 0;       // heard on the other only, and on this one before
  size_t heardOther = 0;   // nodes heard on the other LAN within the window
  bool remembered = false;  // the state is the one before the watch's restart
};

// The one pure step: each LAN's verdict from the sightings at `now`.
// `since`: the judgement's start (a node must have been heard on a LAN at
// or after it to count as silent there).
std::array<LanVerdict, 2> JudgeLans(std::span<const LanSighting> sightings, Micros now, Micros since,
                                    const LanJudgeSettings& settings);

// The sightings of a table's nodes on the LAN of each interface ('A',
// 'B'): of the nodes heard since the table started, the frames at or after
// `since`; nodes known only from the memory are left out.
std::vector<LanSighting> TableSightings(const NodeTable& table, Micros since);
// Of the nodes known only from the memory, their LANs as remembered.
std::vector<LanSighting> RememberedSightings(const NodeTable& table);

// Whether a table can be judged so: one of its interfaces is LAN A and
// another LAN B.
bool HasBothLans(const NodeTable& table);

class LanJudge {
 public:
  explicit LanJudge(LanJudgeSettings settings = {}) : settings_(settings) {}

  // The state each LAN was in when the memory was written (`writtenAt`,
  // on the table's clock), as the nodes remembered from then show it
  // (their LANs' last frames); held until a window has passed since the
  // judgement started, and shown from now. Before the first Judge.
  void Recall(const NodeTable& table, Micros writtenAt);
  // Judges the table at `now` (at most every `settings.every`): lan-down
  // and lan-up to `events` as they happen, the LAN's letter in the event's
  // LanKey with the index of its interface. `capturing`: whether A's and
  // B's interfaces are captured; a LAN that is not is unknown, never down
  // (the watch does not hear it, which says nothing of the LAN).
  void Judge(const NodeTable& table, Micros now, std::vector<Event>& events,
             std::array<bool, 2> capturing = {true, true});

  // Whether the pair is judged at all (it has both LANs).
  bool judged() const { return judged_; }
  const LanVerdict& verdict(char lan) const { return verdicts_[lan == 'B' ? 1 : 0]; }
  const LanJudgeSettings& settings() const { return settings_; }

 private:
  LanJudgeSettings settings_;
  bool judged_ = false;
  bool started_ = false;
  Micros since_ = 0;
  Micros last_ = 0;
  std::array<LanVerdict, 2> verdicts_{};
  std::array<bool, 2> saidDown_{false, false};
  std::array<std::optional<LanState>, 2> recalled_{};
};

}  // namespace beaconwatch
