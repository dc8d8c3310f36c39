// SPDX-License-Identifier: Apache-2.0
#include "platform/store/ini_record.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <random>
#include <string>

namespace {

using platform::DecodeRecord;
using platform::EncodeRecord;
using platform::FileSeen;
using platform::IniRecord;
using platform::kRecordSize;
using platform::RewriteImage;

const platform::FileIdentity kFile{4711, 1700000000123456789};
const platform::FileIdentity kLaterFile{4711, 1700000000987654321};
constexpr size_t kSector = 512;

std::string Seq(const std::string& number, const std::string& rest = "[Keep]\nA=1\n") {
  return "[SequenceNr]\nSeqNr=" + number + "\n" + rest;
}

std::string Noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The file cut at `size` bytes, or followed by zeros up to it.
std::string Sized(std::string bytes, size_t size) {
  bytes.resize(size, '\0');
  return bytes;
}

// Sector by sector from `a` or `b`, as `pattern` says ('a' or 'b' per sector).
std::string Torn(const std::string& a, const std::string& b, const std::string& pattern) {
  std::string out = a;
  for (size_t s = 0; s < pattern.size(); ++s) {
    if (pattern[s] == 'b') out.replace(s * kSector, std::min(kSector, b.size() - s * kSector), b, s * kSector, kSector);
  }
  return out;
}

// The number's first `digitsBefore` digits at the end of the first sector,
// the rest in the second: a comment line of the right length before it.
std::string Straddling(const std::string& number, size_t digitsBefore) {
  const std::string head = "[SequenceNr]\nSeqNr=";
  const std::string comment = "; " + std::string(kSector - head.size() - digitsBefore - 3, 'c') + "\n";
  return comment + head + number + "\n[Keep]\nA=1\n";
}

// `content` with sector `sector` replaced by `bytes` (cut to the sector).
std::string WithSector(std::string content, size_t sector, const std::string& bytes) {
  const size_t from = sector * kSector, size = std::min(kSector, content.size() - from);
  content.replace(from, size, bytes.substr(0, size));
  return content;
}

std::string Utf16(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

std::string Encoded(const IniRecord& record) {
  const std::optional<std::string> bytes = EncodeRecord(record);
  return bytes.value_or("");
}

TEST(IniRecord, EncodesBothContentsAndTheInodeAndReadsThemBack) {
  const IniRecord record{Seq("41"), Seq("42"), kFile, "SequenceNr", "SeqNr", 1700000000000000000};
  const std::string bytes = Encoded(record);
  ASSERT_EQ(bytes.size(), kRecordSize);
  for (const std::string& file : {record.before, record.after}) {
    const auto back = DecodeRecord(bytes, file);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->whole);
    EXPECT_EQ(back->before, record.before);
    EXPECT_EQ(back->after, record.after);
    EXPECT_EQ(back->file, kFile);
    EXPECT_EQ(back->section, "SequenceNr");
    EXPECT_EQ(back->key, "SeqNr");
    EXPECT_EQ(back->began, record.began);
    EXPECT_EQ(back->lastValue, "41");
    EXPECT_EQ(back->nextValue, "42");
  }
  EXPECT_FALSE(platform::DecodeNote(bytes));

  const IniRecord empty{"", Seq("1", ""), {1, 0}, "SequenceNr", "SeqNr", 0};
  const auto back = DecodeRecord(Encoded(empty), "");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->after, empty.after);
  EXPECT_FALSE(back->hadKey);
}

// A file of many kilobytes: the record holds the pages the write changes,
// deflated where they would not fit, and rebuilds both contents from the
// file's other bytes; where those changed, only the two values are known.
TEST(IniRecord, HoldsThePagesAWriteChanges) {
  std::string comments;
  for (int line = 0; comments.size() < 60000; ++line) {
    comments += "; line " + std::to_string(line * 7919 % 10007) + " of the station's notes\n";
  }
  const struct Case {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"60 KiB, the number at the start, same length", Seq("5000", comments), Seq("5001", comments)},
      {"60 KiB, the number at the end, same length", comments + Seq("5000"), comments + Seq("5001")},
      {"60 KiB, the number across a page boundary", std::string(4073, ';') + "\n" + Seq("50000", comments),
       std::string(4073, ';') + "\n" + Seq("50001", comments)},
      {"60 KiB, the number at the end, growing", comments + Seq("9999"), comments + Seq("10000")},
      {"3 KiB, growing", Seq("9999", comments.substr(0, 3000)), Seq("10000", comments.substr(0, 3000))},
      {"3 KiB UTF-16, shrinking", Utf16(Seq("65535", comments.substr(0, 1500))),
       Utf16(Seq("0", comments.substr(0, 1500)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Encoded({c.before, c.after, kFile, "SequenceNr", "SeqNr", 7});
    ASSERT_EQ(bytes.size(), kRecordSize);
    for (const std::string& file : {c.before, c.after, platform::RewriteImage(c.before, c.after)}) {
      const auto back = DecodeRecord(bytes, file);
      ASSERT_TRUE(back);
      EXPECT_TRUE(back->whole);
      EXPECT_EQ(back->before, c.before);
      EXPECT_EQ(back->after, c.after);
    }
    // Someone's change pages away from the number: the contents cannot be
    // rebuilt, and the file is left as it is.
    if (c.after.size() < 20000) continue;
    std::string edited = c.after;
    edited.replace(4096 * 3 + 5, 1, "#");
    const auto back = DecodeRecord(bytes, edited);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->whole);
    EXPECT_EQ(platform::JudgeRecovery(*back, {}, FileSeen{edited, kFile, {}}), platform::RecoveryAction::kKeep);
  }
  // A change of length near the start of a large file moves every later
  // byte: too much for one record.
  EXPECT_FALSE(EncodeRecord({Seq("9999", comments), Seq("10000", comments), kFile, "SequenceNr", "SeqNr", 7}));
}

// Only the bytes between the first and the last that change are written.
TEST(IniRecord, TheBytesAWriteChanges) {
  const auto changed = [](const std::string& a, const std::string& b) {
    const platform::ChangedBytes c = platform::ChangedBetween(a, b);
    return std::make_pair(c.first, c.last);
  };
  EXPECT_EQ(changed("SeqNr=41\n; tail\n", "SeqNr=42\n; tail\n"), std::make_pair(size_t{7}, size_t{8}));
  EXPECT_EQ(changed("SeqNr=1999\n", "SeqNr=2000\n"), std::make_pair(size_t{6}, size_t{10}));
  EXPECT_EQ(changed("SeqNr=99\n;x", "SeqNr=100\n;x"), std::make_pair(size_t{6}, size_t{12}));
  EXPECT_EQ(changed("same", "same"), std::make_pair(size_t{4}, size_t{4}));
}

// A record of the earlier layout, which held both contents whole, is read:
// a cut during the last write before an upgrade is still repaired.
TEST(IniRecord, ReadsARecordOfTheEarlierLayout) {
  const std::string before = Seq("41"), after = Seq("42");
  std::string bytes(kRecordSize, '\0');
  const auto put = [&](size_t at, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  };
  bytes.replace(0, 8, "IniRec2\n");
  put(8, before.size(), 4);
  put(12, after.size(), 4);
  put(16, kFile.inode, 8);
  put(24, kFile.born, 8);
  put(32, 99, 8);
  put(40, 10, 2);
  put(42, 5, 2);
  const std::string body = before + after + "SequenceNrSeqNr";
  bytes.replace(48, body.size(), body);
  const size_t checksumAt = platform::kNoteOffset - 4;
  put(checksumAt, crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(checksumAt)), 4);
  const auto back = DecodeRecord(bytes, "garbage");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->before, before);
  EXPECT_EQ(back->after, after);
  EXPECT_EQ(back->nextValue, "42");
  EXPECT_EQ(back->began, 99);
  EXPECT_EQ(back->file, kFile);
}

// A record that a cut or a destroyed block spoiled is never taken for one.
TEST(IniRecord, ASpoiledRecordIsNoRecord) {
  const std::string good = Encoded({Seq("41"), Seq("42"), kFile, "S", "K", 1});
  const std::string other = Encoded({Seq("42"), Seq("43"), kFile, "S", "K", 2});
  const std::string file = Seq("42");
  EXPECT_FALSE(DecodeRecord("", file));
  EXPECT_FALSE(DecodeRecord(good.substr(0, kRecordSize - 1), file));
  EXPECT_FALSE(DecodeRecord(std::string(kRecordSize, '\0'), file));
  EXPECT_FALSE(DecodeRecord(Noise(kRecordSize, 1), file));
  for (const size_t at : {size_t{0}, size_t{9}, size_t{20}, size_t{40}, size_t{70}, size_t{2000},
                          platform::kNoteOffset - 1}) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
    EXPECT_FALSE(DecodeRecord(flipped, file)) << "byte " << at;
  }
  // Half of the sectors of the next record and half of the last one.
  for (const char* pattern : {"bbbbaaaa", "aaaaaaab", "baaaaaaa", "abababab"}) {
    EXPECT_FALSE(DecodeRecord(Torn(good, other, pattern), file)) << pattern;
  }
}

TEST(IniRecord, AShrinkingRewriteFillsTheOldTailWithBlanks) {
  EXPECT_EQ(RewriteImage(Seq("9", ""), Seq("10", "")), Seq("10", ""));
  EXPECT_EQ(RewriteImage(Seq("65534", ""), Seq("0", "")), Seq("0", "") + "    ");
  EXPECT_EQ(RewriteImage(Utf16(Seq("65534", "")), Utf16(Seq("0", ""))), Utf16(Seq("0", "") + "    "));
  // In the file's own encoding, with or without a BOM.
  const auto bigEndian = [](const std::string& ascii) {
    std::string out = "\xFE\xFF";
    for (char c : ascii) out += std::string{'\0', c};
    return out;
  };
  EXPECT_EQ(RewriteImage(bigEndian(Seq("65534", "")), bigEndian(Seq("0", ""))), bigEndian(Seq("0", "") + "    "));
  EXPECT_EQ(RewriteImage(Utf16(Seq("65534", "")).substr(2), Utf16(Seq("0", "")).substr(2)),
            Utf16(Seq("0", "") + "    ").substr(2));
}

// What the next start finds in the file after a cut during the rewrite from
// `before` to `after`, and what it does. A file without a readable number
// that is still the record's takes the record's number back, whatever its
// bytes; a readable one is completed only when its bytes are a sector mix of
// the write's, the write was never noted complete and the file's times are
// no later than the write's. Everything else stays.
TEST(IniRecord, RepairsOnlyOnProof) {
  using platform::FileTimes;
  using platform::RecoveryAction;
  const std::string p41 = Seq("41"), p42 = Seq("42");
  const std::string p99 = Seq("99"), p100 = Seq("100");
  const std::string p65534 = Seq("65534"), p0 = Seq("0");
  // Three sectors, the number in the second: a growth shifts every byte
  // after it, into the third.
  const std::string comments = "; " + std::string(600, 'c') + "\n";
  const std::string big99 = comments + Seq("99", "[Keep]\n" + std::string(500, 'k') + "\n");
  const std::string big100 = comments + Seq("100", "[Keep]\n" + std::string(500, 'k') + "\n");
  const std::string u41 = Utf16(Seq("41")), u42 = Utf16(Seq("42"));
  const std::string latin41 = "; Z\xe4hler\r\n" + Seq("41") + "\x1a", latin42 = "; Z\xe4hler\r\n" + Seq("42") + "\x1a";
  constexpr int64_t kBegan = 1700000000000000000;
  const FileTimes atTheWrite{kBegan + 1000000, kBegan + 1000000, 0};
  const FileTimes longBefore{kBegan - 3600000000000, kBegan - 3600000000000, 0};  // the inode's times not yet stored
  const FileTimes later{kBegan + 60000000000, kBegan + 60000000000, 0};  // a change a minute later
  const FileTimes restoredTime{kBegan - 5, kBegan + 60000000000, 0};     // mtime set back (touch -r), ctime not
  const FileTimes noted{kBegan + 2000000, kBegan + 2000000, 0};

  constexpr auto kComplete = RecoveryAction::kComplete, kRestore = RecoveryAction::kRestore,
                 kKeep = RecoveryAction::kKeep, kNothing = RecoveryAction::kNothing,
                 kNoNumber = RecoveryAction::kNoNumber, kGone = RecoveryAction::kGone;
  const struct Case {
    const char* name;
    std::string before, after;
    std::optional<std::string> file;  // nothing: no file
    platform::FileIdentity identity;
    FileTimes times;
    std::optional<FileTimes> note;
    RecoveryAction action;
  } cases[] = {
      {"untouched: the old content", p41, p42, p41, kFile, atTheWrite, {}, kNothing},
      {"done: the new content", p41, p42, p42, kFile, atTheWrite, noted, kNothing},
      {"destroyed block", p41, p42, Noise(p41.size(), 2), kFile, atTheWrite, {}, kComplete},
      {"destroyed block, read back as zeros", p41, p42, std::string(p41.size(), '\0'), kFile, atTheWrite, {}, kComplete},
      {"destroyed block, read back as erased flash", p41, p42, std::string(p41.size(), '\xFF'), kFile, atTheWrite, {},
       kComplete},
      {"destroyed block at the new length", p99, p100, Noise(p100.size(), 3), kFile, atTheWrite, {}, kComplete},
      {"garbage written later, the write noted complete", p41, p42, Noise(p41.size(), 7), kFile, later, noted,
       kComplete},
      {"a Latin-1 file with CR LF and 0x1A, destroyed", latin41, latin42, Noise(latin41.size(), 8), kFile, later,
       noted, kComplete},
      // A rewrite in place leaves one of the two lengths: a file emptied is
      // someone's, and its key is gone.
      {"a Latin-1 file emptied", latin41, latin42, "", kFile, later, {}, kNoNumber},
      {"the new bytes at the old length", p99, p100, Sized(p100, p99.size()), kFile, atTheWrite, {}, kComplete},
      {"the new length over the old bytes", p99, p100, Sized(p99, p100.size()), kFile, longBefore, {}, kComplete},
      {"a shrink cut before its new length", p65534, p0, RewriteImage(p65534, p0), kFile, atTheWrite, {}, kComplete},
      {"a shrink whose blanks did not all land", p65534, p0, Sized(p0, p65534.size()), kFile, atTheWrite, {},
       kComplete},
      {"torn: the number's sector new, the next old", big99, big100, Torn(big99, big100, "ab"), kFile, atTheWrite,
       {}, kComplete},
      {"torn: the number's sector old, the next new", big99, big100, Torn(big100, big99, "ab"), kFile, longBefore,
       {}, kComplete},
      {"torn at the old length", big99, big100, Sized(Torn(big100, big99, "ab"), big99.size()), kFile, atTheWrite, {},
       kComplete},
      {"UTF-16 file, destroyed block", u41, u42, Noise(u41.size(), 4), kFile, atTheWrite, {}, kComplete},
      {"a sector mix made after the write (an edit)", big99, big100, Torn(big100, big99, "ab"), kFile, later, {},
       kKeep},
      {"a sector mix with its time set back, not its change time", big99, big100, Torn(big100, big99, "ab"), kFile,
       restoredTime, {}, kKeep},
      {"a sector mix after a write noted complete", big99, big100, Torn(big100, big99, "ab"), kFile, atTheWrite,
       noted, kKeep},
      {"someone's edit of the same length", p41, p42, Seq("77"), kFile, later, noted, kKeep},
      {"someone's edit that set the number back", p41, p42, Seq("00"), kFile, later, noted, kKeep},
      {"someone's edit of another length", p41, p42, Seq("1234"), kFile, later, {}, kKeep},
      {"someone's edit of a UTF-16 file", u41, u42, Utf16(Seq("77")), kFile, later, {}, kKeep},
      {"someone put the old content back", p41, p42, p41, kFile, later, noted, kNothing},
      {"another file in its place", p41, p42, Noise(p41.size(), 5), {kFile.inode + 1, kFile.born}, later, {},
       kNoNumber},
      {"another file made later, with the same inode", p41, p42, Noise(p41.size(), 6), kLaterFile, later, {},
       kNoNumber},
      {"another readable file", p41, p42, Seq("5000"), kLaterFile, atTheWrite, {}, RecoveryAction::kReplaced},
      {"no file", p41, p42, std::nullopt, kFile, atTheWrite, {}, kGone},
      // A cut that destroyed the sector with the number's last digits leaves
      // a shorter number, behind both: never taken for an edit, whatever the
      // file's times.
      {"9999 to 10000, the digits' second sector zeroed", Straddling("9999", 2), Straddling("10000", 2),
       WithSector(Straddling("9999", 2), 1, std::string(kSector, '\0')), kFile, later, {}, kComplete},
      {"5000 to 5001, the digits' second sector garbage", Straddling("5000", 2), Straddling("5001", 2),
       WithSector(Straddling("5001", 2), 1, "x" + Noise(kSector, 11)), kFile, later, {}, kComplete},
      {"65535 to 0, the digits' second sector zeroed", Straddling("65535", 3), Straddling("0", 3),
       WithSector(Straddling("65535", 3), 1, std::string(kSector, '\0')), kFile, later, {}, kComplete},
      {"UTF-16, the digits' second sector zeroed", Utf16(Straddling("9999", 2).substr(257)),
       Utf16(Straddling("10000", 2).substr(257)),
       WithSector(Utf16(Straddling("9999", 2).substr(257)), 1, std::string(kSector, '\0')), kFile, later, {},
       kComplete},
      {"someone's edit to a lower number, the note lost", p41, p42, Seq("00"), kFile, later, {}, kKeep},
      {"a sector zeroed after a write noted complete", Straddling("9999", 2), Straddling("10000", 2),
       WithSector(Straddling("10000", 2), 1, std::string(kSector, '\0')), kFile, later, noted, kKeep},
      // Whichever way it was saved, a value that no longer reads takes the
      // record's number back, and a key or section someone removed is left.
      {"a value that no longer reads, saved in place", p41, p42, Seq("x1"), kFile, later, noted, kRestore},
      {"a value that no longer reads, saved by rename", p41, p42, Seq("x1"), kLaterFile, later, {}, kRestore},
      {"an empty value, saved by rename", p41, p42, Seq(""), kLaterFile, later, {}, kRestore},
      {"the key removed, saved in place", p41, p42, "[SequenceNr]\n[Keep]\nA=1\n", kFile, later, {}, kNoNumber},
      {"the section removed, saved by rename", p41, p42, "[Keep]\nA=1\n", kLaterFile, later, {}, kNoNumber},
  };
  for (const Case& c : cases) {
    std::optional<FileSeen> seen;
    if (c.file) seen = FileSeen{*c.file, c.identity, c.times};
    const IniRecord record{c.before, c.after, kFile, "SequenceNr", "SeqNr", kBegan};
    EXPECT_EQ(platform::JudgeRecovery(record, c.note, seen), c.action) << c.name;
  }
}

// The note says the write completed, for this record only.
TEST(IniRecord, TheNoteBelongsToItsRecord) {
  const platform::FileTimes times{11, 22, 33};
  std::string bytes = Encoded({Seq("41"), Seq("42"), kFile, "SequenceNr", "SeqNr", 5});
  EXPECT_FALSE(platform::DecodeNote(bytes));
  const std::string other = Encoded({Seq("42"), Seq("43"), kFile, "SequenceNr", "SeqNr", 6});
  bytes.replace(platform::kNoteOffset, platform::kNoteSize, platform::EncodeNote(bytes, times));
  ASSERT_TRUE(DecodeRecord(bytes, Seq("42")));
  EXPECT_EQ(platform::DecodeNote(bytes), times);
  std::string moved = other;
  moved.replace(platform::kNoteOffset, platform::kNoteSize, bytes.substr(platform::kNoteOffset));
  EXPECT_FALSE(platform::DecodeNote(moved));
  bytes[platform::kNoteOffset + 3] ^= 1;
  EXPECT_FALSE(platform::DecodeNote(bytes));
  EXPECT_TRUE(DecodeRecord(bytes, Seq("42")));
}

// A write of text, not a number: its own cut is put right, and nothing else
// is said or done, whatever the file holds.
TEST(IniRecord, AWriteOfTextOnlyRepairsItsOwnCut) {
  using platform::RecoveryAction;
  const std::string before = "[Big]\nB=old text\n", after = "[Big]\nB=new text\n";
  const IniRecord record{before, after, kFile, "Big", "B", 5};
  const platform::FileTimes later{60000000000, 60000000000, 0};
  const auto judge = [&](const std::string& file) {
    return platform::JudgeRecovery(record, {}, FileSeen{file, kFile, later});
  };
  EXPECT_EQ(judge(after), RecoveryAction::kNothing);
  EXPECT_EQ(judge("[Big]\nB=edited\n"), RecoveryAction::kNothing);
  EXPECT_EQ(judge("[Other]\n"), RecoveryAction::kNothing);
  EXPECT_EQ(judge(Noise(after.size(), 3)), RecoveryAction::kComplete);
}

// A record puts back only the number, keeping every other byte of the edit.
TEST(IniRecord, TheRestoredContent) {
  const IniRecord record{Seq("41"), Seq("42"), kFile, "SequenceNr", "SeqNr", 5};
  EXPECT_EQ(platform::RestoredContent(record, "[SequenceNr]\nSeqNr=x1\n[Keep]\nA=2\n"),
            "[SequenceNr]\nSeqNr=42\n[Keep]\nA=2\n");
  EXPECT_EQ(platform::RestoredContent(record, "[Keep]\nA=2\n[SequenceNr]\nSeqNr=\n; more\n"),
            "[Keep]\nA=2\n[SequenceNr]\nSeqNr=42\n; more\n");
}

}  // namespace
