// SPDX-License-Identifier: Apache-2.0
#include "tests/support/tshark_fields.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/testbed.h"

namespace testing_support {
namespace {

using nlohmann::json;

// The fields asked of tshark, in this order.
const std::vector<std::string> kFields = {
    "frame.number",
    "eth.dst",
    "eth.src",
    "vlan.id",
    "hsr.path",
    "hsr.netid",
    "hsr.laneid",
    "hsr.lsdu_size",
    "hsr.sequence_nr",
    "hsr_prp_supervision.path",
    "hsr_prp_supervision.version",
    "hsr_prp_supervision.supervision_seqno",
    "hsr_prp_supervision.tlv.type",
    "hsr_prp_supervision.tlv.length",
    "hsr_prp_supervision.source_mac_address_A",
    "hsr_prp_supervision.source_mac_address_B",
    "hsr_prp_supervision.source_mac_address",
    "hsr_prp_supervision.red_box_mac_address",
    "hsr_prp_supervision.vdan_mac_address",
    "prp.trailer.prp_sequence_nr",
    "prp.trailer.prp_lan",
    "prp.trailer.prp_size",
};

// An address field of BeaconWatch's line as text. A null or absent value becomes "", which is what
// tshark prints for a field it did not find.
std::string Mac6(const json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// Joins each item's `key` as decimal numbers separated by commas. That is how tshark prints
// repeated fields with "aggregator=,": TLVs of types 20 and 0 give "20,0".
std::string Join(const json& array, const char* key) {
  std::string out;
  for (const auto& item : array) {
    if (!out.empty()) out += ',';
    out += std::to_string(item[key].get<int>());
  }
  return out;
}

// The list without its first item: "252,22,0" gives "22,0".
std::string Rest(const std::string& list) {
  const auto comma = list.find(',');
  return comma == std::string::npos ? "" : list.substr(comma + 1);
}

// Gives the whole list when it has no comma, and "" for "".
std::string First(const std::string& list) { return list.substr(0, list.find(',')); }

}  // namespace

std::optional<std::string> TsharkUnavailable() {
  if (Shell("command -v tshark >/dev/null 2>&1") != 0) return "tshark is not installed (scripts/setup.sh installs it)";
  return std::nullopt;
}

std::map<int, TsharkRow> TsharkFields(const std::string& capture, const std::string& home) {
  // "occurrence=a" prints every occurrence of a repeated field, such as the TLV types.
  // "prp.enable:TRUE" turns on dissection of PRP trailers. Cells are separated by tabs.
  std::vector<std::string> argv = {"/usr/bin/env", "tshark", "-r", capture, "-o", "prp.enable:TRUE", "-T", "fields",
                                   "-E", "separator=/t", "-E", "occurrence=a", "-E", "aggregator=,"};
  for (const auto& field : kFields) {
    argv.push_back("-e");
    argv.push_back(field);
  }
  ProcessOptions options;
  // HOME is set to `home` so tshark reads none of the user's own preferences.
  options.env = {{"HOME", home}};
  const auto result = RunProcess(argv, options, std::chrono::seconds(120));
  if (result.exitStatus != 0) throw std::runtime_error("tshark failed: " + result.err);
  std::map<int, TsharkRow> rows;
  std::istringstream in(result.out);
  // Each output line is one frame, with its cells in kFields order.
  for (std::string line; std::getline(in, line);) {
    TsharkRow row;
    std::istringstream cells(line);
    std::string cell;
    for (const auto& field : kFields) {
      cell.clear();
      // When a line runs out early, the remaining fields get "" rather than causing a failure.
      std::getline(cells, cell, '\t');
      row[field] = cell;
    }
    // Rows are keyed by tshark's frame number, which starts at 1. stoi throws on a line whose
    // first cell is not a number.
    rows[std::stoi(row["frame.number"])] = row;
  }
  return rows;
}

bool TsharkReadSupervision(const TsharkRow& theirs) {
  const auto version = theirs.find("hsr_prp_supervision.version");
  // tshark prints a version only for a frame it dissected as supervision.
  return version != theirs.end() && !version->second.empty();
}

void ExpectSameFields(const json& f, const TsharkRow& theirs) {
  // The row is copied because operator[] inserts "" for absent fields, and because the TLV lists
  // are cut below.
  TsharkRow w = theirs;
  EXPECT_EQ(f["destination"], w["eth.dst"]);
  EXPECT_EQ(f["source"], w["eth.src"]);
  std::string vlans;
  for (const auto& id : f["vlan"]) {
    if (!vlans.empty()) vlans += ',';
    vlans += std::to_string(id.get<int>());
  }
  EXPECT_EQ(vlans, w["vlan.id"]);
  if (f.contains("hsr")) {
    EXPECT_EQ(std::to_string(f["hsr"]["path"].get<int>()), w["hsr.path"]);
    EXPECT_EQ(std::to_string(f["hsr"]["netid"].get<int>()), w["hsr.netid"]);
    // tshark prints lane A as 0 and lane B as 1.
    EXPECT_EQ(f["hsr"]["lane"] == "A" ? "0" : "1", w["hsr.laneid"]);
    EXPECT_EQ(std::to_string(f["hsr"]["size"].get<int>()), w["hsr.lsdu_size"]);
    EXPECT_EQ(std::to_string(f["hsr"]["sequence"].get<int>()), w["hsr.sequence_nr"]);
  } else {
    // With no HSR tag in BeaconWatch's reading, tshark must have found no HSR path either.
    EXPECT_EQ(w["hsr.path"], "");
  }
  EXPECT_EQ(std::to_string(f["path"].get<int>()), w["hsr_prp_supervision.path"]);
  EXPECT_EQ(std::to_string(f["version"].get<int>()), w["hsr_prp_supervision.version"]);
  // These are references into the copy, so Rest can drop tshark's pseudo TLV before the lists are
  // compared.
  auto& types = w["hsr_prp_supervision.tlv.type"];
  auto& lengths = w["hsr_prp_supervision.tlv.length"];
  if (f["version"] == 0 && f.contains("sequence")) {
    // The one difference: tshark reads the number as a TLV.
    const int number = f["sequence"].get<int>();
    EXPECT_EQ(w["hsr_prp_supervision.supervision_seqno"], "");
    // Take sequence 256 (0x0100): tshark reads type "1" and length "0", reads on in step, and the
    // rest is compared. Sequence 5 gives type "0" and length "5", and the comparison stops there.
    EXPECT_EQ(First(types), std::to_string(number >> 8));
    EXPECT_EQ(First(lengths), std::to_string(number & 0xFF));
    // A length other than 0 made tshark skip into the node TLV; a type of 0
    // was its end.
    if ((number & 0xFF) != 0 || (number >> 8) == 0) return;
    types = Rest(types);
    lengths = Rest(lengths);
  } else {
    EXPECT_EQ(f.contains("sequence") ? std::to_string(f["sequence"].get<int>()) : "",
              w["hsr_prp_supervision.supervision_seqno"]);
  }
  // Both sides list TLVs in frame order, the end TLV included.
  EXPECT_EQ(Join(f["tlvs"], "type"), types);
  EXPECT_EQ(Join(f["tlvs"], "length"), lengths);
  if (f["tlvs"][0]["type"] == 22) {
    // Wireshark reads no address in the obsolete TLV; there is nothing to compare.
    EXPECT_EQ(w["hsr_prp_supervision.source_mac_address"], "");
  } else if (f["tlvs"][0]["length"] == 12) {
    EXPECT_EQ(f["mac_a"], w["hsr_prp_supervision.source_mac_address_A"]);
    EXPECT_EQ(Mac6(f.value("mac_b", json("00:00:00:00:00:00"))), w["hsr_prp_supervision.source_mac_address_B"]);
    EXPECT_EQ(w["hsr_prp_supervision.source_mac_address"], "");
  } else {
    // Any other length holds one address: tshark's single-address field carries mac_a, and the A
    // field stays empty.
    EXPECT_EQ(f["mac_a"], w["hsr_prp_supervision.source_mac_address"]);
    EXPECT_EQ(w["hsr_prp_supervision.source_mac_address_A"], "");
  }
  // A RedBox or VDAN address absent from BeaconWatch's line must be absent from tshark's row too.
  EXPECT_EQ(Mac6(f.value("redbox", json())), w["hsr_prp_supervision.red_box_mac_address"]);
  EXPECT_EQ(Mac6(f.value("vdan", json())), w["hsr_prp_supervision.vdan_mac_address"]);
  if (f.contains("trailer")) {
    EXPECT_EQ(std::to_string(f["trailer"]["sequence"].get<int>()), w["prp.trailer.prp_sequence_nr"]);
    // The lane is expected as 10 for A and 11 for B, the values 0xA and 0xB.
    EXPECT_EQ(f["trailer"]["lan"] == "A" ? "10" : "11", w["prp.trailer.prp_lan"]);
    EXPECT_EQ(std::to_string(f["trailer"]["size"].get<int>()), w["prp.trailer.prp_size"]);
  } else {
    // With no trailer in BeaconWatch's reading, tshark must not have found one either.
    EXPECT_EQ(w["prp.trailer.prp_lan"], "");
  }
}

}  // namespace testing_support
