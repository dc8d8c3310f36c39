// SPDX-License-Identifier: Apache-2.0
#include "beaconwatch/judge/lan_judge.h"

#include <algorithm>

#include "wire/supervision.h"

namespace beaconwatch {
namespace {

int SideOf(char lan) { return lan == 'A' ? 0 : lan == 'B' ? 1 : -1; }

// The LAN, as the watch's interfaces are, that carried a node's LanStats:
// a LAN known by its letter is that LAN (the interface's, where known);
// an HSR node's letter is its sending port's, so its copies count for the
// watch's port they came in on; else the interface's LAN.
char WatchedLan(const Node& node, const LanStats& lan, const NodeTable& table) {
  if (node.nodeTlv == wire::kTlvHsrNode) return table.InterfaceLan(lan.lastInterface);
  if (lan.key.letter != 0) return lan.key.letter;
  return table.InterfaceLan(lan.key.interface);
}

// A node's sighting from its LANs' last frames, each taken where its LAN
// is A or B and the frame came at or after `since`.
LanSighting SightingOf(const Node& node, const NodeTable& table, Micros since) {
  LanSighting sighting;
  for (const LanStats& lan : node.lans) {
    const int side = SideOf(WatchedLan(node, lan, table));
    if (side < 0 || lan.last < since) continue;
    sighting.last[side] = std::max(sighting.last[side], lan.last);
  }
  return sighting;
}

}  // namespace

std::string_view LanStateName(LanState state) {
  switch (state) {
    case LanState::Up:
      return "up";
    case LanState::Down:
      return "down";
    case LanState::Unknown:
      break;
  }
  return "unknown";
}

std::array<LanVerdict, 2> JudgeLans(std::span<const LanSighting> sightings, Micros now, Micros since,
                                    const LanJudgeSettings& settings) {
  std::array<LanVerdict, 2> verdicts{};
  const auto recent = [&](Micros last) { return last != 0 && last >= since && now - last <= settings.window; };
  const auto ever = [&](Micros last) { return last != 0 && last >= since; };
  for (const LanSighting& sighting : sightings) {
    for (int side = 0; side < 2; ++side) {
      const Micros here = sighting.last[side];
      const Micros there = sighting.last[1 - side];
      if (recent(here)) {
        ++verdicts[side].heard;
      } else if (recent(there) && ever(here)) {
        ++verdicts[side].silent;
      }
      if (recent(there)) ++verdicts[side].heardOther;
    }
  }
  for (LanVerdict& verdict : verdicts) {
    if (verdict.heard == 0 && verdict.heardOther >= settings.minNodes) {
      verdict.state = LanState::Down;
    } else if (verdict.silent >= settings.minNodes && verdict.silent > verdict.heard) {
      verdict.state = LanState::Down;
    } else if (verdict.heard + verdict.silent >= settings.minNodes) {
      verdict.state = LanState::Up;
    }
  }
  return verdicts;
}

std::vector<LanSighting> TableSightings(const NodeTable& table, Micros since) {
  std::vector<LanSighting> sightings;
  for (const Node* node : table.Rows()) {
    if (node->remembered || node->lans.empty()) continue;
    const LanSighting sighting = SightingOf(*node, table, since);
    if (sighting.last[0] != 0 || sighting.last[1] != 0) sightings.push_back(sighting);
  }
  return sightings;
}

std::vector<LanSighting> RememberedSightings(const NodeTable& table) {
  std::vector<LanSighting> sightings;
  for (const Node* node : table.Rows()) {
    if (!node->remembered) continue;
    const LanSighting sighting = SightingOf(*node, table, 1);
    if (sighting.last[0] != 0 || sighting.last[1] != 0) sightings.push_back(sighting);
  }
  return sightings;
}

bool HasBothLans(const NodeTable& table) {
  bool a = false;
  bool b = false;
  for (size_t i = 0; i < table.Interfaces().size(); ++i) {
    const char lan = table.InterfaceLan(static_cast<uint8_t>(i));
    a = a || lan == 'A';
    b = b || lan == 'B';
  }
  return a && b;
}

void LanJudge::Recall(const NodeTable& table, Micros writtenAt) {
  if (!HasBothLans(table)) return;
  const std::vector<LanSighting> sightings = RememberedSightings(table);
  if (sightings.empty()) return;
  const auto verdicts = JudgeLans(sightings, writtenAt, 1, settings_);
  for (int side = 0; side < 2; ++side) {
    if (verdicts[side].state == LanState::Unknown) continue;
    recalled_[side] = verdicts[side].state;
    // Said before the restart: not said again.
    saidDown_[side] = verdicts[side].state == LanState::Down;
    // Shown as it is from now, before the first judgement.
    judged_ = true;
    verdicts_[side] = LanVerdict{verdicts[side].state, 0, 0, 0, true};
  }
}

void LanJudge::Judge(const NodeTable& table, Micros now, std::vector<Event>& events, std::array<bool, 2> capturing) {
  judged_ = HasBothLans(table);
  if (!judged_) return;
  if (!started_) {
    started_ = true;
    since_ = now;
  } else if (now - last_ < settings_.every) {
    return;
  }
  last_ = now;
  const std::vector<LanSighting> sightings = TableSightings(table, since_);
  std::array<LanVerdict, 2> verdicts = JudgeLans(sightings, now, since_, settings_);
  const bool starting = now - since_ < settings_.window;
  for (int side = 0; side < 2; ++side) {
    LanVerdict& verdict = verdicts[side];
    if (starting) {
      // Not a window's worth of frames yet: what a node's silence means is
      // not known; the state from before the restart stands meanwhile.
      verdict.state = recalled_[side].value_or(LanState::Unknown);
      verdict.remembered = recalled_[side].has_value();
    }
    if (!capturing[side]) verdict = LanVerdict{};
    const char letter = side == 0 ? 'A' : 'B';
    const bool turnsDown = verdict.state == LanState::Down && !saidDown_[side];
    const bool turnsUp = verdict.state == LanState::Up && saidDown_[side];
    if (turnsDown || turnsUp) {
      Event event;
      event.kind = turnsDown ? EventKind::LanDown : EventKind::LanUp;
      event.time = now;
      event.lan.letter = letter;
      for (size_t i = 0; i < table.Interfaces().size(); ++i) {
        if (table.InterfaceLan(static_cast<uint8_t>(i)) == letter) {
          event.lan.interface = static_cast<uint8_t>(i);
          break;
        }
      }
      event.missing = verdict.silent;
      event.heard = verdict.heard;
      event.heardOther = verdict.heardOther;
      events.push_back(event);
      saidDown_[side] = turnsDown;
    }
    verdicts_[side] = verdict;
  }
}

}  // namespace beaconwatch
