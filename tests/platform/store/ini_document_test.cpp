// SPDX-License-Identifier: Apache-2.0
#include "platform/store/ini_document.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/text/text_codec.h"

namespace {

using platform::IniDocument;
using namespace std::string_literals;

std::string Utf16(const std::wstring& text) { return "\xFF\xFE"s + platform::WideToUtf16Le(text); }

struct ReadCase {
  const char* name;
  std::string file;
  const wchar_t* section;
  const wchar_t* key;
  std::optional<std::wstring> expected;
};

TEST(IniDocument, FindsValuesByTheStoreRules) {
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
      {"lone CR is not a line end", "[GUID]\rPrpCard0=a\n", L"GUID", L"PrpCard0", std::nullopt},
      {"UTF-16LE of odd length", Utf16(L"[S]\nK=5\n") + "\x01", L"S", L"K", L"5"},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(IniDocument(c.file).Find(c.section, c.key), c.expected) << c.name;
  }
}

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
      // section glued to it, so the key was never found again.
      {"adds section after a lone CR at the end", "[A]\r\nx=1\r", "[A]\r\nx=1\r\r\n[SequenceNr]\r\nSeqNr=42\r\n"},
      {"adds key after a lone CR at the end", "[SequenceNr]\r", "[SequenceNr]\r\nSeqNr=42\n"},
      {"adds key after an open header and a lone CR", "x\r\n[SequenceNr\r", "x\r\n[SequenceNr\r\r\nSeqNr=42\r\n"},
      {"adds key to the first of repeated sections", "[SequenceNr]\na=1\n[B]\n[SequenceNr]\nb=2\n",
       "[SequenceNr]\na=1\nSeqNr=42\n[B]\n[SequenceNr]\nb=2\n"},
      {"empty value replaced", "[SequenceNr]\nSeqNr=\n", "[SequenceNr]\nSeqNr=42\n"},
      {"value with NUL replaced whole", "[SequenceNr]\nSeqNr=4\0" "1\n"s, "[SequenceNr]\nSeqNr=42\n"},
      {"UTF-16LE", Utf16(L"[SequenceNr]\r\nSeqNr=41\r\n"), Utf16(L"[SequenceNr]\r\nSeqNr=42\r\n")},
      {"UTF-16LE new section", Utf16(L"[A]\r\nx=\u00e9\r\n"), Utf16(L"[A]\r\nx=\u00e9\r\n[SequenceNr]\r\nSeqNr=42\r\n")},
      {"UTF-16LE odd byte stays last", Utf16(L"[A]\n") + "\x07", Utf16(L"[A]\n[SequenceNr]\nSeqNr=42\n") + "\x07"},
  };
  for (const WriteCase& c : cases) {
    IniDocument document(c.before);
    document.Set(L"SequenceNr", L"SeqNr", L"42");
    EXPECT_EQ(document.raw(), c.after) << c.name;
    EXPECT_EQ(IniDocument(document.raw()).Find(L"SequenceNr", L"SeqNr"), L"42") << c.name;
  }
}

}  // namespace
