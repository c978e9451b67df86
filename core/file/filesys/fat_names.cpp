// FAT name and time rules: the long-name checksum, FAT dates and times in
// local time, the 8.3 lookup form of a name, the display text of a short
// entry, and the short-name basis chosen for a new long name.
#include <cstring>
#include <ctime>
#include <string>

#include "core/common/text_convert.h"
#include "core/file/filesys/fat.h"
#include "core/file/filesys/fat_internal.h"

using namespace fat_detail;
namespace FatCodec = Codec::Fat;

namespace {

// A FAT date keeps its year in seven bits counted from 1980, so 1980 + 127 = 2107 is the last year
// it can hold.
constexpr int kFirstYear = 1980;
constexpr int kLastYear = 2107;
constexpr std::uint8_t kUnderscore = 0x5F;
constexpr std::uint8_t kSpace = 0x20;
constexpr std::uint8_t kDot = 0x2E;
constexpr std::uint32_t kBaseBytes = 8;

// What a byte of a new short name becomes.
enum class ByteRule { kDrop, kUnderscore, kCopy, kRefuse };

ByteRule RuleOf(std::uint8_t b) {
  switch (b) {
    case kSpace:
    case kDot: return ByteRule::kDrop;
    case 0x2B: case 0x2C: case 0x3B: case 0x3D: case 0x5B: case 0x5D: return ByteRule::kUnderscore;
    case 0x22: case 0x2A: case 0x2F: case 0x3A: case 0x3C: case 0x3E: case 0x3F: case 0x5C: case 0x7C:
      return ByteRule::kRefuse;
    default: return b < 0x20 ? ByteRule::kRefuse : ByteRule::kCopy;
  }
}

// The bytes of one part of a short name (base or extension), without the
// blanks that pad it, as text.
std::u16string PartText(const std::uint8_t* bytes, std::size_t length, bool lower) {
  // The buffer holds 8 bytes, so length must not exceed 8; the callers pass 8 for the base and 3
  // for the extension.
  char raw[8] = {};
  std::memcpy(raw, bytes, length);
  if (static_cast<std::uint8_t>(raw[0]) == FatCodec::kEntryE5Stand) raw[0] = static_cast<char>(FatCodec::kEntryDeleted);
  std::u16string text;
  if (!Common::OemToWide(text, raw, length)) return {};
  while (!text.empty() && text.back() == u' ') text.pop_back();
  // A failed mapping leaves the text as stored.
  if (lower) static_cast<void>(Common::ToLowerW(text));
  return text;
}

}  // namespace

std::uint8_t FATDriver::ShortNameChecksum(const std::uint8_t* name11) {
  return FatCodec::ShortNameChecksum(std::span<const std::uint8_t, FatCodec::kShortNameBytes>(name11, 11));
}

// Returns false, with no output written, when the local time cannot be worked out or its year does
// not fit. Each output may be null and is then skipped.
bool FATDriver::ToFatTime(std::int64_t timeMs, std::uint16_t* date, std::uint16_t* time, std::uint8_t* tenMs) {
  const std::time_t seconds = static_cast<std::time_t>(timeMs / 1000);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return false;
  const int year = local.tm_year + 1900;
  if (year < kFirstYear || year > kLastYear) return false;
  // Packed from the high bits down: 15 March 2024 gives 44 << 9 | 3 << 5 | 15 = 0x586F.
  if (date)
    *date = static_cast<std::uint16_t>(((year - kFirstYear) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  if (time) *time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  if (tenMs) {
    // The time word counts steps of two seconds, so the odd second and the milliseconds go here,
    // as 0 to 199 hundredths: 31.25 seconds is stored as 15 there and 125 here. FromFatTime adds
    // both back.
    const std::int64_t within = ((timeMs % 2000) + 2000) % 2000;
    *tenMs = static_cast<std::uint8_t>(within / 10);
  }
  return true;
}

std::int64_t FATDriver::FromFatTime(std::uint16_t date, std::uint16_t time, std::uint8_t tenMs) {
  if (date == 0 && time == 0) return 0;
  std::tm local{};
  local.tm_year = (date >> 9) + kFirstYear - 1900;
  local.tm_mon = ((date >> 5) & 0xF) - 1;
  local.tm_mday = date & 0x1F;
  local.tm_hour = time >> 11;
  local.tm_min = (time >> 5) & 0x3F;
  local.tm_sec = (time & 0x1F) * 2;
  local.tm_isdst = -1;  // the system decides whether summer time applied
  const std::time_t seconds = mktime(&local);
  if (seconds == static_cast<std::time_t>(-1)) return 0;
  return static_cast<std::int64_t>(seconds) * 1000 + std::int64_t{10} * tenMs;
}

// Succeeds only for a name that fits 8.3 with no change but upper case; out11 is untouched on
// false. "readme.txt" becomes README, two blanks, TXT, while "a.tar.gz" fails on its second dot.
bool FATDriver::ToShortName(const std::u16string& name, std::uint8_t* out11) {
  std::u16string upper = name;
  if (!Common::ToUpperW(upper)) return false;
  std::string bytes;
  if (!Common::WideToOem(bytes, upper.c_str(), upper.size()) || bytes.size() != upper.size()) return false;
  const std::size_t dot = bytes.find('.');
  const std::size_t n = dot == std::string::npos ? bytes.size() : dot;
  // A trailing blank would vanish into the padding and make the name match another one, so it is
  // refused here and in the extension.
  if (n == 0 || n > kBaseBytes || bytes[n - 1] == ' ') return false;
  std::string extension;
  if (dot != std::string::npos) {
    extension = bytes.substr(dot + 1);
    if (extension.find('.') != std::string::npos || extension.size() > 3 ||
        (!extension.empty() && extension.back() == ' '))
      return false;
  }
  std::memset(out11, kSpace, FatCodec::kShortNameBytes);
  std::memcpy(out11, bytes.data(), n);
  std::memcpy(out11 + kBaseBytes, extension.data(), extension.size());
  // An entry whose first byte is the deleted mark would read as free, so a substitute is stored;
  // PartText turns it back for display.
  if (out11[0] == FatCodec::kEntryDeleted) out11[0] = FatCodec::kEntryE5Stand;
  return true;
}

std::u16string FATDriver::ShortNameText(const std::uint8_t* entry) {
  const std::uint8_t caseFlags = entry[FatCodec::kEntryCaseAt];
  std::u16string base = PartText(entry, kBaseBytes, caseFlags & FatCodec::kCaseLowerBase);
  // A base that is empty or fails to convert empties the whole text; an extension that does so is
  // merely left out.
  if (base.empty()) return {};
  const std::u16string extension = PartText(entry + kBaseBytes, 3, caseFlags & FatCodec::kCaseLowerExtension);
  if (!extension.empty()) base += u"." + extension;
  return base;
}

FATDriver::ShortNameBasis FATDriver::GetShortNameForCreate(const std::u16string& longName) {
  ShortNameBasis basis;
  std::u16string s = longName;
  // A failed mapping keeps the name as given; its letters are then compared
  // and converted as they stand.
  static_cast<void>(Common::ToUpperW(s));

  // The extension dot is the last dot, unless only blanks and dots precede it.
  std::size_t extensionDot = s.rfind(u'.');
  if (extensionDot != std::u16string::npos) {
    bool onlyBlanks = true;
    for (std::size_t i = 0; i < extensionDot && onlyBlanks; ++i) onlyBlanks = s[i] == u' ' || s[i] == u'.';
    // With nothing but blanks and dots before it, the last dot starts no extension: ".profile"
    // gives the base PROFILE.
    if (extensionDot == 0 || onlyBlanks) extensionDot = std::u16string::npos;
  }

  std::uint8_t* name = basis.name.data();
  std::uint32_t d = 0;
  std::uint32_t limit = kBaseBytes;
  auto underscoreFirst = [&] {
    name[0] = kUnderscore;
    basis.exact = false;
    basis.tailBase2 = basis.tailBase6 = 1;
    d = 1;
  };

  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (i == extensionDot) {
      if (d < kBaseBytes) {
        if (d == 0) underscoreFirst();
        std::memset(name + d, kSpace, kBaseBytes - d);
      }
      d = kBaseBytes;
      limit = FatCodec::kShortNameBytes;
      continue;
    }
    // Characters past the limit are skipped until the extension dot raises it from 8 to 11:
    // "longfilename.text" gives LONGFILE and TEX.
    if (d >= limit) {
      basis.exact = false;
      continue;
    }
    std::string bytes;
    if (c < 0x80) {
      bytes.assign(1, static_cast<char>(c));
    } else {
      basis.needsLongName = true;
      if (!Common::WideToOem(bytes, &c, 1) || bytes.empty()) {
        bytes.assign(1, static_cast<char>(kUnderscore));
        basis.exact = false;
      }
    }
    switch (RuleOf(static_cast<std::uint8_t>(bytes[0]))) {
      case ByteRule::kDrop:
        basis.exact = false;
        continue;
      case ByteRule::kUnderscore:
        bytes.assign(1, static_cast<char>(kUnderscore));
        basis.exact = false;
        break;
      case ByteRule::kRefuse:
        filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
      case ByteRule::kCopy:
        break;
    }
    // A two-byte character is not cut in half: with 7 base bytes filled only one is left, and a
    // blank takes it.
    if (bytes.size() > limit - d) bytes.assign(1, ' ');
    for (char b : bytes) name[d++] = static_cast<std::uint8_t>(b);
    // These keep the longest run of whole characters that fits in 2 and in 6 base bytes; for
    // LONGFILE they end as 2 and 6. Extension bytes leave them alone, since d is then above 8.
    if (d <= 2) basis.tailBase2 = d;
    if (d <= 6) basis.tailBase6 = d;
  }
  if (d <= 10) {
    // A name such as "..." gets here with every character dropped and is given a single
    // underscore.
    if (d == 0) underscoreFirst();
    std::memset(name + d, kSpace, FatCodec::kShortNameBytes - d);
  }
  if (name[0] == FatCodec::kEntryDeleted) name[0] = FatCodec::kEntryE5Stand;
  // Lower case alone calls for a long name: "readme.txt" differs from README.TXT although exact
  // stays true.
  if (!basis.needsLongName) basis.needsLongName = !basis.exact || longName != s;
  return basis;
}
