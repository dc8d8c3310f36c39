// SPDX-License-Identifier: Apache-2.0
// The cards a real BeaconCast drives in the BeaconWatch tests that listen
// on the test bed: c0 and c1 for PRP, c2 for HSR, the configuration the
// sender reads for them, and each card's MAC as BeaconWatch prints it.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "tests/support/frame_capture.h"
#include "tests/support/process.h"
#include "tests/support/testbed.h"

namespace testing_support {

class SenderCards {
 public:
  static constexpr const char* kNames[] = {"c0", "c1", "c2"};

  // Adds the cards to `bed` and writes the sender's configuration into `dir`.
  SenderCards(TestBed& bed, const std::filesystem::path& dir) : bed_(bed), dir_(dir) {
    for (const char* card : kNames) {
      bed.AddCard(card);
      macs_[card] = MacText(bed.MacOf(card).data());
    }
    std::ofstream(dir / "TandixConfiguration.ini")
        << "[GUID]\nPrpCard0=c0\nPrpCard1=c1\nPrpCard2=c2\n[Mode]\nPrpCard0=prp\nPrpCard1=prp\nPrpCard2=hsr\n";
  }

  // "aa:bb:..." of card `name`.
  const std::string& mac(const std::string& name) const { return macs_.at(name); }

  // BeaconCast on the three cards, in the bed's host namespace, keeping its
  // sequence numbers in `dir`; its output is not read.
  std::unique_ptr<Process> StartSender() const {
    ProcessOptions options;
    options.netns = bed_.host();
    options.workingDirectory = dir_;
    options.discardOutput = true;
    return std::make_unique<Process>(std::vector<std::string>{BinaryPath("BeaconCast"), "3"}, options);
  }

 private:
  TestBed& bed_;
  std::filesystem::path dir_;
  std::map<std::string, std::string> macs_;
};

}  // namespace testing_support
