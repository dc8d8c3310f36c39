#include "platform/ini_record.h"

#include <zlib.h>

#include <cstring>

#include "platform/text_codec.h"

namespace platform {
namespace {

// Layout: magic, the two lengths, the inode and its birth time
// (little-endian), the two
// contents one after the other, zeros, and a CRC-32 of everything before it
// in the last four bytes.
constexpr char kMagic[8] = {'I', 'n', 'i', 'R', 'e', 'c', '1', '\n'};
constexpr size_t kHeaderSize = 32;
constexpr size_t kChecksumSize = 4;
constexpr size_t kSector = 512;

void PutLe(std::string& out, size_t at, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint64_t GetLe(std::string_view in, size_t at, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return value;
}

uint32_t Checksum(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

bool IsUtf16(std::string_view bytes) { return bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE'; }

// Text as a person or the store writes it: valid UTF-8 (UTF-16LE after its
// byte order mark) without NUL or other control characters than tab, CR and
// LF. A destroyed block almost never passes for it.
bool IsPlainText(std::string_view bytes) {
  std::wstring text;
  if (IsUtf16(bytes)) {
    if (bytes.size() % 2 != 0) return false;
    text = Utf16LeToWide(bytes.substr(2));
  } else {
    text = Utf8ToWide(bytes);  // a broken sequence becomes U+DC80 + byte
  }
  for (const wchar_t c : text) {
    if ((c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r') || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
  }
  return true;
}

// Whether `file[from, to)` equals `image` there, the image followed by zeros
// (what a file system block holds beyond the end of its file).
bool SameSpan(std::string_view file, std::string_view image, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (file[i] != (i < image.size() ? image[i] : '\0')) return false;
  }
  return true;
}

}  // namespace

bool RecordFits(size_t before, size_t after) { return before + after <= kRecordSize - kHeaderSize - kChecksumSize; }

std::string EncodeRecord(const IniRecord& record) {
  std::string out(kRecordSize, '\0');
  memcpy(out.data(), kMagic, sizeof kMagic);
  PutLe(out, 8, record.before.size(), 4);
  PutLe(out, 12, record.after.size(), 4);
  PutLe(out, 16, record.file.inode, 8);
  PutLe(out, 24, record.file.born, 8);
  out.replace(kHeaderSize, record.before.size(), record.before);
  out.replace(kHeaderSize + record.before.size(), record.after.size(), record.after);
  PutLe(out, kRecordSize - kChecksumSize, Checksum(std::string_view(out).substr(0, kRecordSize - kChecksumSize)), 4);
  return out;
}

std::optional<IniRecord> DecodeRecord(std::string_view bytes) {
  if (bytes.size() != kRecordSize || memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  if (GetLe(bytes, kRecordSize - kChecksumSize, 4) != Checksum(bytes.substr(0, kRecordSize - kChecksumSize))) {
    return std::nullopt;
  }
  const size_t before = GetLe(bytes, 8, 4), after = GetLe(bytes, 12, 4);
  if (!RecordFits(before, after)) return std::nullopt;
  IniRecord record;
  record.before = bytes.substr(kHeaderSize, before);
  record.after = bytes.substr(kHeaderSize + before, after);
  record.file = {GetLe(bytes, 16, 8), GetLe(bytes, 24, 8)};
  return record;
}

std::string RewriteImage(const std::string& before, const std::string& after) {
  std::string image = after;
  if (image.size() >= before.size()) return image;
  const bool utf16 = IsUtf16(after);
  while (image.size() < before.size()) image += (utf16 && image.size() % 2 == 1) ? '\0' : ' ';
  return image;
}

bool RewriteWasCutShort(const IniRecord& record, const std::optional<FileSeen>& file) {
  if (!file || file->identity != record.file) return false;
  const std::string& content = file->content;
  // Untouched, or done.
  if (content == record.before || content == record.after) return false;
  if (content.size() != record.before.size() && content.size() != record.after.size()) return false;
  // Each sector as the old content, the rewrite's image or the new content
  // has it.
  const std::string images[] = {record.before, RewriteImage(record.before, record.after), record.after};
  bool mixed = true;
  for (size_t from = 0; from < content.size() && mixed; from += kSector) {
    const size_t to = std::min(content.size(), from + kSector);
    mixed = false;
    for (const std::string& image : images) mixed = mixed || SameSpan(content, image, from, to);
  }
  if (mixed) return true;
  return !IsPlainText(content) && IsPlainText(record.after);
}

}  // namespace platform
