// SPDX-License-Identifier: Apache-2.0
#include "platform/store/ini_document.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/store/ini_record.h"
#include "platform/text/text_codec.h"
#include "tests/platform/store/ini_forms.h"

namespace {

using platform::IniDocument;
using namespace std::string_literals;

// The text is turned into little-endian UTF-16 bytes with the FF FE byte-order mark in front.
std::string Utf16(const std::wstring& text) { return "\xFF\xFE"s + platform::WideToUtf16Le(text); }

// An `expected` of nullopt means Find reports no value at all. That is distinct from an empty
// string, which the "empty value" case expects.
struct ReadCase {
  const char* name;
  std::string file;
  const wchar_t* section;
  const wchar_t* key;
  std::optional<std::wstring> expected;
};

// Each case reads one key from raw file bytes. The encoding is taken from a BOM, or from the NUL
// pattern when there is none. Section and key names match without regard to case, and values are
// trimmed of blanks. The first matching key wins, even inside a repeat of its section.
TEST(IniDocument, FindsValuesByTheStoreRules) {
  // Literals ending in `s` keep their embedded NULs in the std::string. A NUL ends the value, so
  // "ab\0cd" reads "ab", and a lone CR ends a line. Quotes are stripped with their inner text
  // kept, and an unclosed quote is dropped. The byte 0x1A is ignored only as the last byte. Bytes
  // that are not UTF-8 read as U+DC00 plus the byte, so "\xE9" reads U+DCE9. Without a BOM, UTF-16
  // is accepted only at an even length, with NUL in every second byte and nowhere else, and with
  // no character above U+00FF.
  const ReadCase cases[] = {
      {"empty file", "", L"GUID", L"PrpCard0", std::nullopt},
      {"plain", "[GUID]\nPrpCard0=c1\n", L"GUID", L"PrpCard0", L"c1"},
      {"no newline at end", "[GUID]\nPrpCard0=c1", L"GUID", L"PrpCard0", L"c1"},
      {"CRLF", "[GUID]\r\nPrpCard0=c1\r\n", L"GUID", L"PrpCard0", L"c1"},
      {"UTF-8 BOM", "\xEF\xBB\xBF[GUID]\nPrpCard0=c1\n", L"GUID", L"PrpCard0", L"c1"},
      {"UTF-16LE", Utf16(L"[GUID]\r\nPrpCard0=c1\r\n"), L"GUID", L"PrpCard0", L"c1"},
      {"UTF-16LE non-ASCII", Utf16(L"[GUID]\r\nPrpCard0=\u00e9\U0001F600\r\n"), L"GUID", L"PrpCard0",
       L"\u00e9\U0001F600"},
      {"names ignore case", "[guid]\nPRPCARD0=c1\n", L"GUID", L"PrpCard0", L"c1"},
      {"value keeps its case", "[Mode]\nPrpCard0=PRP\n", L"Mode", L"PrpCard0", L"PRP"},
      {"blanks trimmed", "  [ GUID ]  \n\t PrpCard0 \t=  c1 \t\n", L"GUID", L"PrpCard0", L"c1"},
      {"inner blanks kept", "[GUID]\nPrpCard0=a b\n", L"GUID", L"PrpCard0", L"a b"},
      {"empty value", "[GUID]\nPrpCard0=\n", L"GUID", L"PrpCard0", L""},
      {"blank value", "[GUID]\nPrpCard0=   \n", L"GUID", L"PrpCard0", L""},
      {"first of duplicate keys", "[GUID]\nPrpCard0=a\nPrpCard0=b\n", L"GUID", L"PrpCard0", L"a"},
      {"key in a repeated section", "[GUID]\nX=1\n[Mode]\n[GUID]\nPrpCard0=b\n", L"GUID", L"PrpCard0", L"b"},
      {"comments ignored", "[GUID]\n;PrpCard0=a\n# PrpCard0=b\nPrpCard0=c\n", L"GUID", L"PrpCard0", L"c"},
      {"garbage lines ignored", "junk\n[GUID]\nno equals here\n=x\nPrpCard0=c1\n", L"GUID", L"PrpCard0", L"c1"},
      {"key before any section", "PrpCard0=a\n[GUID]\n", L"GUID", L"PrpCard0", std::nullopt},
      {"key in another section", "[Mode]\nPrpCard0=hsr\n", L"GUID", L"PrpCard0", std::nullopt},
      {"other key", "[GUID]\nPrpCard1=x\n", L"GUID", L"PrpCard0", std::nullopt},
      {"prefix of a key", "[GUID]\nPrpCard01=x\nPrpCard=y\n", L"GUID", L"PrpCard0", std::nullopt},
      {"value with equals", "[GUID]\nPrpCard0=a=b\n", L"GUID", L"PrpCard0", L"a=b"},
      {"section without bracket", "[GUID\nPrpCard0=a\n", L"GUID", L"PrpCard0", L"a"},
      {"NUL cuts the value", "[GUID]\nPrpCard0=ab\0cd\n"s, L"GUID", L"PrpCard0", L"ab"},
      {"NUL in another line", "[GUID]\n\0\0junk\nPrpCard0=c1\n"s, L"GUID", L"PrpCard0", L"c1"},
      {"lone CR ends a line", "[GUID]\rPrpCard0=a\rPrpCard1=b\n", L"GUID", L"PrpCard0", L"a"},
      {"CR LF then CR", "[GUID]\r\n\rPrpCard0=a\r", L"GUID", L"PrpCard0", L"a"},
      {"quotes", "[GUID]\nPrpCard0=\" c1 \" ; x\n", L"GUID", L"PrpCard0", L"c1"},
      {"quotes keep inner text", "[GUID]\nPrpCard0=\"a \u00a0; b\"\n", L"GUID", L"PrpCard0", L"a \u00a0; b"},
      {"quote not closed", "[GUID]\nPrpCard0=\"c1 \n", L"GUID", L"PrpCard0", L"c1"},
      {"empty quotes", "[GUID]\nPrpCard0=\"\"\n", L"GUID", L"PrpCard0", L""},
      {"quote inside a value", "[GUID]\nPrpCard0=a\"b\"\n", L"GUID", L"PrpCard0", L"a\"b\""},
      {"no-break spaces and form feeds are blanks", "[\xC2\xA0GUID\f]\n\f\xC2\xA0PrpCard0\xC2\xA0=\v\xC2\xA0" "c1\xC2\xA0\n",
       L"GUID", L"PrpCard0", L"c1"},
      {"Latin-1 no-break space", "[GUID]\nPrpCard0=\xA0\xE9t\xE9\xA0\n", L"GUID", L"PrpCard0", L"\xDCE9t\xDCE9"},
      // A0 ending a UTF-8 character is no blank: "\xC3\xA0" is U+00E0.
      {"UTF-8 character ending in A0 kept", "[GUID]\nPrpCard0=d\xC3\xA0\n", L"GUID", L"PrpCard0", L"d\u00e0"},
      {"DOS end-of-file mark", "[GUID]\r\nPrpCard0=c1\x1A", L"GUID", L"PrpCard0", L"c1"},
      {"end-of-file mark only at the end", "[GUID]\r\nPrpCard0=c\x1A" "1\r\n", L"GUID", L"PrpCard0", L"c\x1A" L"1"},
      {"UTF-16LE of odd length", Utf16(L"[S]\nK=5\n") + "\x01", L"S", L"K", L"5"},
      {"UTF-16BE", "\xFE\xFF"s + ini_forms::Utf16Be(L"[S]\r\nK=\u00e9\u4e0a\r\n"), L"S", L"K", L"\u00e9\u4e0a"},
      {"UTF-16LE without BOM", ini_forms::Utf16Le(L"[S]\nK=\u00e9\n"), L"S", L"K", L"\u00e9"},
      {"UTF-16BE without BOM", ini_forms::Utf16Be(L"[S]\nK=\u00e9\n"), L"S", L"K", L"\u00e9"},
      // Without a BOM, NUL in every second byte and nowhere else is the rule.
      {"UTF-8 with a stray NUL is no UTF-16", "[S]\nK=5\0\n"s, L"S", L"K", L"5"},
      {"UTF-8 with NULs at every odd offset but one", "[\0S\0]\0\n\0K\0=\0005\n"s, L"S", L"K", std::nullopt},
      {"UTF-16LE without BOM, of odd length", ini_forms::Utf16Le(L"[S]\nK=5\n") + "\x01", L"S", L"K", std::nullopt},
      {"UTF-16LE without BOM, a character beyond U+00FF", ini_forms::Utf16Le(L"[S]\nK=5 \u20ac\n"), L"S", L"K",
       std::nullopt},
      {"NUL bytes alone", "\0\0\0\0"s, L"S", L"K", std::nullopt},
      // The byte 0xA0 of a Latin-1 file is a blank; a UTF-16 unit of the
      // same wide value, a lone surrogate, is not.
      {"UTF-16 lone surrogate is no blank", Utf16(L"[S]\nK=\xDCA0" L"5\n"), L"S", L"K", L"\xDCA0" L"5"},
  };
  for (const ReadCase& c : cases) {
    // Each case parses a fresh document, and the optional comparison tells a missing key from an
    // empty value.
    EXPECT_EQ(IniDocument(c.file).Find(c.section, c.key), c.expected) << c.name;
  }
}

// The line a message names for a key: the one that counts, counted as an
// editor counts the file's lines, whatever its encoding and line ends.
TEST(IniDocument, LineOfTheKeyThatCounts) {
  const struct {
    const char* name;
    std::string file;
    // The line is counted from 1, and 0 means no such key.
    size_t line;  // of [GUID] PrpCard1; 0 when missing
  } cases[] = {
      {"plain", "[GUID]\nPrpCard0=a\nPrpCard1=b\n", 3},
      {"comments and blanks count", "; cards\n\n[GUID]\n;PrpCard1=x\nPrpCard1=b\n", 5},
      {"CRLF", "[GUID]\r\nPrpCard0=a\r\nPrpCard1=b\r\n", 3},
      {"UTF-8 BOM", "\xEF\xBB\xBF[GUID]\nPrpCard1=b", 2},
      {"UTF-16LE", Utf16(L"[Mode]\r\nPrpCard1=prp\r\n[GUID]\r\nPrpCard1=b\r\n"), 4},
      {"first of duplicates", "[GUID]\nPrpCard1=a\nPrpCard1=b\n", 2},
      {"repeated section", "[GUID]\n[Mode]\nPrpCard1=prp\n[guid]\n prpcard1 = b\n", 5},
      {"in another section only", "[Mode]\nPrpCard1=prp\n", 0},
      {"commented out", "[GUID]\n;PrpCard1=b\n", 0},
      {"empty file", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(IniDocument(c.file).LineOf(L"GUID", L"PrpCard1"), c.line) << c.name;
}

// Bytes that are not valid UTF-8 read into a wide value and convert back to the same four bytes.
// Setting a key in another section leaves them exactly as they were.
TEST(IniDocument, InvalidUtf8SurvivesARewriteByteForByte) {
  const std::string file = "[Other]\nName=\xC3\x28\xFF\xFE\n[SequenceNr]\nSeqNr=1\n";
  IniDocument document(file);
  EXPECT_EQ(platform::WideToUtf8(*document.Find(L"Other", L"Name")), "\xC3\x28\xFF\xFE");
  document.Set(L"SequenceNr", L"SeqNr", L"2");
  EXPECT_EQ(document.raw(), "[Other]\nName=\xC3\x28\xFF\xFE\n[SequenceNr]\nSeqNr=2\n");
}

struct WriteCase {
  const char* name;
  std::string before;
  std::string after;
};

// Set replaces only the value's text. Leading blanks are kept, while trailing blanks and an
// unquoted trailing comment are dropped, so "  41  ; x" becomes "  42". A quoted value is changed
// only between its quotes. A missing key goes after the section's last key line and before any
// blank lines. A missing section goes at the end, after a line end is added to an unterminated
// last line. The line end used is the file's own, e.g. "[SequenceNr]\r" gets CR only. A 0x1A mark
// or an odd trailing UTF-16 byte stays last.
TEST(IniDocument, SetChangesOnlyTheValueOrAddsWhatIsMissing) {
  const WriteCase cases[] = {
      {"new file", "", "[SequenceNr]\nSeqNr=42\n"},
      {"replace", "[SequenceNr]\nSeqNr=41\n", "[SequenceNr]\nSeqNr=42\n"},
      {"keeps spacing and case", "[ sequencenr ]\n  seqnr  =  41  ; x\n", "[ sequencenr ]\n  seqnr  =  42\n"},
      {"keeps CRLF", "[SequenceNr]\r\nSeqNr=41\r\n", "[SequenceNr]\r\nSeqNr=42\r\n"},
      {"keeps BOM", "\xEF\xBB\xBF[SequenceNr]\nSeqNr=41\n", "\xEF\xBB\xBF[SequenceNr]\nSeqNr=42\n"},
      {"first duplicate only", "[SequenceNr]\nSeqNr=1\nSeqNr=2\n", "[SequenceNr]\nSeqNr=42\nSeqNr=2\n"},
      {"other sections untouched", "[A]\nx=1\n[SequenceNr]\nSeqNr=41\njunk line\n[B]\ny=2\n",
       "[A]\nx=1\n[SequenceNr]\nSeqNr=42\njunk line\n[B]\ny=2\n"},
      {"adds key to its section", "[SequenceNr]\nOther=1\n\n[B]\ny=2\n", "[SequenceNr]\nOther=1\nSeqNr=42\n\n[B]\ny=2\n"},
      {"adds key after header at end", "[SequenceNr]", "[SequenceNr]\nSeqNr=42\n"},
      {"adds key with CRLF", "[SequenceNr]\r\nOther=1\r\n", "[SequenceNr]\r\nOther=1\r\nSeqNr=42\r\n"},
      {"adds section at end", "[A]\nx=1\n", "[A]\nx=1\n[SequenceNr]\nSeqNr=42\n"},
      {"adds section after unterminated line", "[A]\nx=1", "[A]\nx=1\n[SequenceNr]\nSeqNr=42\n"},
      // Found by fuzzing: a last line ending in a lone CR once had the new
      // section glued to it, so the key was never found again. A CR alone
      // ends a line; where the file's line end is CR LF, its LF is added.
      {"adds section after a lone CR at the end", "[A]\r\nx=1\r", "[A]\r\nx=1\r\n[SequenceNr]\r\nSeqNr=42\r\n"},
      {"adds key after a lone CR at the end", "[SequenceNr]\r", "[SequenceNr]\rSeqNr=42\r"},
      {"adds key after an open header and a lone CR", "x\r\n[SequenceNr\r", "x\r\n[SequenceNr\r\nSeqNr=42\r\n"},
      {"adds with CR-only line ends", "[A]\rx=1\r", "[A]\rx=1\r[SequenceNr]\rSeqNr=42\r"},
      {"adds before a DOS end-of-file mark", "[A]\r\nx=1\x1A", "[A]\r\nx=1\r\n[SequenceNr]\r\nSeqNr=42\r\n\x1A"},
      {"quoted value: only what stands between the quotes", "[SequenceNr]\nSeqNr = \" 41 \" ; kept\n",
       "[SequenceNr]\nSeqNr = \" 42 \" ; kept\n"},
      {"empty quotes filled", "[SequenceNr]\nSeqNr=\"\"\n", "[SequenceNr]\nSeqNr=\"42\"\n"},
      {"no-break spaces kept", "[SequenceNr]\nSeqNr=\xC2\xA0" "41\xA0\n", "[SequenceNr]\nSeqNr=\xC2\xA0" "42\xA0\n"},
      {"adds key to the first of repeated sections", "[SequenceNr]\na=1\n[B]\n[SequenceNr]\nb=2\n",
       "[SequenceNr]\na=1\nSeqNr=42\n[B]\n[SequenceNr]\nb=2\n"},
      {"empty value replaced", "[SequenceNr]\nSeqNr=\n", "[SequenceNr]\nSeqNr=42\n"},
      {"value with NUL replaced whole", "[SequenceNr]\nSeqNr=4\0" "1\n"s, "[SequenceNr]\nSeqNr=42\n"},
      {"UTF-16LE", Utf16(L"[SequenceNr]\r\nSeqNr=41\r\n"), Utf16(L"[SequenceNr]\r\nSeqNr=42\r\n")},
      {"UTF-16LE new section", Utf16(L"[A]\r\nx=\u00e9\r\n"), Utf16(L"[A]\r\nx=\u00e9\r\n[SequenceNr]\r\nSeqNr=42\r\n")},
      {"UTF-16LE odd byte stays last", Utf16(L"[A]\n") + "\x07", Utf16(L"[A]\n[SequenceNr]\nSeqNr=42\n") + "\x07"},
      {"UTF-16BE new key after a lone CR", ini_forms::Utf16BeBom(L"[SequenceNr]\r\nx=1\r"),
       ini_forms::Utf16BeBom(L"[SequenceNr]\r\nx=1\r\nSeqNr=42\r\n")},
  };
  for (const WriteCase& c : cases) {
    IniDocument document(c.before);
    document.Set(L"SequenceNr", L"SeqNr", L"42");
    // The raw bytes must match the expected file exactly.
    EXPECT_EQ(document.raw(), c.after) << c.name;
    // Parsing the result again must find "42", so that a key added by Set is never lost to the
    // parser.
    EXPECT_EQ(IniDocument(document.raw()).Find(L"SequenceNr", L"SeqNr"), L"42") << c.name;
  }
}

// Each form an operator's editor or tool may leave: its number read, the
// next one written with only the digits' bytes changed, and a missing
// section or key added in the file's own encoding and line ends, every
// other byte kept.
TEST(IniDocument, EveryFormIsReadAndRewrittenInItsOwnEncodingAndLineEnds) {
  using ini_forms::File;
  using ini_forms::SequenceFile;
  // Each form's sequence file must read 2600 as a number. Setting 2601 must then yield the form's
  // own 2601 file byte for byte. Files lacking the section or the key must report why, and must
  // gain that section or key in the form's encoding and line ends.
  for (const ini_forms::Form& form : ini_forms::Forms()) {
    SCOPED_TRACE(form.name);
    const std::wstring& eol = form.eol;
    IniDocument document(SequenceFile(form, 2600));
    // The default of -1 would be returned as the value when nothing is read. `read` says which
    // case applied.
    const platform::ProfileNumber read = document.FindNumber(L"SequenceNr", L"SeqNr", -1);
    EXPECT_EQ(read.read, platform::NumberRead::kNumber);
    EXPECT_EQ(read.value, 2600);
    EXPECT_TRUE(platform::HoldsNumber(document.raw(), "SequenceNr", "SeqNr"));
    document.Set(L"SequenceNr", L"SeqNr", L"2601");
    EXPECT_EQ(document.raw(), SequenceFile(form, 2601));

    const std::wstring head = ini_forms::Head(form);
    IniDocument noSection(File(form, head));
    // The head alone has no SequenceNr section. Set appends the header and the key at the end,
    // each followed by the form's line end.
    EXPECT_EQ(noSection.FindNumber(L"SequenceNr", L"SeqNr", -1).read, platform::NumberRead::kNoSection);
    noSection.Set(L"SequenceNr", L"SeqNr", L"1");
    EXPECT_EQ(noSection.raw(), File(form, head + L"[SequenceNr]" + eol + L"SeqNr=1" + eol));

    const std::wstring section = head + L"[SequenceNr]" + eol + L"Other=x" + eol;
    // The blank line after Other separates the section from [After]. The key goes directly after
    // Other and before that blank line.
    IniDocument noKey(File(form, section + eol + L"[After]" + eol));
    EXPECT_EQ(noKey.FindNumber(L"SequenceNr", L"SeqNr", -1).read, platform::NumberRead::kNoKey);
    noKey.Set(L"SequenceNr", L"SeqNr", L"1");
    EXPECT_EQ(noKey.raw(), File(form, section + L"SeqNr=1" + eol + eol + L"[After]" + eol));
  }
}

}  // namespace
