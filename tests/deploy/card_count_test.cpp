// SPDX-License-Identifier: Apache-2.0
// The service's decision whether to start (deploy/beaconcast-card-count, the
// unit's ExecCondition), run as a script on files of the test's own: which
// exit status each count gives, and that its message names where the value
// came from as systemd weighs the places.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::ProcessOptions;
using testing_support::RunProcess;

// The default file as shipped, with the count set on its last line (9).
constexpr char kShippedDefault[] =
    "# The number of cards BeaconCast serves (PrpCard0 .. PrpCard<n-1> in\n"
    "# /etc/beaconcast/TandixConfiguration.ini). Unset here, it comes from the\n"
    "# unit (0: the service does not run and nothing is sent) or from a drop-in\n"
    "# made with \"systemctl edit beaconcast\":\n"
    "#   [Service]\n"
    "#   Environment=BEACONCAST_CARDS=2\n"
    "# A value set here wins over both.\n"
    "#BEACONCAST_CARDS=1\n"
    "BEACONCAST_CARDS=0\n";

// A drop-in file written into one of the two temporary directories that stand in for /etc's and
// /run's.
struct DropIn {
  int directory;  // 0: /etc's, 1: /run's
  const char* name;
  const char* text;
};

struct Case {
  const char* name;
  // An empty string means set but empty, which differs from unset in the message.
  std::optional<std::string> value;  // BEACONCAST_CARDS as systemd gives it; nothing: unset
  std::optional<std::string> defaultFile;
  std::vector<DropIn> dropIns;
  // In the cases, 0 means started, 1 means skipped (a count of 0 or an empty value), and 255 means
  // failed (no number).
  int exitStatus;
  std::string message;  // with D for the default file, E and R for the drop-in directories
};

class CardCountTest : public ::testing::Test {
 protected:
  // Every call rebuilds the default file and both drop-in directories from scratch, so no case
  // sees the files of the case before. The script gets the default file and the two directories as
  // arguments.
  testing_support::ProcessResult Run(const Case& c, bool journal) {
    const std::string defaultFile = temp_ / "default";
    std::remove(defaultFile.c_str());
    for (const char* directory : {"etc.d", "run.d"}) {
      testing_support::RunProcess({"/bin/rm", "-rf", temp_ / directory});
      mkdir((temp_ / directory).c_str(), 0755);
    }
    // With no defaultFile in the case, the file does not exist at all.
    if (c.defaultFile) std::ofstream(defaultFile) << *c.defaultFile;
    for (const DropIn& d : c.dropIns) std::ofstream(Directory(d.directory) + "/" + d.name) << d.text;
    // env -u drops any inherited BEACONCAST_CARDS and JOURNAL_STREAM, so only what the case gives
    // reaches the script.
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "BEACONCAST_CARDS", "-u", "JOURNAL_STREAM"};
    if (c.value) argv.push_back("BEACONCAST_CARDS=" + *c.value);
    const std::string script = std::string(BEACONCAST_SOURCE_DIR) + "/deploy/beaconcast-card-count";
    // The paths are single-quoted because they pass through sh -c.
    const std::string arguments = " '" + defaultFile + "' '" + Directory(0) + "' '" + Directory(1) + "'";
    // As under systemd, standard error the journal's stream, named in
    // JOURNAL_STREAM; otherwise a plain pipe.
    const std::string run = journal ? "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec /bin/sh " + script
                                    : "exec /bin/sh " + script;
    // exec makes the script the process the test waits on, so its exit status is the one returned.
    // The journal variant sets JOURNAL_STREAM to the device and inode of standard error, as
    // systemd does.
    argv.insert(argv.end(), {"/bin/sh", "-c", run + arguments});
    return RunProcess(argv, ProcessOptions{});
  }
  // Index 0 gives etc.d; any other index gives run.d.
  std::string Directory(int index) const { return temp_ / (index == 0 ? "etc.d" : "run.d"); }
  // The message with D, E and R put for the test's paths.
  std::string Expected(std::string text) const {
    // Each {mark} in the text becomes a test path. The E and R marks carry their slash, so
    // "{E/}override.conf" becomes the etc.d directory, a slash, then override.conf. The replace
    // length of mark.size() + 2 covers both braces.
    for (const auto& [mark, path] : {std::pair<std::string, std::string>{"D", temp_ / "default"},
                                     {"E/", Directory(0) + "/"}, {"R/", Directory(1) + "/"}}) {
      // The search starts from the beginning again after every replacement.
      for (size_t at = text.find("{" + mark + "}"); at != std::string::npos; at = text.find("{" + mark + "}")) {
        text.replace(at, mark.size() + 2, path);
      }
    }
    return text;
  }
  testing_support::TempDir temp_;
};

TEST_F(CardCountTest, EachCountGivesItsExitAndTheSourceOfTheValue) {
  const std::string unitAdvice =
      "set the number of cards with systemctl edit beaconcast (Environment=BEACONCAST_CARDS=1) or in {D} "
      "(BEACONCAST_CARDS=1).\n";
  const Case cases[] = {
      {"a number above 0 starts", "2", kShippedDefault, {}, 0, ""},
      {"leading zeros are a number", "007", std::nullopt, {}, 0, ""},
      {"the unit's own 0",
       "0",
       std::nullopt,
       {},
       1,
       "Not started: BEACONCAST_CARDS is 0 as the unit ships it: neither a drop-in nor {D} sets it, so no card is "
       "served; " + unitAdvice},
      {"a commented line sets nothing",
       "0",
       "#BEACONCAST_CARDS=1\n",
       {{0, "override.conf", "[Service]\n#Environment=BEACONCAST_CARDS=2\n"}},
       1,
       "Not started: BEACONCAST_CARDS is 0 as the unit ships it: neither a drop-in nor {D} sets it, so no card is "
       "served; " + unitAdvice},
      {"the default file overrides a drop-in",
       "0",
       kShippedDefault,
       {{0, "override.conf", "[Service]\nEnvironment=BEACONCAST_CARDS=2\n"}},
       1,
       "Not started: BEACONCAST_CARDS is 0 in {D} line 9, which overrides the drop-in {E/}override.conf (line 2), so "
       "no card is served; set the number of cards there, or remove that line and set it in the drop-in.\n"},
      {"the default file alone",
       "00",
       "BEACONCAST_CARDS=00\n",
       {},
       1,
       "Not started: BEACONCAST_CARDS is 00 in {D} line 1, so no card is served; set the number of cards there, or "
       "remove that line and set it in the drop-in.\n"},
      {"the last drop-in by name wins, whichever directory",
       "0",
       std::nullopt,
       {{0, "a.conf", "[Service]\nEnvironment=BEACONCAST_CARDS=3\n"},
        {1, "b.conf", "[Service]\nEnvironment=X=1\nEnvironment=\"BEACONCAST_CARDS=0\"\n"}},
       1,
       "Not started: BEACONCAST_CARDS is 0 in the drop-in {R/}b.conf line 3, so no card is served; set the number of "
       "cards there (systemctl edit beaconcast).\n"},
      {"a drop-in in /etc hides /run's of the same name",
       "0",
       std::nullopt,
       {{0, "override.conf", "[Service]\nNice=5\n"}, {1, "override.conf", "[Service]\nEnvironment=BEACONCAST_CARDS=0\n"}},
       1,
       "Not started: BEACONCAST_CARDS is 0 as the unit ships it: neither a drop-in nor {D} sets it, so no card is "
       "served; " + unitAdvice},
      {"empty",
       "",
       "BEACONCAST_CARDS=\n",
       {},
       1,
       "Not started: BEACONCAST_CARDS is empty in {D} line 1; set the number of cards there, or remove that line and "
       "set it in the drop-in.\n"},
      {"unset", std::nullopt, std::nullopt, {}, 1,
       "Not started: BEACONCAST_CARDS is empty from a place this check does not read (systemctl cat beaconcast shows "
       "the unit and its drop-ins); " + unitAdvice},
      {"no number fails",
       "two",
       std::nullopt,
       {{1, "override.conf", "[Service]\nEnvironment=BEACONCAST_CARDS=two\n"}},
       255,
       "Not started: BEACONCAST_CARDS is \"two\" in the drop-in {R/}override.conf line 2, which is no number of "
       "cards; write the number (a whole number above 0) there (systemctl edit beaconcast).\n"},
      {"a sign is no number", "-1", "BEACONCAST_CARDS=-1\n", {}, 255,
       "Not started: BEACONCAST_CARDS is \"-1\" in {D} line 1, which is no number of cards; write the number (a whole "
       "number above 0) there, or remove that line and set it in the drop-in.\n"},
      {"nor is a number with more", "2 cards", std::nullopt, {}, 255,
       "Not started: BEACONCAST_CARDS is \"2 cards\" from a place this check does not read (systemctl cat beaconcast "
       "shows the unit and its drop-ins), which is "
       "no number of cards; write the number (a whole number above 0) with systemctl edit beaconcast "
       "(Environment=BEACONCAST_CARDS=1) or in {D} (BEACONCAST_CARDS=1).\n"},
  };
  // Each case runs with standard error as a plain pipe, so the messages carry no priority prefix.
  // Standard output must stay empty in every case.
  for (const Case& c : cases) {
    const auto result = Run(c, false);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << c.name << ": " << result.err;
    EXPECT_EQ(result.err, Expected(c.message)) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
  }
}

// Under systemd the journal files a skip as a warning and a failure as an
// error; on any other standard error the text stands alone.
TEST_F(CardCountTest, TheJournalGetsThePriority) {
  const struct {
    const char* value;
    const char* priority;
  } cases[] = {{"0", "<4>"}, {"", "<4>"}, {"two", "<3>"}, {"1", ""}};
  for (const auto& c : cases) {
    // The value serves as both the case's name and BEACONCAST_CARDS. No default file or drop-in is
    // written, so only the environment decides.
    const Case run{c.value, c.value, std::nullopt, {}, 0, ""};
    const auto journal = Run(run, true);
    const auto plain = Run(run, false);
    // With the journal, the text matches the plain run's with <4> (warning) for a skip or <3>
    // (error) for a failure in front. The value "1" starts and prints nothing in either run.
    EXPECT_EQ(journal.err, plain.err.empty() ? "" : c.priority + plain.err) << c.value;
    // Without JOURNAL_STREAM, no priority prefix appears.
    EXPECT_EQ(plain.err.find('<'), std::string::npos) << c.value;
  }
}

}  // namespace
