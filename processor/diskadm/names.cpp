/*
 * Builds the texts that name partitions, file systems and type bytes. Device and display names
 * come from properties of the façade's current selection, so the functions taking an object id put
 * an ObjectScope around the read and then call the helpers ending in Here. SelectedPartitionLabel
 * has no scope and relies on the selection its caller made. The file-system texts need no
 * selection; they follow from the numbers passed in.
 */
#include "processor/diskadm/names.h"

#include <optional>

#include "core/common/message_catalog.h"
#include "core/da_api/da_api.h"
#include "core/da_api/kind_map.h"
#include "core/fdisk/parttypes.h"
#include "messages/processor_diskadm.h"
#include "processor/diskadm/holder.h"
#include "processor/diskadm/shared_helpers.h"
#include "processor/facade_link.h"
#include "processor/utils/number_format.h"
#include "processor/utils/variant.h"
#include "properties/property_ids.h"

namespace DaProcessor {

namespace {

using namespace DaProp;

using Shared::Catalogue;


using Shared::Number;

using Shared::WideAt;

bool HasLetter(std::uint64_t letter) { return letter >= 'A' && letter <= 'Z'; }

// The partition number that device names use: neither 0 nor 0xFFFF.
bool HasPartitionNumber(std::uint64_t number) { return number != 0 && number != 0xFFFF; }

// Selects the object for the scope and gives the selection back (0: the
// current selection, nothing moves).
class ObjectScope {
 public:
  // The section is opened before the id is set, because it has to keep the earlier selection. With
  // id 0 it stays empty and nothing is put back.
  explicit ObjectScope(std::uint64_t objectId) {
    if (objectId == 0) return;
    section_.emplace();
    (void)Processor::Facade().set(kId, objectId);
  }

 private:
  std::optional<CurrentSection> section_;
};

// Only the low byte of the letter property counts: 0x43 gives "C:". Without a letter, disk 1 and
// partition 3 give "1-3".
String DisplayNameHere() {
  const std::uint64_t letter = Get(kLetter) & 0xFF;
  if (HasLetter(letter)) return String(static_cast<char16_t>(letter)) + String(u":");
  return Number(Processor::Variant::ULong64(Get(kDiskNum))) + String(u"-") +
         Number(Processor::Variant::ULong64(Get(kNumber)));
}

String DeviceNameHere(std::int32_t style) {
  const std::uint64_t number = Get(kNumber);
  if (style == 0 && Get(kComputerOs) != 3) return DisplayNameHere();
  if (style == 1) {
    if (!HasPartitionNumber(number)) return String();
    String out(u"d(");
    // BIOS disk numbers count from 128: number 129 with partition 2 gives "d(1)p(2)", and a disk
    // without one gives "d(?)p(2)".
    if (Get(kDiskHasBiosNum) == 0) out += String(u"?");
    else out += Number(Processor::Variant::Long64(static_cast<std::int64_t>(Get(kDiskBiosNum)) - 128));
    out += String(u")p(") + Number(Processor::Variant::ULong64(number)) + String(u")");
    return out;
  }
  // Style 2 (and style 0 on a computer of kind 3).
  if (Get(kComputerOs) == 3) {
    // The volume's own system name is returned whole, with no partition number added; an empty one
    // falls through to the disk-based name.
    String system = WideAt(Get(kVolSysname));
    if (!system.isEmpty()) return system;
  }
  if (!HasPartitionNumber(number)) return String();
  String out = WideAt(Get(kDiskSysname));
  if (out.isEmpty()) {
    const std::uint64_t bus = Get(kDiskIfaceType);
    const bool ata = bus == 2 || bus == 3;
    const std::uint64_t host = Get(kDiskIfaceHost), channel = Get(kDiskIfaceBus), target = Get(kDiskIfaceTarget);
    if (ata && host == 0 && channel <= 1 && target <= 1) {
      // Each channel has two letters: channel 1, target 0 gives 'a' + 0 + 2, so "hdc". Any other
      // position keeps "?" in place of the letter.
      out = String(u"hd") + String(static_cast<char16_t>(u'a' + target + 2 * channel));
    } else {
      out = String(ata ? u"hd?" : u"sd?");
    }
  }
  return out + Number(Processor::Variant::ULong64(number));
}

}  // namespace

// Kinds without a case, such as 12, 21 or a negative number, read as unknown.
String FileSystemKindName(std::int32_t kind, std::int32_t fatWidth) {
  switch (kind) {
    case 0: return Catalogue(Msg::TextNone);
    case 1: return Catalogue(Msg::FsReiser4);
    case 2: return Catalogue(Msg::FsReiserFs);
    case 3: return Catalogue(Msg::FsJfs);
    case 4: return Catalogue(Msg::FsExt4);
    case 5: return Catalogue(Msg::FsExt3);
    case 6: return Catalogue(Msg::FsExt2);
    case 7: return Catalogue(Msg::FsHfsPlus);
    case 8: return Catalogue(Msg::FsHfsx);
    case 9: return Catalogue(Msg::FsXfs);
    case 10: return Catalogue(Msg::FsNtfs);
    case 11: return Catalogue(Msg::FsRefs);
    case 13: return Catalogue(Msg::FsHpfs);
    case 14: return Catalogue(fatWidth == 12 ? Msg::FsFat12 : Msg::FsFat16);
    case 15: return Catalogue(Msg::FsFat32);
    case 16: return Catalogue(Msg::FsExfat);
    case 17: return Catalogue(Msg::FsLinuxSwap);
    case 18: return Catalogue(Msg::FsGfs2);
    case 19: return Catalogue(Msg::FsLvmPv);
    case 20: return Catalogue(Msg::FsOracleAsm);
    case 23: return Catalogue(Msg::FsApfs);
    default: return Catalogue(Msg::TextUnknown);
  }
}

String PartitionTypeText(std::uint8_t type) {
  String hex;
  Processor::FormatersHolder::Require()->Hex().Format(hex, Processor::Variant::ULong(type), 0);
  const char* name = FindPartitionTypeInfo(type);
  const String named = name ? String(name, "") : Catalogue(Msg::TextUnknown);
  return String(u"0x") + hex + String(u" (") + named + String(u")");
}

String FileSystemAndTypeText(std::uint8_t type, std::int32_t kind) {
  constexpr std::uint8_t kCellariumType = 0xBC;
  if (IsMbrTypeMatchingFs(static_cast<std::uint32_t>(kind), type) || type == kCellariumType) {
    // No FAT width reaches this function, so kind 14 reads "FAT16" here.
    String out = FileSystemKindName(kind, 16);
    if (IsLbaTypeByte(type)) out += Catalogue(Msg::FsLba);
    return out;
  }
  // The type does not fit the kind. Both are shown if either still points to a file system, so
  // even kind 0 is named beside a file-system type byte.
  if (kind != 0 || DaFsKindFromMbrType(type) != 0) {
    const Processor::Variant arguments[] = {Processor::Variant(FileSystemKindName(kind, 16)),
                                            Processor::Variant(PartitionTypeText(type))};
    return Processor::FormatPattern(Catalogue(Msg::FsAndType), arguments, 2);
  }
  return PartitionTypeText(type);
}

String SelectedPartitionLabel() { return WideAt(Get(kLabel)); }

// The style is checked before the scope, so a refused style leaves out and the selection alone.
// True does not promise a name: style 1 with partition number 0 gives an empty text.
bool PartitionDeviceName(String& out, std::int32_t style, std::uint64_t objectId) {
  if (style < 0 || style > 2) return false;
  ObjectScope scope(objectId);
  out = DeviceNameHere(style);
  return true;
}

bool PartitionDisplayName(String& out, std::uint64_t objectId) {
  ObjectScope scope(objectId);
  out = Get(kComputerOs) != 3 ? DisplayNameHere() : DeviceNameHere(2);
  return true;
}

bool ShellSpecialFolderName(String&) { return true; }

String PercentText(std::uint64_t percent) {
  if (percent == 0) return Catalogue(Msg::PercentLessThanOne);
  return Number(Processor::Variant::ULong(static_cast<std::uint32_t>(percent)));
}

}  // namespace DaProcessor
