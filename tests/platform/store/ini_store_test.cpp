// SPDX-License-Identifier: Apache-2.0
#include "platform/store/ini_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/store/ini_record.h"
#include "platform/text/text_codec.h"
#include "tests/platform/store/cut_check.h"
#include "tests/platform/store/edit_check.h"
#include "tests/platform/store/ini_forms.h"
#include "tests/support/refuse_locks.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testbed.h"

namespace {

using platform::IniReadInt;
using platform::IniReadString;
using platform::IniWriteString;

class IniStoreTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return temp_ / name; }
  std::wstring WidePath(const std::string& name) const { return platform::Utf8ToWide(Path(name)); }

  void Put(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    }
    closedir(d);
    return names;
  }

  testing_support::TempDir temp_;
  const std::string& dir_ = temp_.path();
};

TEST_F(IniStoreTest, ReadsDefaultsForWhatIsMissing) {
  EXPECT_EQ(IniReadString(WidePath("none.ini"), L"GUID", L"PrpCard0", L"Null", 260), L"Null");
  EXPECT_EQ(IniReadInt(WidePath("none.ini"), L"SequenceNr", L"SeqNr", 0), 0);
  Put("a.ini", "[GUID]\nPrpCard0=\n[SequenceNr]\nSeqNr=abc\n");
  EXPECT_EQ(IniReadString(WidePath("a.ini"), L"GUID", L"PrpCard0", L"Null", 260), L"");
  EXPECT_EQ(IniReadString(WidePath("a.ini"), L"GUID", L"PrpCard1", L"Null", 260), L"Null");
  EXPECT_EQ(IniReadInt(WidePath("a.ini"), L"SequenceNr", L"SeqNr", 7), 0);
  EXPECT_EQ(IniReadInt(WidePath("a.ini"), L"SequenceNr", L"Other", 7), 7);
  // A directory or a FIFO in the file's place reads as missing, without blocking.
  mkdir(Path("dir.ini").c_str(), 0755);
  mkfifo(Path("fifo.ini").c_str(), 0644);
  EXPECT_EQ(IniReadInt(WidePath("dir.ini"), L"SequenceNr", L"SeqNr", 5), 5);
  EXPECT_EQ(IniReadInt(WidePath("fifo.ini"), L"SequenceNr", L"SeqNr", 5), 5);
}

// What a number read tells beside the number, and the one rule for "the
// file holds a number": IniReadInt and recovery's HoldsNumber agree on
// every case. A file that cannot be read says why.
TEST_F(IniStoreTest, ANumberReadTellsWhatTheFileHeld) {
  using platform::NumberRead;
  mkdir(Path("dir.ini").c_str(), 0755);
  mkfifo(Path("fifo.ini").c_str(), 0644);
  const struct {
    const char* name;
    std::optional<std::string> content;  // nothing: the file is not made here
    NumberRead read;
    int32_t value;
  } cases[] = {
      {"none.ini", std::nullopt, NumberRead::kNoFile, -1},
      {"dir.ini", std::nullopt, NumberRead::kUnreadable, -1},
      {"fifo.ini", std::nullopt, NumberRead::kUnreadable, -1},
      {"empty.ini", "", NumberRead::kNoSection, -1},
      {"other.ini", "[Other]\nSeqNr=5\n", NumberRead::kNoSection, -1},
      {"nokey.ini", "[SequenceNr]\nSeqNo=5\n", NumberRead::kNoKey, -1},
      {"letters.ini", "[SequenceNr]\nSeqNr=abc\n", NumberRead::kNoNumber, 0},
      {"number.ini", "[SequenceNr]\nSeqNr=41\n", NumberRead::kNumber, 41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) Put(c.name, *c.content);
    const platform::ProfileNumber read = platform::IniReadNumber(WidePath(c.name), L"SequenceNr", L"SeqNr", -1);
    EXPECT_EQ(read.read, c.read);
    EXPECT_EQ(read.value, c.value);
    EXPECT_EQ(read.problem.empty(), c.read != NumberRead::kUnreadable) << read.problem;
    EXPECT_EQ(IniReadInt(WidePath(c.name), L"SequenceNr", L"SeqNr", -1), c.value);
    if (c.content) {
      EXPECT_EQ(platform::HoldsNumber(*c.content, "SequenceNr", "SeqNr"), read.Readable());
    }
  }
}

// Every number inside the signed 32-bit range reads back as itself; one
// beyond it reads as the nearer limit and says so. Recovery's HoldsNumber
// takes exactly what IniReadInt reads for a number.
TEST_F(IniStoreTest, NumbersReadAsThemselvesInsideTheRangeAndAsItsLimitsBeyond) {
  using platform::NumberRead;
  constexpr int32_t kMax = 2147483647, kMin = -kMax - 1;
  const struct {
    const char* value;
    NumberRead read;
    int32_t number;
  } cases[] = {
      {"0", NumberRead::kNumber, 0},
      {"1", NumberRead::kNumber, 1},
      {"65535", NumberRead::kNumber, 65535},
      {"65536", NumberRead::kNumber, 65536},
      {"-1", NumberRead::kNumber, -1},
      {"-65535", NumberRead::kNumber, -65535},
      {"2147483647", NumberRead::kNumber, kMax},
      {"-2147483648", NumberRead::kNumber, kMin},
      {"+7", NumberRead::kNumber, 7},
      {"007", NumberRead::kNumber, 7},
      {"41 ; by hand", NumberRead::kNumber, 41},
      {"\"2600\"", NumberRead::kNumber, 2600},
      {"\" -5 \"", NumberRead::kNumber, -5},
      {"\xC2\xA0" "12", NumberRead::kNumber, 12},
      {"2147483648", NumberRead::kOutOfRange, kMax},
      {"-2147483649", NumberRead::kOutOfRange, kMin},
      {"99999999999999999999999999", NumberRead::kOutOfRange, kMax},
      {"-99999999999999999999999999", NumberRead::kOutOfRange, kMin},
      {"abc", NumberRead::kNoNumber, 0},
      {"", NumberRead::kNoNumber, 0},
      {"\"\"", NumberRead::kNoNumber, 0},
      {"-", NumberRead::kNoNumber, 0},
      {"+-1", NumberRead::kNoNumber, 0},
      {"\xD9\xA3", NumberRead::kNoNumber, 0},  // an Arabic-Indic three: no ASCII digit
  };
  const std::wstring path = WidePath("s.ini");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string content = std::string("[SequenceNr]\nSeqNr=") + c.value + "\n";
    Put("s.ini", content);
    const platform::ProfileNumber read = platform::IniReadNumber(path, L"SequenceNr", L"SeqNr", -1);
    EXPECT_EQ(read.read, c.read);
    EXPECT_EQ(read.value, c.number);
    EXPECT_EQ(IniReadInt(path, L"SequenceNr", L"SeqNr", -1), c.number);
    EXPECT_EQ(platform::HoldsNumber(content, "SequenceNr", "SeqNr"), c.read != NumberRead::kNoNumber);
    if (c.read == NumberRead::kNumber) {
      ASSERT_EQ(IniWriteString(path, L"SequenceNr", L"SeqNr", std::to_wstring(c.number)), 0);
      EXPECT_EQ(IniReadInt(path, L"SequenceNr", L"SeqNr", -1), c.number);
    }
  }
}

// The forms operators' tools leave, through the store as the sender uses
// it: rewritten in place, after its record, with only the digits changed;
// a missing section added in the file's encoding and line ends.
TEST_F(IniStoreTest, EveryFormIsRewrittenInItsOwnEncodingAndLineEnds) {
  for (const ini_forms::Form& form : ini_forms::Forms()) {
    SCOPED_TRACE(form.name);
    const std::wstring path = WidePath("s.ini");
    Put("s.ini", ini_forms::SequenceFile(form, 2600));
    struct stat before, after;
    ASSERT_EQ(stat(Path("s.ini").c_str(), &before), 0);
    EXPECT_EQ(IniReadInt(path, L"SequenceNr", L"SeqNr", -1), 2600);
    ASSERT_EQ(IniWriteString(path, L"SequenceNr", L"SeqNr", L"2601"), 0);
    EXPECT_EQ(Get("s.ini"), ini_forms::SequenceFile(form, 2601));
    ASSERT_EQ(stat(Path("s.ini").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    const std::wstring head = ini_forms::Head(form);
    Put("s.ini", ini_forms::File(form, head));
    ASSERT_EQ(IniWriteString(path, L"SequenceNr", L"SeqNr", L"1"), 0);
    EXPECT_EQ(Get("s.ini"), ini_forms::File(form, head + L"[SequenceNr]" + form.eol + L"SeqNr=1" + form.eol));
  }
}

TEST_F(IniStoreTest, LongValuesAreCutToTheCapacity) {
  Put("c.ini", "[GUID]\nPrpCard0=" + std::string(300, 'g') + "\n");
  EXPECT_EQ(IniReadString(WidePath("c.ini"), L"GUID", L"PrpCard0", L"Null", 260), std::wstring(259, L'g'));
  Put("line.ini", "[GUID]\nPrpCard0=" + std::string(1 << 20, 'x') + "\nPrpCard1=after\n");
  EXPECT_EQ(IniReadString(WidePath("line.ini"), L"GUID", L"PrpCard0", L"Null", 260).size(), 259u);
  EXPECT_EQ(IniReadString(WidePath("line.ini"), L"GUID", L"PrpCard1", L"Null", 260), L"after");
}

TEST_F(IniStoreTest, WriteCreatesA0644FileWhateverTheUmask) {
  const mode_t old = umask(077);
  ASSERT_EQ(0, IniWriteString(WidePath("s.ini"), L"SequenceNr", L"SeqNr", L"1"));
  umask(old);
  EXPECT_EQ(Get("s.ini"), "[SequenceNr]\nSeqNr=1\n");
  struct stat st;
  ASSERT_EQ(stat(Path("s.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Entries(), std::set<std::string>{"s.ini"});
}

TEST_F(IniStoreTest, WriteKeepsEveryOtherByteAndThePermissionBits) {
  const std::string before = "; cards\r\n[Other]\r\nKey = value \r\n\r\n[SequenceNr]\r\nSeqNr=41\r\nNote=x\r\n";
  Put("s.ini", before);
  chmod(Path("s.ini").c_str(), 0600);
  ASSERT_EQ(0, IniWriteString(WidePath("s.ini"), L"SequenceNr", L"SeqNr", L"42"));
  std::string expected = before;
  expected.replace(expected.find("41"), 2, "42");
  EXPECT_EQ(Get("s.ini"), expected);
  struct stat st;
  ASSERT_EQ(stat(Path("s.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A sequence file kept elsewhere through a link (a read-only root with a
// data partition): a trusted link is read and written through, its target
// updated in its own directory with every other entry kept; a link planted
// by another user is never followed and counts as no file.
TEST_F(IniStoreTest, LinksAreFollowedOnlyWhenTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give links other owners";
  constexpr uid_t kOther = 65534;
  const std::string stored = "[SequenceNr]\nSeqNr=41\n[Keep]\nA=1\n";
  const struct Case {
    const char* name;
    uid_t workOwner;             // owner of the directory that holds the link
    uid_t linkOwner;             // owner of the link
    std::vector<std::pair<std::string, std::string>> links;  // work/s.ini first, then links it leads through
    bool targetExists;
    bool trusted;
  } cases[] = {
      {"a root's link into another directory", 0, 0, {{"s.ini", "DATA/s.ini"}}, true, true},
      {"a relative link", 0, 0, {{"s.ini", "../data/s.ini"}}, true, true},
      {"a link to a link", 0, 0, {{"s.ini", "l2"}, {"l2", "DATA/s.ini"}}, true, true},
      {"a link whose target is still to be made", 0, 0, {{"s.ini", "DATA/s.ini"}}, false, true},
      {"the directory owner's link", kOther, kOther, {{"s.ini", "DATA/s.ini"}}, true, true},
      {"another user's link", 0, kOther, {{"s.ini", "DATA/s.ini"}}, true, false},
      {"another user's link behind a trusted one", 0, kOther, {{"s.ini", "l2"}, {"l2", "DATA/s.ini"}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir root;
    const std::string work = root / "work", data = root / "data";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(chown(work.c_str(), c.workOwner, c.workOwner), 0);
    const std::string target = data + "/s.ini";
    if (c.targetExists) std::ofstream(target) << stored;
    for (size_t i = 0; i < c.links.size(); ++i) {
      std::string to = c.links[i].second;
      if (to.rfind("DATA", 0) == 0) to = data + to.substr(4);
      const std::string link = work + "/" + c.links[i].first;
      ASSERT_EQ(symlink(to.c_str(), link.c_str()), 0);
      // The last link of a chain is the one whose owner is under test.
      ASSERT_EQ(lchown(link.c_str(), i + 1 == c.links.size() ? c.linkOwner : 0, 0), 0);
    }
    const std::wstring path = platform::Utf8ToWide(work + "/s.ini");

    const int32_t before = c.trusted && c.targetExists ? 41 : 0;
    EXPECT_EQ(IniReadInt(path, L"SequenceNr", L"SeqNr", 0), before);
    ASSERT_EQ(IniWriteString(path, L"SequenceNr", L"SeqNr", L"42"), 0);
    EXPECT_EQ(IniReadInt(path, L"SequenceNr", L"SeqNr", 0), 42);

    std::ifstream in(target);
    std::stringstream targetNow;
    targetNow << in.rdbuf();
    struct stat st;
    if (c.trusted) {
      EXPECT_EQ(targetNow.str(), c.targetExists ? "[SequenceNr]\nSeqNr=42\n[Keep]\nA=1\n" : "[SequenceNr]\nSeqNr=42\n");
      ASSERT_EQ(lstat((work + "/s.ini").c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    } else {
      // Neither followed nor copied: a new file stands where the untrusted
      // link stood, and the file it pointed at is as it was.
      EXPECT_EQ(targetNow.str(), stored);
      const std::string replaced = work + "/" + c.links.back().first;
      ASSERT_EQ(lstat(replaced.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      std::ifstream fresh(replaced);
      std::stringstream freshNow;
      freshNow << fresh.rdbuf();
      EXPECT_EQ(freshNow.str(), "[SequenceNr]\nSeqNr=42\n");
    }
  }
}

// A message names the file an administrator edits: the one the links lead
// to, with the key's line; a file that cannot be read has no line.
TEST_F(IniStoreTest, AKeysPlaceIsTheLinkedFileAndItsLine) {
  Put("real.ini", "[GUID]\n\nPrpCard0=c1\n");
  ASSERT_EQ(symlink(Path("real.ini").c_str(), Path("link.ini").c_str()), 0);
  char* real = realpath(Path("real.ini").c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(platform::IniResolvedPath(WidePath("link.ini")), real);
  free(real);
  EXPECT_EQ(platform::IniKeyLine(WidePath("link.ini"), L"GUID", L"PrpCard0"), 3u);
  EXPECT_EQ(platform::IniKeyLine(WidePath("link.ini"), L"GUID", L"PrpCard1"), 0u);
  EXPECT_EQ(platform::IniResolvedPath(WidePath("none.ini")), Path("none.ini"));
  EXPECT_EQ(platform::IniKeyLine(WidePath("none.ini"), L"GUID", L"PrpCard0"), 0u);
}

TEST_F(IniStoreTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  Put("s.ini", "[SequenceNr]\nSeqNr=41\n");
  if (testing_support::Shell("chattr +i " + Path("s.ini") + " 2>/dev/null") != 0) {
    GTEST_SKIP() << "chattr +i is not available here";
  }
  EXPECT_NE(0, IniWriteString(WidePath("s.ini"), L"SequenceNr", L"SeqNr", L"42"));
  EXPECT_EQ(Get("s.ini"), "[SequenceNr]\nSeqNr=41\n");
  EXPECT_EQ(Entries(), std::set<std::string>{"s.ini"});
  testing_support::Shell("chattr -i " + Path("s.ini"));
  EXPECT_EQ(0, IniWriteString(WidePath("s.ini"), L"SequenceNr", L"SeqNr", L"43"));
  EXPECT_EQ(Get("s.ini"), "[SequenceNr]\nSeqNr=43\n");
  // A directory that cannot take the temporary file.
  EXPECT_NE(0, IniWriteString(WidePath("missing/s.ini"), L"SequenceNr", L"SeqNr", L"1"));
}

// Runs `body` in a child process as user and group `id`, without
// supplementary groups; its exit status, or -1.
int RunAs(uid_t id, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) _exit(255);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A directory the writer may not change (root's, mode 755) holding a file
// the writer may write: the file is rewritten in place, as it grows and as
// it shrinks, with its other entries kept. Only when the file itself is
// read-only does the write fail, with the cause and the file untouched.
TEST_F(IniStoreTest, AWritableFileInADirectoryThatIsNotWritableIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write as another user";
  constexpr uid_t kUser = 65534;
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  Put("s.ini", "[Keep]\r\nA=1\r\n[SequenceNr]\r\nSeqNr=9\r\nB=2\r\n");
  ASSERT_EQ(chown(Path("s.ini").c_str(), kUser, kUser), 0);
  const auto write = [&](const wchar_t* value) {
    return RunAs(kUser, [&] { return IniWriteString(WidePath("s.ini"), L"SequenceNr", L"SeqNr", value); });
  };
  for (const wchar_t* value : {L"10", L"65535", L"0", L"1"}) {
    ASSERT_EQ(write(value), 0) << platform::WideToUtf8(value);
    EXPECT_EQ(Get("s.ini"), "[Keep]\r\nA=1\r\n[SequenceNr]\r\nSeqNr=" + platform::WideToUtf8(value) + "\r\nB=2\r\n");
  }
  EXPECT_EQ(Entries(), std::set<std::string>{"s.ini"});

  ASSERT_EQ(chmod(Path("s.ini").c_str(), 0444), 0);
  EXPECT_EQ(write(L"2"), EACCES);
  EXPECT_EQ(Get("s.ini"), "[Keep]\r\nA=1\r\n[SequenceNr]\r\nSeqNr=1\r\nB=2\r\n");
}

// An existing file is rewritten in place, as it grows, keeps its length and
// shrinks: it stays the same file (a second name for it sees every value),
// beside it only its record.
TEST_F(IniStoreTest, AnExistingFileIsRewrittenInPlace) {
  const std::string keep = "\r\n[Keep]\r\nA=1\r\n";
  Put("s.ini", "[SequenceNr]\r\nSeqNr=9" + keep);
  ASSERT_EQ(link(Path("s.ini").c_str(), Path("twin").c_str()), 0);
  for (const char* value : {"10", "11", "65535", "0", "-1", "5"}) {
    ASSERT_EQ(IniWriteString(WidePath("s.ini"), L"SequenceNr", L"SeqNr", platform::Utf8ToWide(value)), 0);
    EXPECT_EQ(Get("twin"), "[SequenceNr]\r\nSeqNr=" + std::string(value) + keep) << value;
  }
  EXPECT_EQ(Entries(), (std::set<std::string>{"s.ini", "twin", ".s.ini.inistore-record"}));
  // A record the writer may not use (left by a run as another user) gives
  // way to one of its own; the file is still rewritten in place.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(Path(".s.ini.inistore-record").c_str(), 65534, 65534), 0);
    ASSERT_EQ(IniWriteString(WidePath("s.ini"), L"SequenceNr", L"SeqNr", L"6"), 0);
    EXPECT_EQ(Get("twin"), "[SequenceNr]\r\nSeqNr=6" + keep);
    struct stat st;
    ASSERT_EQ(stat(Path(".s.ini.inistore-record").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(Entries(), (std::set<std::string>{"s.ini", "twin", ".s.ini.inistore-record"}));
  }
  // Too large for the record: replaced by a new file, the content as exact.
  const std::string large = "[SequenceNr]\nSeqNr=1\n[Big]\nB=" + std::string(3000, 'b') + "\n";
  Put("large.ini", large);
  ASSERT_EQ(IniWriteString(WidePath("large.ini"), L"SequenceNr", L"SeqNr", L"2"), 0);
  EXPECT_EQ(Get("large.ini"), "[SequenceNr]\nSeqNr=2\n[Big]\nB=" + std::string(3000, 'b') + "\n");
}

// A rewrite cut short by a power cut, as the next start finds the file: the
// start-up recovery completes it from the record before the number is read,
// and leaves alone what someone changed while the writer was stopped, and
// anything it cannot trust.
TEST_F(IniStoreTest, StartUpCompletesARewriteCutShortAndNothingElse) {
  const std::string before = "[SequenceNr]\r\nSeqNr=99\r\n[Keep]\r\nA=1\r\n";
  const std::string after = "[SequenceNr]\r\nSeqNr=100\r\n[Keep]\r\nA=1\r\n";
  const std::string noise = [&] {
    std::string bytes(before.size(), '\0');
    std::mt19937 random(7);
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  }();
  const std::string edited = "[SequenceNr]\r\nSeqNr=5\r\n";
  // Overwrites the file's bytes, keeping the file itself.
  const auto overwrite = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  // A power cut before the note that the write completed reached the device.
  const auto dropNote = [](const std::string& record) {
    std::fstream f(record, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(platform::kNoteOffset);
    f.write(std::string(platform::kNoteSize, '\0').data(), platform::kNoteSize);
  };
  const auto spoilRecord = [](const std::string& record) {
    std::fstream f(record, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(100);
    f.put('!');
  };
  const struct Case {
    const char* name;
    std::function<void(const std::string& file, const std::string& record)> cut;
    std::optional<std::string> expected;  // the file after the start-up; nothing: no file
  } cases[] = {
      {"a destroyed block", [&](auto& file, auto&) { overwrite(file, noise); }, after},
      {"the new bytes at the old length, a cut before the write was noted",
       [&](auto& file, auto& record) {
         overwrite(file, after.substr(0, before.size()));
         dropNote(record);
       },
       after},
      {"the same bytes written after the write was noted (an edit)",
       [&](auto& file, auto&) { overwrite(file, after.substr(0, before.size())); }, after.substr(0, before.size())},
      {"the old content, untouched", [&](auto& file, auto&) { overwrite(file, before); }, before},
      {"the new content, done", [&](auto&, auto&) {}, after},
      {"someone's edit", [&](auto& file, auto&) { overwrite(file, edited); }, edited},
      {"another file in its place, made later",
       [&](auto& file, auto&) {
         unlink(file.c_str());
         usleep(20000);  // a birth time of its own, even with a coarse clock
         overwrite(file, noise);
       },
       noise},
      {"no file", [&](auto& file, auto&) { unlink(file.c_str()); }, std::nullopt},
      {"a spoiled record",
       [&](auto& file, auto& record) {
         overwrite(file, noise);
         spoilRecord(record);
       },
       noise},
      {"a record of another user",
       [&](auto& file, auto& record) {
         overwrite(file, noise);
         ASSERT_EQ(chown(record.c_str(), 65534, 65534), 0);
       },
       noise},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const std::string file = dir / "s.ini", record = dir / ".s.ini.inistore-record";
    const std::wstring path = platform::Utf8ToWide(file);
    std::ofstream(file, std::ios::binary) << before;
    ASSERT_EQ(IniWriteString(path, L"SequenceNr", L"SeqNr", L"100"), 0);
    c.cut(file, record);
    platform::IniRecover(path);
    std::ifstream in(file, std::ios::binary);
    ASSERT_EQ(in.good(), c.expected.has_value());
    if (!c.expected) continue;
    std::stringstream now;
    now << in.rdbuf();
    EXPECT_EQ(now.str(), *c.expected);
  }

  // A record of another size (its making cut short) is made whole by the
  // next write and serves as well.
  Put("s.ini", before);
  Put(".s.ini.inistore-record", std::string(10000, 'r'));
  ASSERT_EQ(IniWriteString(WidePath("s.ini"), L"SequenceNr", L"SeqNr", L"100"), 0);
  overwrite(Path("s.ini"), noise);
  platform::IniRecover(WidePath("s.ini"));
  EXPECT_EQ(Get("s.ini"), after);
}

// Without /proc an unnamed file cannot be given a name; the write then goes
// through a named temporary file instead of failing every time.
TEST_F(IniStoreTest, WritesWithoutProcToo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      _exit(2);
    }
    _exit(IniWriteString(WidePath("s.ini"), L"SequenceNr", L"SeqNr", L"2") == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Get("s.ini"), "[SequenceNr]\nSeqNr=2\n");
  EXPECT_EQ(Entries(), std::set<std::string>{"s.ini"});  // a new file: no record yet
}

TEST_F(IniStoreTest, PathsOfAnyLength) {
  std::string deep = dir_;
  for (int i = 0; i < 12; ++i) {
    deep += "/" + std::string(40, static_cast<char>('a' + i));
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  const std::wstring path = platform::Utf8ToWide(deep + "/TandixSequenceNr0.ini");
  ASSERT_GT(path.size(), 500u);
  ASSERT_EQ(0, IniWriteString(path, L"SequenceNr", L"SeqNr", L"-7"));
  EXPECT_EQ(IniReadInt(path, L"SequenceNr", L"SeqNr", 0), -7);
}

// A writer killed at any moment leaves either the old or the new file,
// complete: never a torn or empty one.
TEST_F(IniStoreTest, AKilledWriterNeverLeavesAHalfWrittenFile) {
  const std::wstring path = WidePath("s.ini");
  Put("s.ini", "[Other]\nKeep=me\n[SequenceNr]\nSeqNr=0\n");
  // One write that completes, whatever the kills below leave: the file has
  // its record.
  ASSERT_EQ(IniWriteString(path, L"SequenceNr", L"SeqNr", L"0"), 0);
  std::mt19937 random(12345);
  int32_t last = 0;
  for (int round = 0; round < 100; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int32_t n = last + 1;; ++n) IniWriteString(path, L"SequenceNr", L"SeqNr", std::to_wstring(n));
    }
    usleep(200 + random() % 3000);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const std::string content = Get("s.ini");
    const int32_t now = IniReadInt(path, L"SequenceNr", L"SeqNr", -1);
    ASSERT_EQ(content, "[Other]\nKeep=me\n[SequenceNr]\nSeqNr=" + std::to_string(now) + "\n") << "round " << round;
    ASSERT_GE(now, last);
    last = now;
  }
  // A writer killed between naming its new file and renaming it can leave
  // that file behind; the start-up tidy removes those, and never an
  // operator's file that merely looks like one.
  const std::set<std::string> lookAlikes = {".s.ini.backup", ".s.ini.old123", ".s.ini.abcdef", ".s.ini.swp",
                                            "s.ini.tmp", ".s.ini.inistore-tmp-keep"};
  for (const std::string& name : lookAlikes) Put(name, "x");
  platform::IniRecover(path);
  std::set<std::string> expected = lookAlikes;
  expected.insert({"s.ini", ".s.ini.inistore-record"});
  EXPECT_EQ(Entries(), expected);
}

// Temporary files of earlier versions (".<name>." and six random letters and
// digits) are removed where the name looks random and the content is a
// sequence file's or empty; one a person might have chosen is said and
// left, and nothing else of such a name is touched.
TEST_F(IniStoreTest, TidiesEarlierVersionsTemporaryFilesAndOnlyThose) {
  const std::string numbered = "[SequenceNr]\nSeqNr=4711\n";
  const struct Case {
    const char* name;
    std::string content;
    bool removed, said;
  } cases[] = {
      {".s.ini.aB3xQz", numbered, true, true},
      {".s.ini.Q7rT0w", "", true, true},
      {".s.ini.k2LmZ9", "[Other]\nKeep=me\n" + numbered, true, true},
      {".s.ini.backup", numbered, false, true},
      {".s.ini.old123", numbered, false, true},
      {".s.ini.Backup", numbered, false, true},
      {".s.ini.BACKUP", numbered, false, true},
      {".s.ini.Xy12ab", "notes of the night shift\n", false, false},
      {".s.ini.Xy12a", numbered, false, false},
      {".t.ini.aB3xQz", numbered, false, false},
  };
  Put("s.ini", numbered);
  for (const Case& c : cases) Put(c.name, c.content);
  // A second name for the same file: not a temporary file's.
  Put(".s.ini.Hl9kPq", numbered);
  ASSERT_EQ(link(Path(".s.ini.Hl9kPq").c_str(), Path("s.ini-hardlink").c_str()), 0);
  const std::string said = platform::IniRecover(WidePath("s.ini"), L"SequenceNr", L"SeqNr");
  for (const Case& c : cases) {
    EXPECT_EQ(access(Path(c.name).c_str(), F_OK) != 0, c.removed) << c.name;
    EXPECT_EQ(said.find(c.name) != std::string::npos, c.said) << c.name << " in: " << said;
  }
  EXPECT_EQ(access(Path(".s.ini.Hl9kPq").c_str(), F_OK), 0);
  EXPECT_EQ(Get("s.ini"), numbered);
}

}  // namespace

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the bytes into the file itself, in place, as an editor that keeps
// the file does (and as a destroyed block does).
void WriteInPlace(const std::string& path, const std::string& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes.size())), 0);
}

std::string Garbage(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The faults the store had, each as the next start found the file: a file
// with a byte that is not UTF-8 lost its number to a destroyed block; an
// operator's edit in place, or a backup copied over a removed file, was put
// back; a plain edit soon after a number grew a digit was taken for a cut
// write. Lines moved (the sections put in another order) leave most bytes
// of their sector where none of the write's contents has them, yet they are
// an edit, not a destroyed block. A key or section removed in place after
// a write noted complete leaves the start of the write's content, but the
// note tells that no cut left it so: it stays removed.
TEST(IniStoreRecovery, KeepsWhatItCannotProveItsOwnAndRepairsItsOwnInAnyEncoding) {
  // The file's bytes replaced in place by garbage of the same length.
  const auto Destroyed = [](unsigned seed) {
    return [seed](const std::string& path, const std::string& after) {
      WriteInPlace(path, Garbage(after.size(), seed));
      return after;
    };
  };
  // The file edited in place, later than a cut write's window, after a
  // write whose note a power cut took.
  const auto EditedAfterACut = [](const std::string& edited) {
    return [edited](const std::string& path, const std::string& after) {
      const std::string record = path.substr(0, path.rfind('/')) + "/.TandixSequenceNr0.ini.inistore-record";
      WriteInPlace(record, edit_check::WithoutNote(ReadFile(record), after, true));
      WriteInPlace(path, edited);
      return edited;
    };
  };
  // The file edited in place after a write noted complete.
  const auto Edited = [](const std::string& edited) {
    return [edited](const std::string& path, const std::string&) {
      WriteInPlace(path, edited);
      return edited;
    };
  };
  const auto runs = edit_check::Kinds()[4];
  ASSERT_EQ(runs.value, L"10000");
  const struct Case {
    const char* name;
    std::string seed;           // the file before the writes
    std::vector<std::wstring> writes;  // the sender's writes
    std::function<std::string(const std::string& path, const std::string& after)> then;  // gives the file it expects
  } cases[] = {
      {"a destroyed block in a Latin-1 file",
       "; Z\xe4hler Karte 0\n[SequenceNr]\nSeqNr=48211\n",
       {L"48212", L"48213"},
       Destroyed(1)},
      {"a destroyed block in a file ending in a DOS end-of-file byte",
       "[SequenceNr]\r\nSeqNr=48211\r\n\x1a",
       {L"48212", L"48213"},
       Destroyed(2)},
      {"a destroyed block in a file with a form feed",
       "; page\f\n[SequenceNr]\nSeqNr=48211\n",
       {L"48212", L"48213"},
       Destroyed(3)},
      {"a Latin-1 file emptied in place: someone's, left, numbering from 0",
       "; Gr\xfc\xdf" "e\n[SequenceNr]\nSeqNr=48211\n",
       {L"48212", L"48213"},
       [](const std::string& path, const std::string&) {
         WriteInPlace(path, "");
         return std::string();
       }},
      {"a UTF-16 file, destroyed",
       std::string("\xFF\xFE[\0S\0e\0q\0u\0e\0n\0c\0e\0N\0r\0]\0\n\0S\0e\0q\0N\0r\0=\0" "1\0\n\0", 40),
       {L"48213"},
       Destroyed(4)},
      {"an operator's edit in place, same length, in an ISO-8859-1 editor",
       "; Z\xc3\xa4hler\n[SequenceNr]\nSeqNr=1202\n",
       {L"1203"},
       [](const std::string& path, const std::string&) {
         const std::string edited = "; Z\xe4" "hler \n[SequenceNr]\nSeqNr=5000\n";
         WriteInPlace(path, edited);
         return edited;
       }},
      {"a backup copied over the removed file",
       "; Z\xe4hler\n[SequenceNr]\nSeqNr=1202\n",
       {L"1203"},
       [](const std::string& path, const std::string&) {
         const std::string backup = "; Z\xe4hler\n[SequenceNr]\nSeqNr=5000\n";
         unlink(path.c_str());
         std::ofstream(path, std::ios::binary) << backup;
         return backup;
       }},
      {"one '=' deleted after 9999 -> 10000, which reads as a sector mix",
       runs.before,
       {L"10000"},
       [](const std::string& path, const std::string& after) {
         std::string edited = after;
         edited.erase(600, 1);
         WriteInPlace(path, edited);
         return edited;
       }},
      {"the sections put in another order, the number set ahead",
       "[Station]\nName=Substation-North\nBay=7\n[SequenceNr]\nSeqNr=5000\n",
       {L"5001"},
       EditedAfterACut("[SequenceNr]\nSeqNr=6000\n[Station]\nName=Substation-North\nBay=7\n")},
      {"the sections put in another order",
       "[Station]\nName=Substation-North\nBay=7\n[SequenceNr]\nSeqNr=5000\n",
       {L"5001"},
       EditedAfterACut("[SequenceNr]\nSeqNr=5001\n[Station]\nName=Substation-North\nBay=7\n")},
      {"the SeqNr line deleted", "[SequenceNr]\nSeqNr=5000\n", {L"5001"}, Edited("[SequenceNr]\n")},
      {"the [SequenceNr] section deleted", "[Station]\nName=North\n[SequenceNr]\nSeqNr=5000\n", {L"5001"},
       Edited("[Station]\nName=North\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const std::string file = dir / "TandixSequenceNr0.ini";
    const std::wstring path = platform::Utf8ToWide(file);
    std::ofstream(file, std::ios::binary) << c.seed;
    // A first write in place makes the record.
    ASSERT_EQ(IniWriteString(path, L"SequenceNr", L"SeqNr", L"1"), 0);
    WriteInPlace(file, c.seed);
    for (const std::wstring& value : c.writes) ASSERT_EQ(IniWriteString(path, L"SequenceNr", L"SeqNr", value), 0);
    const std::string expected = c.then(file, ReadFile(file));
    const std::string said = platform::IniRecover(path);
    EXPECT_EQ(ReadFile(file), expected) << said;
    EXPECT_FALSE(said.empty());
  }
}

// Random edits as an operator's editor makes them, after each kind of last
// write: recovery undoes none (a few hundred per kind here; scripts/edits.sh
// runs many).
TEST(IniStoreRecovery, RandomEditsAfterTheLastWriteStay) {
  uint64_t seed = 20261212;
  for (const auto& kind : edit_check::Kinds()) {
    testing_support::TempDir dir;
    const edit_check::Tally tally = edit_check::Run(dir.path(), kind, 300, seed++);
    EXPECT_EQ(tally.undone, 0) << kind.name << ", first: " << tally.firstUndone;
    EXPECT_EQ(tally.wrong, 0) << kind.name << ", first: " << tally.firstUndone;
  }
}

// Every state a power cut can leave while the store rewrites a file in place
// (tests/platform/store/cut_check.h: each changed sector old, new, zeroed or
// garbage, at either length; the digits at every position across a sector
// boundary; five encodings; growing, same-length and wrapping writes): the
// start-up never continues behind the older of the write's numbers.
// scripts/cuts.sh samples more where many sectors change.
TEST(IniStoreRecovery, NoCutStateGoesBack) {
  testing_support::TempDir dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  cut_check::Options options;
  options.samplesBeyond = 16;
  for (const cut_check::Tally& tally : cut_check::Run(dir.path(), options, 20261213)) {
    EXPECT_GT(tally.states, 0) << tally.name;
    EXPECT_EQ(tally.behind, 0) << tally.name << ", first: " << tally.first;
    EXPECT_EQ(tally.damaged, 0) << tally.name << ", first: " << tally.first;
  }
}

// A write that changes two sectors ("50|99" to "51|00", the digits across a
// sector boundary) flushes its record before the file's bytes: a device
// with a volatile write cache may keep one sector of the file and lose the
// other, and the record of that write, not the one before, must be there to
// put it right (the power-cut harness cuts such writes on the device; here,
// the state it leaves). The file reads 5000, behind the write-back of 5099
// that had returned, until the record completes it.
TEST(IniStoreRecovery, AWriteAcrossTwoSectorsIsCompletedFromItsOwnRecord) {
  testing_support::TempDir dir;
  const std::string file = dir / "TandixSequenceNr0.ini", record = dir / ".TandixSequenceNr0.ini.inistore-record";
  const std::wstring path = platform::Utf8ToWide(file);
  constexpr size_t kSector = 512;
  const std::string head = "; " + std::string(488, 'c') + "\n[SequenceNr]\nSeqNr=";
  ASSERT_EQ(head.size(), kSector - 2);
  std::ofstream(file, std::ios::binary) << head + "5098\n[Station]\nName=Substation-North\n";
  ASSERT_EQ(IniWriteString(path, L"SequenceNr", L"SeqNr", L"5099"), 0);
  const std::string returned = ReadFile(file);
  ASSERT_EQ(IniWriteString(path, L"SequenceNr", L"SeqNr", L"5100"), 0);
  // The record as the flush before the file's bytes left it: without a note.
  std::string flushed = ReadFile(record);
  flushed.replace(platform::kNoteOffset, platform::kNoteSize, std::string(platform::kNoteSize, '\0'));
  const std::string cut = returned.substr(0, kSector) + ReadFile(file).substr(kSector);
  WriteInPlace(file, cut);
  WriteInPlace(record, flushed);
  const std::string said = platform::IniRecover(path, L"SequenceNr", L"SeqNr");
  EXPECT_EQ(IniReadInt(path, L"SequenceNr", L"SeqNr", 0), 5100) << said;
}

// The start-up's repair of a cut write is a rewrite in place after a record
// of its own, whose old content is the file the cut left. A second power
// cut during the repair, once its record reached the device and before the
// file's bytes did, leaves that file beside a record that calls it the old
// content: the next start must still not go behind the write-back of 5099
// that had returned before the first cut.
TEST(IniStoreRecovery, ACutDuringTheStartUpsRepairGoesNotBack) {
  constexpr size_t kSector = 512;
  const struct Case {
    const char* name;
    std::string before;  // the file before the writes of 5099 and 5100
    std::function<std::string(const std::string& returned, const std::string& last)> cut;  // what the first cut left
  } cases[] = {
      {"the digits across a sector boundary, the second sector new",
       "; " + std::string(488, 'c') + "\n[SequenceNr]\nSeqNr=5098\n[Station]\nName=Substation-North\n",
       [](const std::string& returned, const std::string& last) {
         return returned.substr(0, kSector) + last.substr(kSector);
       }},
      {"the sector of the digits zeroed", "[SequenceNr]\nSeqNr=5098\n; " + std::string(600, 'c') + "\n",
       [](const std::string&, const std::string& last) { return std::string(kSector, '\0') + last.substr(kSector); }},
  };
  // The record as a cut before its note reached the device leaves it.
  const auto dropNote = [](const std::string& record) {
    std::string bytes = ReadFile(record);
    bytes.replace(platform::kNoteOffset, platform::kNoteSize, std::string(platform::kNoteSize, '\0'));
    WriteInPlace(record, bytes);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const std::string file = dir / "TandixSequenceNr0.ini", record = dir / ".TandixSequenceNr0.ini.inistore-record";
    const std::wstring path = platform::Utf8ToWide(file);
    std::ofstream(file, std::ios::binary) << c.before;
    ASSERT_EQ(IniWriteString(path, L"SequenceNr", L"SeqNr", L"5099"), 0);
    const std::string returned = ReadFile(file);
    ASSERT_EQ(IniWriteString(path, L"SequenceNr", L"SeqNr", L"5100"), 0);
    const std::string cut = c.cut(returned, ReadFile(file));
    WriteInPlace(file, cut);
    dropNote(record);
    const std::string repaired = platform::IniRecover(path, L"SequenceNr", L"SeqNr");
    ASSERT_EQ(IniReadInt(path, L"SequenceNr", L"SeqNr", 0), 5100) << repaired;
    // The second cut: the repair's record on the device, the file as before it.
    WriteInPlace(file, cut);
    dropNote(record);
    const std::string said = platform::IniRecover(path, L"SequenceNr", L"SeqNr");
    EXPECT_GE(IniReadInt(path, L"SequenceNr", L"SeqNr", 0), 5099) << said;
  }
}

// Runs `body` in a child process; its exit status.
int InChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child process that runs `setUp` and then holds on until it is killed;
// its id once `setUp` succeeded, else -1.
pid_t HoldInChild(const std::function<bool()>& setUp) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    if (!setUp() || write(ready[1], "r", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte;
  const bool held = child > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (!held && child > 0) waitpid(child, nullptr, 0);
  return held ? child : -1;
}

// One writer at a time: a claim keeps every other writer out, survives the
// store's own writes (a rename of the file too) and ends with its holder,
// even one killed.
TEST(IniStoreLock, AClaimKeepsOtherWritersOutUntilItsHolderDies) {
  testing_support::TempDir dir;
  const std::string file = dir / "TandixSequenceNr0.ini";
  const std::wstring path = platform::Utf8ToWide(file);
  std::ofstream(file) << "[SequenceNr]\nSeqNr=1\n";
  const pid_t holder = HoldInChild([&] {
    // In place, then a value too large for the record: renamed into place.
    return platform::IniClaim(path) == 0 && IniWriteString(path, L"SequenceNr", L"SeqNr", L"2") == 0 &&
           IniWriteString(path, L"Big", L"B", std::wstring(3000, L'b')) == 0 &&
           IniWriteString(path, L"SequenceNr", L"SeqNr", L"3") == 0;
  });
  ASSERT_GT(holder, 0);
  EXPECT_EQ(InChild([&] { return platform::IniClaim(path) == EWOULDBLOCK ? 0 : 1; }), 0);
  EXPECT_EQ(InChild([&] { return IniWriteString(path, L"SequenceNr", L"SeqNr", L"99") == EWOULDBLOCK ? 0 : 1; }), 0);
  EXPECT_EQ(IniReadInt(path, L"SequenceNr", L"SeqNr", 0), 3);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(InChild([&] { return platform::IniClaim(path) == 0 ? 0 : 1; }), 0);
}

// A claim holds between users: the service's user and root, whichever
// comes first, and two runs of one user; where the file is root's, which the
// user may only read, the user's claim is a read lock, which still keeps
// root out, and two runs of the user that may only read it are kept apart
// by the directory's lock. The second is refused its writes too.
TEST(IniStoreLock, AClaimHoldsBetweenUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to claim as another user";
  constexpr uid_t kRoot = 0, kUser = 65534;
  const struct Case {
    const char* name;
    uid_t fileOwner, holder, second;
  } cases[] = {
      {"the user's file: the user holds it, root comes second", kUser, kUser, kRoot},
      {"the user's file: root holds it, the user comes second", kUser, kRoot, kUser},
      {"the user's file: the user holds it, the user comes second", kUser, kUser, kUser},
      {"root's file: the user, who may only read it, holds it, root comes second", kRoot, kUser, kRoot},
      {"root's file: root holds it, the user comes second", kRoot, kRoot, kUser},
      {"root's file: the user holds it, the user comes second", kRoot, kUser, kUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const std::string file = dir / "TandixSequenceNr0.ini";
    const std::wstring path = platform::Utf8ToWide(file);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::ofstream(file) << "[SequenceNr]\nSeqNr=1\n";
    ASSERT_EQ(chown(file.c_str(), c.fileOwner, c.fileOwner), 0);
    const pid_t holder = HoldInChild([&] {
      return setgroups(0, nullptr) == 0 && setresgid(c.holder, c.holder, c.holder) == 0 &&
             setresuid(c.holder, c.holder, c.holder) == 0 && platform::IniClaim(path) == 0;
    });
    ASSERT_GT(holder, 0);
    EXPECT_EQ(RunAs(c.second, [&] { return platform::IniClaim(path); }), EWOULDBLOCK);
    EXPECT_EQ(RunAs(c.second, [&] { return IniWriteString(path, L"SequenceNr", L"SeqNr", L"99"); }), EWOULDBLOCK);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(RunAs(c.second, [&] { return platform::IniClaim(path); }), 0);
    EXPECT_EQ(IniReadInt(path, L"SequenceNr", L"SeqNr", 0), 1);
  }
}

// A claimer in a child process, as a sender is one: it claims the file,
// then stores the next number each time it is asked, until it is killed.
class Claimer {
 public:
  explicit Claimer(const std::wstring& path) {
    int ask[2], answer[2];
    if (pipe(ask) != 0 || pipe(answer) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ask[1]);
      close(answer[0]);
      int result = platform::IniClaim(path);
      for (int32_t n = 100; write(answer[1], &result, sizeof result) == sizeof result; ++n) {
        char byte;
        if (read(ask[0], &byte, 1) != 1) break;
        result = IniWriteString(path, L"SequenceNr", L"SeqNr", std::to_wstring(n));
      }
      _exit(0);
    }
    close(ask[0]);
    close(answer[1]);
    ask_ = ask[1];
    answer_ = answer[0];
    claimed_ = Answer();
  }
  ~Claimer() {
    close(ask_);
    close(answer_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Claimer(const Claimer&) = delete;
  Claimer& operator=(const Claimer&) = delete;

  // What its claim gave: 0 or the errno value (-1 when it could not start).
  int claimed() const { return claimed_; }
  // Its next write: 0 or the errno value.
  int Write() {
    const int result = write(ask_, "w", 1) == 1 ? Answer() : -1;
    if (result == 0) last_ = next_;
    ++next_;
    return result;
  }
  // The number its last write stored.
  int32_t last() const { return last_; }

 private:
  int Answer() {
    int result = -1;
    return read(answer_, &result, sizeof result) == sizeof result ? result : -1;
  }
  pid_t pid_ = -1;
  int ask_ = -1, answer_ = -1;
  int claimed_ = -1;
  int32_t next_ = 100, last_ = -1;
};

// Two directories beside each other, "a" holding the claimed file and "b"
// for other ways to it; the claimed file's path.
struct TwoDirectories {
  testing_support::TempDir root;
  const std::string a = root / "a", b = root / "b";
  const std::string file = a + "/TandixSequenceNr0.ini";
  const std::wstring path = platform::Utf8ToWide(file);
  TwoDirectories() {
    mkdir(a.c_str(), 0755);
    mkdir(b.c_str(), 0755);
  }
};

int ClaimIn(const std::string& path) {
  return InChild([&] { return platform::IniClaim(platform::Utf8ToWide(path)); });
}

// A second claim of the claimed file, however it reaches the file and
// whatever became of the files beside it (the lock files of earlier
// versions, the record): refused while the first claimer lives, and still
// after the first claimer wrote again; granted once it is gone.
TEST(IniStoreLock, ASecondClaimIsRefusedHoweverItReachesTheFile) {
  const auto beside = [](const TwoDirectories& d, const char* marker) {
    return d.a + "/.TandixSequenceNr0.ini" + marker;
  };
  // What is done to a file beside the claimed one.
  const auto removed = [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); };
  const auto directory = [](const std::string& path) {
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  };
  const auto fifo = [](const std::string& path) {
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  };
  const struct Case {
    const char* name;
    // Sets the way up before the claim; gives the path of the second claim.
    std::function<std::string(const TwoDirectories&)> way;
    // Done once the file is claimed, with its claimer at hand.
    std::function<void(const TwoDirectories&, Claimer&)> then;
    bool needsRoot = false;  // for a mount namespace of the second claimer's own
  } cases[] = {
      {"the same path", [](auto& d) { return d.file; }, {}},
      {"a hard link in another directory",
       [](auto& d) {
         EXPECT_EQ(link(d.file.c_str(), (d.b + "/TandixSequenceNr0.ini").c_str()), 0);
         return d.b + "/TandixSequenceNr0.ini";
       },
       {}},
      {"a symbolic link in another directory",
       [](auto& d) {
         EXPECT_EQ(symlink(d.file.c_str(), (d.b + "/TandixSequenceNr0.ini").c_str()), 0);
         return d.b + "/TandixSequenceNr0.ini";
       },
       {}},
      {"a symbolic link to its directory",
       [](auto& d) {
         EXPECT_EQ(symlink(d.a.c_str(), (d.root / "l").c_str()), 0);
         return d.root / "l/TandixSequenceNr0.ini";
       },
       {}},
      {"a bind mount of its directory", [](auto& d) { return "bind:" + d.b + "/TandixSequenceNr0.ini"; }, {}, true},
      {"an earlier version's lock file, removed",
       [&](auto& d) {
         std::ofstream(beside(d, ".inistore-lock"));
         return d.file;
       },
       [&](auto& d, Claimer&) { removed(beside(d, ".inistore-lock")); }},
      {"an earlier version's lock file, replaced by a directory",
       [&](auto& d) {
         std::ofstream(beside(d, ".inistore-lock"));
         return d.file;
       },
       [&](auto& d, Claimer&) { directory(beside(d, ".inistore-lock")); }},
      {"an earlier version's lock file, replaced by a FIFO",
       [&](auto& d) {
         std::ofstream(beside(d, ".inistore-lock"));
         return d.file;
       },
       [&](auto& d, Claimer&) { fifo(beside(d, ".inistore-lock")); }},
      {"its record, removed", [](auto& d) { return d.file; },
       [&](auto& d, Claimer& claimer) {
         ASSERT_EQ(claimer.Write(), 0);
         removed(beside(d, ".inistore-record"));
       }},
      {"its record, replaced by a directory", [](auto& d) { return d.file; },
       [&](auto& d, Claimer& claimer) {
         ASSERT_EQ(claimer.Write(), 0);
         directory(beside(d, ".inistore-record"));
       }},
      {"its record, replaced by a FIFO", [](auto& d) { return d.file; },
       [&](auto& d, Claimer& claimer) {
         ASSERT_EQ(claimer.Write(), 0);
         fifo(beside(d, ".inistore-record"));
       }},
      {"the file itself, removed", [](auto& d) { return d.file; },
       [&](auto& d, Claimer&) { removed(d.file); }},
      {"the file itself, replaced by an editor's rename", [](auto& d) { return d.file; },
       [](auto& d, Claimer&) {
         const std::string edited = d.a + "/edited";
         std::ofstream(edited) << "[SequenceNr]\nSeqNr=5000\n";
         ASSERT_EQ(rename(edited.c_str(), d.file.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) {
      printf("not run without root: %s\n", c.name);
      continue;
    }
    TwoDirectories d;
    std::ofstream(d.file) << "[SequenceNr]\nSeqNr=1\n";
    std::string second = c.way(d);
    // A bind mount of "a" on "b", seen only by the second claimer.
    const bool bind = second.rfind("bind:", 0) == 0;
    if (bind) second.erase(0, 5);
    const auto claim = [&] {
      return InChild([&] {
        if (bind && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                     mount(d.a.c_str(), d.b.c_str(), nullptr, MS_BIND, nullptr) != 0)) {
          return 255;
        }
        return platform::IniClaim(platform::Utf8ToWide(second));
      });
    };
    {
      Claimer first(d.path);
      ASSERT_EQ(first.claimed(), 0);
      if (c.then) c.then(d, first);
      if (testing::Test::HasFatalFailure()) return;
      EXPECT_EQ(claim(), EWOULDBLOCK);
      EXPECT_EQ(first.Write(), 0);
      EXPECT_EQ(claim(), EWOULDBLOCK);
      EXPECT_EQ(IniReadInt(d.path, L"SequenceNr", L"SeqNr", 0), first.last());
    }
    EXPECT_EQ(claim(), 0);
  }
}

// The claim follows the file that stands in its place: a new file the
// store renames into place (the first write, a rewrite too large for its
// record) or an editor put there is claimed once the claimer has written
// it, as every way to it shows (a hard link in another directory), and the
// file it replaced is given up; a file rewritten in place stays claimed.
// Any other writer is refused the claimed file.
TEST(IniStoreLock, TheClaimFollowsTheFileInItsPlace) {
  // Text that does not compress, after a number that grows a digit: every
  // later byte moves, too much for the record.
  std::mt19937 random(27);
  std::string noise;
  for (int i = 0; i < 20000; ++i) noise += static_cast<char>('!' + random() % 90);
  const std::string large = "[Big]\nB=" + noise + "\n";
  const struct Case {
    const char* name;
    std::optional<std::string> before;  // the file when it is claimed; nothing: none yet
    // Done to the file after the claim, before the claimer writes.
    std::function<void(const std::string& file)> change;
    bool sameFile;  // the claimed file is still the one that stood there before
  } cases[] = {
      {"rewritten in place", "[SequenceNr]\nSeqNr=1\n", {}, true},
      {"made by the first write", std::nullopt, {}, false},
      {"too large for its record", "[SequenceNr]\nSeqNr=1\n" + large, {}, false},
      {"an editor's new file renamed into place", "[SequenceNr]\nSeqNr=1\n",
       [](const std::string& file) {
         std::ofstream(file + ".new") << "[SequenceNr]\nSeqNr=5000\n";
         ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
       },
       false},
      {"removed and made anew by an editor", "[SequenceNr]\nSeqNr=1\n",
       [](const std::string& file) {
         ASSERT_EQ(unlink(file.c_str()), 0);
         std::ofstream(file) << "[SequenceNr]\nSeqNr=5000\n";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDirectories d;
    const std::string before = d.root / "before", now = d.b + "/TandixSequenceNr0.ini";
    if (c.before) {
      std::ofstream(d.file) << *c.before;
      ASSERT_EQ(link(d.file.c_str(), before.c_str()), 0);
    }
    Claimer claimer(d.path);
    ASSERT_EQ(claimer.claimed(), 0);
    if (c.change) c.change(d.file);
    ASSERT_EQ(claimer.Write(), 0);
    EXPECT_EQ(IniReadInt(d.path, L"SequenceNr", L"SeqNr", 0), 100);
    ASSERT_EQ(link(d.file.c_str(), now.c_str()), 0);
    EXPECT_EQ(ClaimIn(now), EWOULDBLOCK);
    EXPECT_EQ(InChild([&] { return IniWriteString(platform::Utf8ToWide(now), L"SequenceNr", L"SeqNr", L"7"); }),
              EWOULDBLOCK);
    if (c.before) {
      EXPECT_EQ(ClaimIn(before), c.sameFile ? EWOULDBLOCK : 0);
    }
    EXPECT_EQ(IniReadInt(d.path, L"SequenceNr", L"SeqNr", 0), 100);
  }
}

// A file system without locks (here: a process whose kernel refuses them):
// the claim says why it holds nothing, and the store writes and recovers
// all the same, as before locks.
TEST(IniStoreLock, WithoutLocksTheClaimSaysWhyAndWritesGoOn) {
  testing_support::TempDir dir;
  const std::string file = dir / "TandixSequenceNr0.ini";
  const std::wstring path = platform::Utf8ToWide(file);
  std::ofstream(file) << "[SequenceNr]\nSeqNr=1\n";
  const int status = InChild([&] {
    if (!testing_support::RefuseLocks()) return 255;
    if (platform::IniClaim(path) != ENOLCK) return 1;
    for (const wchar_t* value : {L"2", L"3"}) {
      if (IniWriteString(path, L"SequenceNr", L"SeqNr", value) != 0) return 2;
    }
    if (IniWriteString(path, L"Big", L"B", std::wstring(3000, L'b')) != 0) return 3;
    return platform::IniRecover(path).empty() ? 0 : 4;
  });
  if (status == 255) GTEST_SKIP() << "no seccomp filter for this architecture";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(IniReadInt(path, L"SequenceNr", L"SeqNr", 0), 3);
}

// Two writers at once, each its own key: every write lands whole, no byte
// of the other section changes and no junk appears.
TEST(IniStoreLock, TwoWritersAtOnceMixNothing) {
  testing_support::TempDir dir;
  const std::string file = dir / "TandixSequenceNr0.ini";
  const std::wstring path = platform::Utf8ToWide(file);
  std::ofstream(file) << "[Station]\nName=Substation-North\n[SequenceNr]\nA=0\nB=0\n";
  constexpr int kWrites = 300;
  std::vector<pid_t> writers;
  for (const wchar_t* key : {L"A", L"B"}) {
    const pid_t child = fork();
    if (child == 0) {
      for (int n = 1; n <= kWrites; ++n) {
        // Numbers that grow and shrink a digit, so that the file's length moves.
        if (const int e = IniWriteString(path, L"SequenceNr", key, std::to_wstring(n % 2 == 0 ? n * 1000 : n)); e != 0) {
          fprintf(stderr, "write %d: %s\n", n, strerror(e));
          _exit(1);
        }
      }
      _exit(0);
    }
    writers.push_back(child);
  }
  for (const pid_t child : writers) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(ReadFile(file), "[Station]\nName=Substation-North\n[SequenceNr]\nA=" + std::to_string(kWrites * 1000) +
                                "\nB=" + std::to_string(kWrites * 1000) + "\n");
}

}  // namespace
