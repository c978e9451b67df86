/*
 * Writes and resolves the text identities of computers, disks and partitions, which are
 * backslash-separated components such as \local\hd_num(1)\part_type(07)num(1). Writing builds
 * outwards from the computer through the disk to the partition, and an empty result at one level
 * makes the whole identity empty. Resolving goes the same way: the partition search calls the disk
 * search, which calls the computer search, and all three share one StrIdResolution that carries
 * the point in time and the marks for inaccurate or unspecific answers. GetStrIdComponent cuts out
 * a level, and Scan and the field parsers read it. The matching helpers are used on both sides, so
 * a change to a written form or a match rule needs its counterpart changed too.
 */
#include "core/da_api/strid.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "core/common/text_convert.h"
#include "core/da_api/archive_computer.h"
#include "core/da_api/context.h"
#include "core/da_api/emulated_computer.h"
#include "core/da_api/holder_data.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/gpt.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/stddisk.h"
#include "core/resizer/generic/operation.h"

namespace {

// Bounds the group text and also the emulated disk's name.
constexpr std::size_t kMaxGroupText = 127;
// The longest escaped emulated-computer name a component may carry.
constexpr std::size_t kMaxEmulatedNameText = 4096;

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // isn't replaced again: "a%b" becomes "a%25b" and the loop ends.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}
constexpr std::size_t kMaxLvmText = 32;
constexpr std::size_t kHexDigitsPerWord = 8;

// ---- Writing ----

void AppendAscii(std::u16string& out, std::string_view text) {
  // Going through unsigned char keeps high bytes from being sign-extended where char is signed:
  // byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (char c : text) out.push_back(static_cast<unsigned char>(c));
}

void AppendHex(std::u16string& out, std::uint64_t value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  // Takes the highest digit first and keeps leading zeros, so 7 in two digits is "07".
  for (int i = digits - 1; i >= 0; --i) out.push_back(static_cast<char16_t>(kDigits[(value >> (4 * i)) & 0xF]));
}

void AppendDecimal(std::u16string& out, std::uint64_t value) { AppendAscii(out, std::to_string(value)); }

// Bytes as successive 32-bit little-endian words of eight upper-case digits.
void AppendHexField(std::u16string& out, const std::uint8_t* bytes, std::size_t count) {
  // Only whole words are written, so count should be a multiple of four. The bytes 78 56 34 12
  // give "12345678".
  for (std::size_t i = 0; i + 4 <= count; i += 4) {
    const std::uint32_t word = std::uint32_t{bytes[i]} | std::uint32_t{bytes[i + 1]} << 8 |
                               std::uint32_t{bytes[i + 2]} << 16 | std::uint32_t{bytes[i + 3]} << 24;
    AppendHex(out, word, 8);
  }
}

// Nothing to name gives null.
char16_t* NewText(const std::u16string& text) { return text.empty() ? nullptr : DaNewWideText(text); }

// ---- Reading ----

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The character must have passed IsHexDigit; anything else falls through to the last line and
// gives a meaningless value.
std::uint32_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  return static_cast<std::uint32_t>(c - 'A' + 10);
}

// A cursor over one component.
class Scan {
 public:
  explicit Scan(std::string_view text) : text_(text) {}
  bool Literal(std::string_view literal) {
    // A mismatch leaves the position alone, so another literal can be tried at the same place.
    if (text_.substr(pos_, literal.size()) != literal) return false;
    pos_ += literal.size();
    return true;
  }
  // One to maxDigits hex digits.
  bool Hex(std::uint32_t& out, std::size_t maxDigits) {
    std::size_t n = 0;
    std::uint32_t value = 0;
    // A digit beyond maxDigits stays unread, so an overlong number fails at the literal the caller
    // expects next.
    while (n < maxDigits && pos_ < text_.size() && IsHexDigit(text_[pos_])) {
      value = (value << 4) | HexValue(text_[pos_]);
      ++pos_;
      ++n;
    }
    out = value;
    return n != 0;
  }
  // An unsigned decimal that fits `limit`.
  bool Decimal(std::uint64_t& out, std::uint64_t limit) {
    std::size_t n = 0;
    std::uint64_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      const std::uint64_t digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, so value never overflows. With limit 4294967295 and value
      // 429496729, digit 5 passes, while digit 6 gives (4294967295 - 6) / 10 = 429496728 and is
      // refused. The limit must be at least 9, or the subtraction could wrap.
      if (value > (limit - digit) / 10) return false;
      value = value * 10 + digit;
      ++pos_;
      ++n;
    }
    out = value;
    return n != 0;
  }
  // One to maxUnits characters up to a closing parenthesis (not consumed).
  bool TextToParen(std::string& out, std::size_t maxUnits) {
    // The first closing parenthesis ends the text, which is why emulated computer names are
    // escaped before they are written.
    const std::size_t end = text_.find(')', pos_);
    if (end == std::string_view::npos || end == pos_ || end - pos_ > maxUnits) return false;
    out.assign(text_.substr(pos_, end - pos_));
    pos_ = end;
    return true;
  }
  bool AtEnd() const { return pos_ == text_.size(); }
  std::size_t Position() const { return pos_; }
  void Reset(std::size_t pos) { pos_ = pos; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// keyword(text) with at most maxUnits characters; the whole component.
std::optional<std::string> TextField(std::string_view component, std::string_view keyword, std::size_t maxUnits) {
  Scan scan(component);
  std::string text;
  if (!scan.Literal(keyword) || !scan.Literal("(") || !scan.TextToParen(text, maxUnits) || !scan.Literal(")") ||
      !scan.AtEnd()) {
    return std::nullopt;
  }
  return text;
}

// An emulated computer's name in its component: percent signs, then opening
// and closing parentheses, written as %25, %28 and %29.
std::string EscapeEmulatedName(std::string name) {
  // The percent sign must go first. Done last, it would escape the signs the other two steps
  // insert, and "(" would end up as "%2528".
  ReplaceAll(name, "%", "%25");
  ReplaceAll(name, "(", "%28");
  ReplaceAll(name, ")", "%29");
  return name;
}

// The reverse, in the order that restores an escaped percent sign last.
std::string UnescapeEmulatedName(std::string text) {
  // A name holding the literal text "%28" is written as "%2528". Neither parenthesis step matches
  // that, and the last step restores "%28"; undoing the percent sign first would turn it into "(".
  ReplaceAll(text, "%28", "(");
  ReplaceAll(text, "%29", ")");
  ReplaceAll(text, "%25", "%");
  return text;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// ---- The model ----

bool PassesPit(stddisk* disk, std::int32_t pit) {
  // A pit of -1 asks for no point in time and accepts every disk. With any other value, a disk
  // that has no index of its own is refused.
  if (pit == -1) return true;
  const std::optional<std::uint32_t> own = GetArchiveDiskPitIndex(disk);
  return own && static_cast<std::int32_t>(*own) == pit;
}

GuidBytes VolumeGuidOf(holder* h) {
  // A missing GUID comes back as all zeros, so callers test it with IsZeroGuid before they use it.
  if (auto* gpt = dynamic_cast<GptPartitionHolder*>(h)) return gpt->GetPartitionGuid().value_or(GuidBytes{});
  return {};
}

// The serial of the holder's file system: its width (0 for none) and bytes.
std::size_t SerialOf(holder* h, const std::uint8_t*& bytes) {
  std::shared_ptr<virt_fs> data = GetHolderUserData(h);
  // Only a file system that was recognised has a serial.
  if (!data || data->params.error.HasError()) return 0;
  const std::size_t width = FsSerialSize(data->params.kind);
  // The data lives as long as the holder keeps it.
  bytes = data->params.volumeId;
  return width;
}

bool SerialMatches(holder* h, const HexField& field) {
  const std::uint8_t* serial = nullptr;
  const std::size_t width = SerialOf(h, serial);
  if (width == 0) return false;
  // A four-byte field may also stand for the start of a longer serial: "12345678" matches an
  // eight-byte serial that begins with 78 56 34 12. An eight-byte field doesn't match a
  // sixteen-byte serial in this way.
  if (field.bytes != width && !(field.bytes == 4 && width > 4)) return false;
  return std::memcmp(serial, field.data, field.bytes) == 0;
}

// Whether a partition of a disk other than `disk` has a serial that a
// disk identity of these bytes would match.
bool SerialOnAnotherDisk(da_computer* computer, stddisk* disk, const std::uint8_t* serial, std::size_t width) {
  if (!computer) return false;
  // Built as the parser would build it, so the writer's test for uniqueness follows the same rule,
  // including the four-byte prefix match, that the reader applies later.
  HexField field;
  field.bytes = width;
  std::memcpy(field.data, serial, width);
  for (holder* h = NextHolder(nullptr, computer); h; h = NextHolder(h, computer)) {
    if (h->Disk() && h->Disk() != disk && SerialMatches(h, field)) return true;
  }
  return false;
}

bool TypesEquivalent(std::uint8_t a, std::uint8_t b) {
  auto fat16 = [](std::uint8_t t) { return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x0E; };
  auto fat32 = [](std::uint8_t t) { return t == 0x0B || t == 0x0C; };
  // Types within one group count as equal, so 0x06 and 0x0E match while 0x06 and 0x0B don't.
  // Writing and resolving part_type both count with this rule and must keep sharing it.
  return a == b || (fat16(a) && fat16(b)) || (fat32(a) && fat32(b));
}

// The drive number of property 73.
std::uint32_t DriveNumberOf(stddisk* disk) {
  const std::uint32_t handle = disk->GetHandle();
  // Without a handle the position in the disk list serves as the number, so it can change when the
  // list does.
  return handle != 0 ? handle : disk->GetListPosition();
}

}  // namespace

// Asks the current table record first and the table holder after it. Whenever the answer is false,
// guid is all zeros.
bool DiskGptGuid(stddisk* disk, GuidBytes& guid) {
  guid = {};
  if (!disk) return false;
  if (PartitionTableRecord* record = disk->GetTableRecord(kRecordCurrent); record && !IsZeroGuid(record->diskGuid)) {
    guid = record->diskGuid;
    return true;
  }
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    if (auto* table = dynamic_cast<GptTableHolder*>(h)) {
      guid = table->GetDiskGuid().value_or(GuidBytes{});
      // The first table holder decides, even when its GUID is missing or zero; later holders
      // aren't asked.
      return !IsZeroGuid(guid);
    }
  }
  return false;
}

// Gives the serial's width in bytes, where 0 means the kind has none. The width also decides how
// many hex digits are written, so changing it for a kind stops identities already written from
// matching.
std::size_t FsSerialSize(std::uint32_t kind) {
  switch (kind) {
    case resizer::kFSHFSPlus:
    case resizer::kFSHFSX:
    case resizer::kFSNTFS:
    case resizer::kFSReFS:
    case resizer::kFSReFS1:
      return 8;
    case resizer::kFSHPFS:
    case resizer::kFSFAT16:
    case resizer::kFSFAT32:
    case resizer::kFSExFAT:
      return 4;
    case resizer::kFSGFS2:
    case resizer::kFSOracleASM:
    case resizer::kFSBitLocker:
      return 0;
    default:
      // Known kinds not listed above have 16 bytes; kind 0 and numbers above 23 have no serial.
      return kind >= 1 && kind <= 23 ? 16 : 0;
  }
}

// Levels count from 1, and text before the first backslash is ignored. In "\local\hd_num(1)" level
// 1 is "local" with hasMore true, and level 2 is "hd_num(1)" with hasMore false.
std::optional<std::string> GetStrIdComponent(std::u16string_view strid, int level, bool* hasMore) {
  if (hasMore) *hasMore = false;
  if (level < 1) return std::nullopt;
  std::size_t pos = 0;
  for (int n = 0; n < level; ++n) {
    pos = strid.find(u'\\', pos);
    if (pos == std::u16string_view::npos) return std::nullopt;
    ++pos;
  }
  // With no further backslash, find gives npos and the minimum picks the end of the text. The end
  // is fixed before parentheses are counted, so a backslash inside them still splits the
  // component.
  const std::size_t end = std::min(strid.find(u'\\', pos), strid.size());
  if (hasMore) *hasMore = end < strid.size();
  std::string out;
  out.reserve(end - pos);
  int depth = 0;
  for (std::size_t i = pos; i < end; ++i) {
    // Keeps the low byte of each unit, which gives back exactly the bytes AppendAscii widened.
    char c = static_cast<char>(static_cast<std::uint8_t>(strid[i]));
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // Keywords are folded to lower case but text in parentheses keeps its case, because names are
    // compared with it: "HD_EMU(MyDisk)" becomes "hd_emu(MyDisk)".
    const bool keep = depth > 0 || c == '(';
    if (!keep && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

HexField ParseHexStrIdField(std::string_view component, std::string_view keyword, std::string_view keyword2) {
  // Tries the field as 16, 8 and then 4 bytes, and the closing parenthesis has to follow the last
  // word. For "part_sn(1234567890ABCDEF)start(63)" the four-word try fails at the third word, then
  // two words fit, giving 8 bytes and number 63. A lone word may be shorter than eight digits, so
  // "(1A)" is the four bytes 1A 00 00 00.
  for (std::size_t words : {4u, 2u, 1u}) {
    // A new field for each width keeps bytes of a failed try out of the result.
    HexField field;
    Scan scan(component);
    if (!scan.Literal(keyword) || !scan.Literal("(")) return field;
    bool ok = true;
    for (std::size_t w = 0; w < words && ok; ++w) {
      std::uint32_t word = 0;
      ok = scan.Hex(word, kHexDigitsPerWord);
      // Stores the low byte first, which reverses AppendHexField.
      for (int b = 0; b < 4; ++b) field.data[w * 4 + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    if (!ok || !scan.Literal(")")) continue;
    // The second keyword may be absent. A caller that must tell that from an explicit 0 has to
    // look at the text itself, as FindPartitionByStrId does.
    if (!keyword2.empty() && !scan.AtEnd()) {
      std::uint64_t number = 0;
      if (!scan.Literal(keyword2) || !scan.Literal("(") ||
          !scan.Decimal(number, std::numeric_limits<std::uint64_t>::max()) || !scan.Literal(")")) {
        continue;
      }
      field.number = number;
    }
    if (!scan.AtEnd()) continue;
    field.bytes = words * 4;
    return field;
  }
  return HexField{};
}

// ---- Writing ----

std::u16string ComputerStrId(da_computer* computer, std::int32_t pit) {
  if (!computer) return {};
  if (archive_computer* archive = AsArchiveComputer(computer)) {
    // An archive computer is named by the GUID of one point in time.
    const GuidBytes* guid =
        archive->Reader() && pit != -1 ? archive->Reader()->GetPitGuid(static_cast<std::uint32_t>(pit)) : nullptr;
    // Without a point in time or its GUID an archive can't be named, and the empty text makes the
    // disk and partition identities empty as well.
    if (!guid) return {};
    std::u16string out = u"\\archpit(";
    AppendHexField(out, guid->data(), guid->size());
    out += u")";
    return out;
  }
  if (emulated_computer* emulated = AsEmulatedComputer(computer)) {
    const std::string name = emulated->Reader() ? emulated->Reader()->GetName() : std::string();
    if (name.empty()) return {};
    std::u16string out = u"\\comp_emu(";
    AppendAscii(out, EscapeEmulatedName(name));
    out += u")";
    return out;
  }
  return u"\\local";
}

// Tries the identities in a fixed order: dynamic or volume form, emulated name, GPT GUID,
// signature, partition serial, drive number. The GUID, the signature and the serial are used only
// while no other disk would answer to them. The number comes last because DiskByNumber marks every
// answer to it as inaccurate.
std::u16string DiskStrId(stddisk* disk, bool volumeFlag, bool groupFlag) {
  if (!disk) return {};
  da_computer* computer = disk->GetComputer();
  const std::optional<std::uint32_t> pit = GetArchiveDiskPitIndex(disk);
  std::u16string out = ComputerStrId(computer, pit ? static_cast<std::int32_t>(*pit) : -1);
  if (out.empty()) return {};
  out += u"\\hd_";
  // PartitionStrId sets volumeFlag for a holder with a partition GUID. The exact disk doesn't
  // matter there, since the reader looks for vol_guid on every disk of the computer.
  if (volumeFlag || disk->IsDynamic()) {
    if (groupFlag) {
      out += u"grpid(";
      AppendAscii(out, disk->GetEasyVolumeText());
      out += u")";
    } else {
      out += u"ev";
    }
    return out;
  }
  if (auto* emulated = dynamic_cast<emulated_disk*>(disk); emulated && !emulated->EmulatedName().empty()) {
    out += u"emu(";
    AppendAscii(out, emulated->EmulatedName());
    out += u")";
    return out;
  }
  if (GuidBytes guid{}; DiskGptGuid(disk, guid) && computer) {
    // A disk whose GUID is shared, as after a sector-for-sector copy, falls through to the
    // signature and the forms after it.
    bool unique = true;
    for (stddisk* d = computer->FirstDisk(); d && unique; d = d->NextDisk()) {
      GuidBytes other{};
      if (d != disk && DiskGptGuid(d, other) && other == guid) unique = false;
    }
    if (unique) {
      out += u"gpt(";
      AppendHexField(out, guid.data(), guid.size());
      out += u")";
      return out;
    }
  }
  // The signature counts only while no other disk of the computer carries it;
  // reading an identity never gives a disk a new one.
  const std::uint32_t signature = disk->GetNtSignature();
  bool duplicate = false;
  // The lookup reports through duplicate whether the signature is shared; a shared one names no
  // single disk and is passed over.
  if (signature != 0 && computer && FindDiskBySignature(computer, signature, &duplicate) && !duplicate) {
    out += u"sign(";
    AppendHex(out, signature, 8);
    out += u")";
    return out;
  }
  // A serial names the disk only while no partition of another disk carries
  // it too (copied volumes keep their serials); the reader takes the first
  // disk with a matching partition, which would be the wrong one.
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    const std::uint8_t* serial = nullptr;
    const std::size_t width = SerialOf(h, serial);
    // A partition with no serial or a shared one is skipped and the disk's next partition is
    // tried; only when none serves is the number used.
    if (width == 0 || SerialOnAnotherDisk(computer, disk, serial, width)) continue;
    out += u"partsn(";
    AppendHexField(out, serial, width);
    out += u")";
    return out;
  }
  out += u"num(";
  AppendDecimal(out, DriveNumberOf(disk));
  out += u")";
  return out;
}

// Prefers the partition GUID, then the file system's serial with the start sector, then the type
// with a running number. A holder that occupies no space or has no disk gets no identity.
std::u16string PartitionStrId(holder* h) {
  if (!h || !h->OccupiesSpace() || !h->Disk()) return {};
  const GuidBytes volumeGuid = VolumeGuidOf(h);
  const bool hasGuid = !IsZeroGuid(volumeGuid);
  std::u16string out = DiskStrId(h->Disk(), hasGuid, false);
  if (out.empty()) return {};
  if (hasGuid) {
    out += u"\\vol_guid(";
    AppendHexField(out, volumeGuid.data(), volumeGuid.size());
    out += u")";
    return out;
  }
  const std::uint8_t* serial = nullptr;
  if (const std::size_t width = SerialOf(h, serial); width != 0) {
    out += u"\\part_sn(";
    AppendHexField(out, serial, width);
    out += u")start(";
    // The start sector tells apart partitions on the same disk that share a serial.
    AppendDecimal(out, h->FirstSector());
    out += u")";
    return out;
  }
  const std::uint8_t type = h->GetMbrType();
  std::uint32_t n = 0;
  for (holder* p = h->Disk()->CurrentHolders().first; p; p = p->Next()) {
    // Counts up to and including h, so numbers begin at 1. With types 07, 06, 0E in that order the
    // third partition becomes "part_type(0E)num(2)", because 06 and 0E are equivalent.
    if (p->OccupiesSpace() && TypesEquivalent(p->GetMbrType(), type)) ++n;
    if (p == h) break;
  }
  out += u"\\part_type(";
  AppendHex(out, type, 2);
  out += u")num(";
  AppendDecimal(out, n);
  out += u")";
  return out;
}

char16_t* FormatComputerStrId(da_computer* computer, std::int32_t pit) { return NewText(ComputerStrId(computer, pit)); }
char16_t* FormatDiskStrId(stddisk* disk, bool volumeFlag, bool groupFlag) {
  return NewText(DiskStrId(disk, volumeFlag, groupFlag));
}
char16_t* FormatPartitionStrId(holder* h) { return NewText(PartitionStrId(h)); }

// ---- Resolving ----

da_computer* FindComputerByStrId(da_computer* current, std::u16string_view strid, StrIdResolution& out) {
  bool more = false;
  std::optional<std::string> component = GetStrIdComponent(strid, 1, &more);
  // True when more components follow this level. The disk and partition searches overwrite it with
  // the answer for their own level.
  out.unspecific = more;
  if (!component) return nullptr;
  // The caller's current computer is taken as it is; the first in the list serves only when there
  // is none.
  if (*component == "local") return current ? current : da_computer::GetFirst();
  if (component->rfind("archpit(", 0) == 0) {
    const HexField field = ParseHexStrIdField(*component, "archpit");
    if (field.bytes != 16) return nullptr;
    // No other computer is searched for the GUID. The point in time is looked up only when the
    // current computer is an archive; otherwise current is returned with out.pit untouched.
    if (archive_computer* archive = AsArchiveComputer(current)) {
      GuidBytes guid{};
      std::memcpy(guid.data(), field.data, guid.size());
      out.pit = DaArchivePitByGuid(archive, guid);
    }
    return current;
  }
  if (component->rfind("comp_emu(", 0) == 0) {
    std::optional<std::string> text = TextField(*component, "comp_emu", kMaxEmulatedNameText);
    if (!text) return nullptr;
    const std::string name = UnescapeEmulatedName(*text);
    for (da_computer* c = da_computer::GetFirst(); c; c = da_computer::NextComputer(c)) {
      emulated_computer* emulated = AsEmulatedComputer(c);
      // Names are compared exactly, letter case included, unlike the names of emulated disks.
      if (emulated && emulated->Reader() && emulated->Reader()->GetName() == name) return c;
    }
  }
  return nullptr;
}

namespace {

// One disk component being resolved on a computer.
struct DiskQuery {
  da_computer* computer = nullptr;
  // This and out are references, so a query mustn't outlive the component text and the result it
  // was built from.
  const std::string& c;
  std::int32_t pit = 0;
  StrIdResolution& out;
  stddisk* found = nullptr;

  // First match wins; a second one makes the answer inaccurate. False once
  // the answer is inaccurate, which ends the walk.
  bool Consider(stddisk* d) {
    if (!found) {
      found = d;
      return true;
    }
    // found keeps the first match, so the caller still gets a disk along with the warning.
    out.inaccurate = true;
    return false;
  }
};

// "hd_ev": the first dynamic disk.
stddisk* FirstDynamicDisk(DiskQuery& q) {
  q.out.volumeFlag = true;
  for (stddisk* d = q.computer->FirstDisk(); d; d = d->NextDisk()) {
    // Stops at the first match without marking the answer inaccurate, however many dynamic disks
    // there are.
    if (d->IsDynamic() && PassesPit(d, q.pit)) return d;
  }
  return nullptr;
}

// "hd_grpid(TEXT)": the first dynamic disk of the named group.
stddisk* DiskByGroupText(DiskQuery& q) {
  q.out.volumeFlag = true;
  std::optional<std::string> text = TextField(q.c, "hd_grpid", kMaxGroupText);
  if (!text) return nullptr;
  for (stddisk* d = q.computer->FirstDisk(); d; d = d->NextDisk()) {
    if (d->IsDynamic() && PassesPit(d, q.pit) && d->GetEasyVolumeText() == *text) return d;
  }
  return nullptr;
}

// "hd_emu(NAME)": the emulated disk of that name, letter case aside.
stddisk* DiskByEmulatedName(DiskQuery& q) {
  std::optional<std::string> text = TextField(q.c, "hd_emu", kMaxGroupText);
  if (!text) return nullptr;
  for (stddisk* d = q.computer->FirstDisk(); d; d = d->NextDisk()) {
    auto* emulated = dynamic_cast<emulated_disk*>(d);
    // Consider stands last in the chain, so it sees only disks that passed the other tests, and
    // its false ends the walk at the second match.
    if (emulated && PassesPit(d, q.pit) && EqualIgnoringCase(emulated->EmulatedName(), *text) && !q.Consider(d)) break;
  }
  return q.found;
}

// "hd_gpt(GUID)": the disk with that GPT disk GUID.
stddisk* DiskByGptGuid(DiskQuery& q) {
  HexField field = ParseHexStrIdField(q.c, "hd_gpt");
  // Shorter fields parse as well, but a GUID has to be given in full.
  if (field.bytes != 16) return nullptr;
  for (stddisk* d = q.computer->FirstDisk(); d; d = d->NextDisk()) {
    GuidBytes guid{};
    if (PassesPit(d, q.pit) && DiskGptGuid(d, guid) && std::memcmp(guid.data(), field.data, 16) == 0 &&
        !q.Consider(d)) {
      break;
    }
  }
  return q.found;
}

// "hd_sign(HEX)": the disk with that MBR disk signature.
stddisk* DiskBySignature(DiskQuery& q) {
  Scan scan(q.c);
  std::uint32_t signature = 0;
  // Fewer than eight digits are accepted, so "hd_sign(1A)" asks for signature 0x1A.
  if (!scan.Literal("hd_sign(") || !scan.Hex(signature, kHexDigitsPerWord) || !scan.Literal(")") || !scan.AtEnd()) {
    return nullptr;
  }
  for (stddisk* d = q.computer->FirstDisk(); d; d = d->NextDisk()) {
    if (PassesPit(d, q.pit) && d->GetNtSignature() == signature && !q.Consider(d)) break;
  }
  return q.found;
}

// "hd_partsn(HEX)": the disk of a partition with that file-system serial;
// serials on two disks make the answer inaccurate.
stddisk* DiskByPartitionSerial(DiskQuery& q) {
  HexField field = ParseHexStrIdField(q.c, "hd_partsn");
  if (field.bytes == 0) return nullptr;
  for (holder* h = NextHolder(nullptr, q.computer); h; h = NextHolder(h, q.computer)) {
    if (!h->Disk() || !PassesPit(h->Disk(), q.pit) || !SerialMatches(h, field)) continue;
    // Consider isn't used here because it would count a second partition on the same disk as a
    // second match; only a different disk makes the answer inaccurate.
    if (!q.found) {
      q.found = h->Disk();
    } else if (h->Disk() != q.found) {
      q.out.inaccurate = true;
    }
  }
  return q.found;
}

// "hd_num(N)": the disk with that drive number; a number is never an
// accurate answer.
stddisk* DiskByNumber(DiskQuery& q) {
  Scan scan(q.c);
  std::uint64_t number = 0;
  // Set before parsing, so it holds for a malformed or unmatched number too.
  q.out.inaccurate = true;
  if (!scan.Literal("hd_num(") || !scan.Decimal(number, std::numeric_limits<std::uint32_t>::max()) ||
      !scan.Literal(")") || !scan.AtEnd()) {
    return nullptr;
  }
  for (stddisk* d = q.computer->FirstDisk(); d; d = d->NextDisk()) {
    if (PassesPit(d, q.pit) && DriveNumberOf(d) == number) return d;
  }
  return nullptr;
}

// A component no form names: the archive may know the text as the path of
// one of its items. An item without a disk of its own is noted in the result.
stddisk* ArchiveDiskByPath(DiskQuery& q, std::u16string_view strid) {
  archive_computer* archive = AsArchiveComputer(q.computer);
  const std::optional<std::string> first = GetStrIdComponent(strid, 1, nullptr);
  std::u16string path;
  // Rebuilds the path from the first two components; the 2 added to the length stands for the two
  // backslashes. Without a point in time or an archive reader there is nothing to search.
  if (q.pit == -1 || !archive || !archive->Reader() || !first ||
      !Common::Utf8ToUtf16(path, ("\\" + *first + "\\" + q.c).data(), first->size() + q.c.size() + 2)) {
    return nullptr;
  }
  std::uint32_t item = 0;
  if (!archive->Reader()->FindItemByPath(path, item)) return nullptr;
  for (stddisk* d = q.computer->FirstDisk(); d; d = d->NextDisk()) {
    const archive_disk* stored = AsArchiveDisk(d);
    if (stored && stored->Item() == item && PassesPit(d, q.pit)) return d;
  }
  // FindPartitionByStrId picks this up and looks for the partition that has this item, so a null
  // disk isn't yet a failure there.
  q.out.archiveItem = item;
  return nullptr;
}

// The disk component's forms: the whole component ("hd_ev") or its opening.
struct DiskForm {
  std::string_view name;
  // A form that isn't whole is matched as a prefix, and its name includes the opening parenthesis
  // so that a longer keyword can't match by accident.
  bool whole;
  stddisk* (*find)(DiskQuery&);
};
constexpr DiskForm kDiskForms[] = {
    {"hd_ev", true, FirstDynamicDisk},          {"hd_grpid(", false, DiskByGroupText},
    {"hd_emu(", false, DiskByEmulatedName},     {"hd_gpt(", false, DiskByGptGuid},
    {"hd_sign(", false, DiskBySignature},       {"hd_partsn(", false, DiskByPartitionSerial},
    {"hd_num(", false, DiskByNumber},
};

}  // namespace

stddisk* FindDiskByStrId(da_computer* current, std::u16string_view strid, StrIdResolution& out) {
  da_computer* computer = FindComputerByStrId(current, strid, out);
  // Set before any early return, because FindPartitionByStrId goes on with the computer even when
  // no disk is found.
  out.computer = computer;
  // Clears what the computer search left, so a text without a disk component isn't reported as
  // unspecific.
  out.unspecific = false;
  bool more = false;
  std::optional<std::string> component = GetStrIdComponent(strid, 2, &more);
  if (!computer || !component) return nullptr;
  out.unspecific = more;
  // Must come after the computer search, which is what fills in out.pit for an archive.
  DiskQuery query{computer, *component, out.pit, out};
  for (const DiskForm& form : kDiskForms) {
    const bool matches = form.whole ? *component == form.name : component->rfind(form.name, 0) == 0;
    // The first matching form decides. If its search finds nothing, that null is final and the
    // archive isn't asked.
    if (matches) return form.find(query);
  }
  return ArchiveDiskByPath(query, strid);
}

holder* FindPartitionByStrId(da_computer* current, std::u16string_view strid, StrIdResolution& out) {
  // The disk may be null here. The archive item and vol_guid forms search the whole computer,
  // while part_sn and part_type check for a disk themselves.
  stddisk* disk = FindDiskByStrId(current, strid, out);
  da_computer* computer = out.computer;
  out.unspecific = false;
  bool more = false;
  std::optional<std::string> component = GetStrIdComponent(strid, 3, &more);
  if (!component || !computer) return nullptr;
  out.unspecific = more;
  const std::string& c = *component;
  const std::int32_t pit = out.pit;
  if (out.archiveItem) {
    // The archive named the partition's item itself.
    for (holder* h = NextHolder(nullptr, computer); h; h = NextHolder(h, computer)) {
      if (h->Disk() && PassesPit(h->Disk(), pit) && dynamic_cast<archive_partition_holder*>(h) &&
          DaArchivePartitionItem(h) == *out.archiveItem) {
        return h;
      }
    }
    return nullptr;
  }

  if (c.rfind("vol_guid(", 0) == 0) {
    HexField field = ParseHexStrIdField(c, "vol_guid");
    if (field.bytes != 16) return nullptr;
    holder* found = nullptr;
    for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) {
      if (!PassesPit(d, pit)) continue;
      for (holder* h = d->CurrentHolders().first; h; h = h->Next()) {
        const GuidBytes guid = VolumeGuidOf(h);
        // Holders without a GUID report zeros, and skipping them keeps a field of zeros from
        // matching the first such holder.
        if (!IsZeroGuid(guid) && std::memcmp(guid.data(), field.data, 16) == 0) {
          found = h;  // a match on a later disk replaces an earlier one
          break;
        }
      }
    }
    return found;
  }
  if (c.rfind("vol_lvmuuid(", 0) == 0) {
    // No holder here carries an LVM identity.
    (void)TextField(c, "vol_lvmuuid", kMaxLvmText);
    return nullptr;
  }
  if (c.rfind("part_sn(", 0) == 0) {
    HexField field = ParseHexStrIdField(c, "part_sn", "start");
    if (field.bytes == 0 || !disk) return nullptr;
    // Tells a missing start from start(0), since the parsed number alone doesn't show whether it
    // was given.
    const bool hasStart = c.find(")start(") != std::string::npos;
    holder* first = nullptr;
    int matches = 0;
    for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
      if (!h->OccupiesSpace() || !SerialMatches(h, field)) continue;
      // Serial and start together settle the partition, so this also clears an inaccurate mark
      // left by the disk search. With one serial at sectors 2048 and 4096, start(4096) returns the
      // second.
      if (hasStart && h->FirstSector() == field.number) {
        out.inaccurate = false;
        return h;
      }
      if (!first) first = h;
      ++matches;
    }
    // No start matched, so the first partition with the serial is returned: one that moved but is
    // the only match is still found without a warning, while two or more matches mark the answer
    // inaccurate.
    if (matches >= 2) out.inaccurate = true;
    return first;
  }
  if (c.rfind("part_type(", 0) == 0) {
    Scan scan(c);
    std::uint32_t type = 0;
    std::uint64_t number = 0;
    if (!scan.Literal("part_type(") || !scan.Hex(type, 2) || !scan.Literal(")num(") ||
        !scan.Decimal(number, std::numeric_limits<std::uint32_t>::max()) || !scan.Literal(")") || !scan.AtEnd()) {
      return nullptr;
    }
    // Numbers begin at 1; a 0 would wrap around at the decrement below.
    if (number < 1 || !disk) return nullptr;
    for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
      // The decrement stands last, so only partitions that occupy space and have an equivalent
      // type use up the number. With types 07, 06, 0E and "part_type(0E)num(2)", 06 brings it to 1
      // and 0E to 0, which returns the third.
      if (h->OccupiesSpace() && TypesEquivalent(h->GetMbrType(), static_cast<std::uint8_t>(type)) && --number == 0) {
        return h;
      }
    }
    return nullptr;
  }
  return nullptr;
}
