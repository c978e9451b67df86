/*
 * Brings the registry of installed Windows systems in line with a changed disk layout.
 * FixOfflineRegistries picks the computers; FixWindowsRegistry finds the partition a Windows came
 * from and fills a WindowsFix, whose methods edit the SYSTEM hive. They resolve a stored name in
 * the source layout, map it with MapToCurrent and write it again for the partition's present
 * place. The methods share hiveChanged, which decides whether the hive is flushed, so a step that
 * writes has to set it. MarkProductRestored is a separate pass that opens and flushes the software
 * hive itself.
 */
#include "core/products/zarn/cfg_os/offline_registry.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/common/guid.h"
#include "core/common/registry/reg_values.h"
#include "core/common/trace.h"
#include "core/file/control_blocks.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/os_detect.h"
#include "core/products/zarn/os_enum/os_types.h"
#include "core/products/zarn/os_enum/system_hive.h"
#include "core/products/zarn/zarn_da/lookups.h"

namespace zarn {
namespace {

// Used twice: as the subkey below Control\Class that FixSystemHive opens, and as the first part of
// the "Driver" value that CloneDeviceKey writes. The two must stay the same text.
constexpr char kVolumeClass[] = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
constexpr char kDynamicPrefix[] = "1&3735c57b&0&LDM#";
constexpr std::uint32_t kDynamicDiskLayout = 0x42;

std::u16string Wide(const std::string& text) { return NarrowToWide(text); }

// Takes the names as a finished list, so callers can create subkeys below the same key while they
// loop; keys made in the loop are not visited by it.
std::vector<std::string> SubkeyNames(Common::RegKey& key) {
  std::vector<std::string> names;
  std::unique_ptr<Common::RegKey::KeyIterator> it = key.GetKeyIterator();
  for (; it && it->IsValid(); it->Next()) {
    std::unique_ptr<Common::RegKey> sub = it->Current();
    std::u16string name;
    if (sub && sub->GetName(name).IsOk()) names.push_back(WideToNarrow(name));
  }
  return names;
}

// Every value and subkey of `from` into `to`.
bool CopyKeyTree(Common::RegKey& from, Common::RegKey& to) {
  // Stops at the first value or subkey that cannot be read or written and answers false; what was
  // copied until then stays in `to`.
  std::unique_ptr<Common::RegKey::ValueIterator> values = from.GetValueIterator();
  for (; values && values->IsValid(); values->Next()) {
    std::unique_ptr<Common::RegValue> value = values->Current();
    std::u16string name;
    Common::RegValueData data;
    if (!value || value->GetName(name).HasError() || value->GetValue(data, false).HasError()) return false;
    if (Common::SetRegistryValue(to, name, data).HasError()) return false;
  }
  for (const std::string& name : SubkeyNames(from)) {
    std::unique_ptr<Common::RegKey> source, target;
    if (from.OpenSubkey(Wide(name), source).HasError() || !source) return false;
    if (to.CreateSubkey(Wide(name), target, 0).HasError() || !target) return false;
    if (!CopyKeyTree(*source, *target)) return false;
  }
  return true;
}

// Strict hex without prefix or sign: "1F" gives 1 * 16 + 15 = 31. Empty text is refused, and so
// are more than 16 digits, which is what keeps the 64-bit value from overflowing. On a bad
// character `value` holds the digits read so far, so callers must look at the answer first.
bool ParseHex(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.size() > 16) return false;
  value = 0;
  for (char c : text) {
    // The cast matters: the character functions are undefined for negative values, which a plain
    // char above 0x7F can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    value = value * 16 + static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                                        ? c - '0'
                                                        : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
  }
  return true;
}

std::string LowerGuidText(const Guid& guid) {
  std::string text = WideToNarrow(GuidText(guid));
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  // The sizes are compared first because this form of std::equal reads as many characters from `b`
  // as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// One Windows being repaired: where it lives now and where its partition
// came from.
struct WindowsFix {
  // `restore` and `changed` are references, so a WindowsFix must not outlive the call that builds
  // it.
  boot_restore_impl& restore;
  std::shared_ptr<computer_info> computer;        // C
  ComputerRef source;                             // SC and PIT
  std::shared_ptr<partition_info> windows;        // W
  std::shared_ptr<disk_info> windowsDisk;         // WD
  std::shared_ptr<partition_info> loader;         // the loader partition
  // Tells which lookup found the source partition: false for FindSourcePartition, true for
  // FindPreviousPartition. MapToCurrent has to go back the same way, so this must be set before a
  // name is mapped.
  bool byPrevious = false;
  // True when the Windows partition lies on a disk in `changed`; it gates the steps that make
  // device keys, boot information and the loader's volume name.
  bool onChangedDisk = false;
  const ChangedDisks& changed;
  // Set by the steps that wrote something; FixWindowsRegistry flushes the SYSTEM hive when it is
  // true.
  bool hiveChanged = false;

  // Maps a partition of the source layout to the current one; null in gives null out, so lookups
  // can be passed in directly. One source partition may have several copies now. The choice then
  // goes to the copy that is this Windows' own partition, next to one on the same disk as this
  // Windows, and last to the first found, so that a Windows prefers the copies restored beside it.
  std::shared_ptr<partition_info> MapToCurrent(const std::shared_ptr<partition_info>& p) {
    if (!p) return nullptr;
    if (byPrevious) return restore.FindCurrentPartition(p);
    std::vector<std::shared_ptr<partition_info>> candidates = restore.FindCurrentPartitions(p);
    if (candidates.empty()) return nullptr;
    if (candidates.size() == 1) return candidates[0];
    for (const auto& c : candidates) {
      if (PartitionMatchesIdentifierFilter(c, windows)) return c;
    }
    for (const auto& c : candidates) {
      if (DiskMatchesIdentifierFilter(c->GetDisk(), windowsDisk)) return c;
    }
    return candidates[0];
  }

  // The partition of the layout before that a basic name's signature and
  // offset name, when its length matches too.
  std::shared_ptr<partition_info> SourceByName(const BasicVolumeName& name) {
    std::shared_ptr<disk_info> disk;
    if (GetDiskByNtSerial(source, name.signature, disk).HasError() || !disk) return nullptr;
    const std::uint64_t sectorSize = disk->GetSectorSize();
    // The name counts in bytes, the model in sectors: with 512-byte sectors, offset 0x100000 is
    // 1048576 / 512 = sector 2048. An offset that is no multiple of the sector size cannot be a
    // partition start, and a size of zero would divide by zero.
    if (sectorSize == 0 || name.offset % sectorSize != 0) return nullptr;
    std::shared_ptr<partition_info> p = disk->GetPartitionByStart(name.offset / sectorSize);
    if (!p || p->GetLength() * sectorSize != name.length) return nullptr;
    return p;
  }

  // Gives volume device keys a counterpart under the name that fits the partition's present place.
  // The old key stays; the new one is a copy made by CloneDeviceKey. Names that do not parse, or
  // whose partition is not found in the source or current layout, are passed over.
  void FixVolumeDeviceKeys(Common::RegKey& volumes, Common::RegKey& volumeClass) {
    for (const std::string& name : SubkeyNames(volumes)) {
      std::shared_ptr<partition_info> cur;
      std::string renamed;
      // The prefix has 17 characters, and 17 + 36 = 53 leaves room for the 36 characters of a GUID
      // written without braces.
      if (name.rfind(kDynamicPrefix, 0) == 0 && name.size() >= 53) {
        const std::optional<Guid> guid = ParseGuidTextAt(Wide(name), std::char_traits<char>::length(kDynamicPrefix));
        std::shared_ptr<partition_info> p;
        if (!guid || GetPartitionByGuid(source, *guid, p).HasError()) continue;
        cur = MapToCurrent(p);
        if (!cur) continue;
        renamed = std::string(kDynamicPrefix) + "{" + LowerGuidText(cur->GetPartitionGuid()) + "}";
      } else {
        BasicVolumeName old;
        if (!ParseBasicVolumeName(name, old)) continue;
        cur = MapToCurrent(SourceByName(old));
        std::shared_ptr<disk_info> disk = cur ? cur->GetDisk() : nullptr;
        // A basic name starts from the disk signature, so a disk without one cannot be named in
        // this form.
        if (!disk || disk->GetNtSignature() == 0) continue;
        const std::uint64_t sectorSize = disk->GetSectorSize();
        renamed = MakeBasicVolumeName(name, {disk->GetNtSignature(), cur->GetStart() * sectorSize,
                                             cur->GetLength() * sectorSize});
      }
      // MakeBasicVolumeName keeps the text of fields that did not change, so a partition that
      // stayed in place gives the same name and no copy is made.
      if (renamed != name && CloneDeviceKey(volumes, volumeClass, name, renamed)) hiveChanged = true;
    }
  }

  // Makes device keys for partitions on changed disks that have none. The first existing subkey is
  // the model: its leading text and its contents are reused, and only signature, offset and length
  // are exchanged. Without a model in the basic form nothing is added.
  void AddMissingVolumeDeviceKeys(Common::RegKey& volumes, Common::RegKey& volumeClass) {
    std::vector<std::string> names = SubkeyNames(volumes);
    if (names.empty()) return;
    const std::string model = names.front();
    BasicVolumeName parsed;
    if (!ParseBasicVolumeName(model, parsed)) return;
    for (auto disks = computer->GetDisks(); disks && disks->IsValid(); disks->Next()) {
      std::shared_ptr<disk_info> disk = disks->Get();
      // Only the partitions of disks the operation changed.
      if (!disk || disk->GetNtSignature() == 0 || !changed.Contains(disk)) continue;
      const std::uint64_t sectorSize = disk->GetSectorSize();
      for (auto parts = disk->GetPartitions(); parts && parts->IsValid(); parts->Next()) {
        std::shared_ptr<partition_info> p = parts->Get();
        if (!p) continue;
        const std::string wanted = MakeBasicVolumeName(
            model, {disk->GetNtSignature(), p->GetStart() * sectorSize, p->GetLength() * sectorSize});
        // Registry key names ignore case, while the names made here use upper-case hex, so an
        // exact comparison could miss a key that exists.
        const bool present = std::any_of(names.begin(), names.end(),
                                         [&](const std::string& n) { return EqualsNoCase(n, wanted); });
        if (present) continue;
        if (CloneDeviceKey(volumes, volumeClass, model, wanted)) {
          hiveChanged = true;
          // Remembered so that a later partition giving the same name does not get a second copy.
          names.push_back(wanted);
        }
      }
    }
  }

  // The partition the data of a MountedDevices value names before the change.
  std::shared_ptr<partition_info> FindByData(const std::vector<std::uint8_t>& data) {
    // The 12-byte form is a little-endian signature in bytes 0 to 3 and a byte offset in bytes 4
    // to 11, so both loops run from the highest byte down. Offset bytes 00 00 10 00 00 00 00 00
    // give 0x100000, which is sector 2048 with 512-byte sectors. There is no length here to check,
    // unlike in SourceByName.
    if (data.size() == 12) {
      std::uint32_t signature = 0;
      std::uint64_t offset = 0;
      for (int i = 3; i >= 0; --i) signature = (signature << 8) | data[static_cast<std::size_t>(i)];
      for (int i = 11; i >= 4; --i) offset = (offset << 8) | data[static_cast<std::size_t>(i)];
      std::shared_ptr<disk_info> disk;
      if (GetDiskByNtSerial(source, signature, disk).HasError() || !disk || disk->GetSectorSize() == 0) return nullptr;
      if (offset % disk->GetSectorSize() != 0) return nullptr;
      return disk->GetPartitionByStart(offset / disk->GetSectorSize());
    }
    // The 24-byte form carries a partition GUID. Data of other sizes names no partition here, and
    // FixMountedDevices then leaves the value as it is.
    if (data.size() == 24) {
      const std::optional<Guid> guid = ParseDmioIdData(data);
      std::shared_ptr<partition_info> p;
      if (!guid || GetPartitionByGuid(source, *guid, p).HasError()) return nullptr;
      return p;
    }
    return nullptr;
  }

  // Rewrites the data of values whose partition now has another place or GUID; the value names,
  // and with them the drive letters, stay. Several values may name one partition, and they are
  // handled independently of each other.
  void FixMountedDevices(Common::RegKey& mounted) {
    struct Value {
      std::u16string name;
      std::vector<std::uint8_t> data;
    };
    // Collected before anything is written, so the iterator does not run over a key that is being
    // changed. Values that are not binary are dropped here.
    std::vector<Value> values;
    std::unique_ptr<Common::RegKey::ValueIterator> it = mounted.GetValueIterator();
    for (; it && it->IsValid(); it->Next()) {
      std::unique_ptr<Common::RegValue> value = it->Current();
      Value v;
      Common::RegValueData data;
      if (!value || value->GetName(v.name).HasError() || value->GetValue(data, false).HasError()) continue;
      if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&data)) {
        v.data = *bytes;
        values.push_back(std::move(v));
      }
    }
    for (const Value& v : values) {
      std::shared_ptr<partition_info> cur = MapToCurrent(FindByData(v.data));
      std::shared_ptr<disk_info> disk = cur ? cur->GetDisk() : nullptr;
      if (!disk) continue;
      const Guid guid = cur->GetPartitionGuid();
      // The form follows the current partition, not the old data: a partition with a GUID gets the
      // 24-byte form, one without gets signature and offset. A value can therefore change form
      // when a partition went from one disk layout to another.
      const std::vector<std::uint8_t> now = IsZeroGuid(guid)
                                                ? MakeSignatureOffsetData(disk->GetNtSignature(),
                                                                          cur->GetStart() * disk->GetSectorSize())
                                                : MakeDmioIdData(guid);
      // Equal data is not written, which keeps hiveChanged false for a Windows whose partitions
      // did not move.
      if (now == v.data) continue;
      if (Common::SetRegistryValue(mounted, v.name, Common::RegValueData(now)).IsOk()) hiveChanged = true;
    }
  }

  void AddLoaderVolumeName(Common::RegKey& system) {
    // Applies when the source computer started by UEFI and the current one does not. The next
    // check leaves out a loader partition that has a counterpart in an earlier layout, so what
    // remains is one that is new.
    if (!source.computer || !source.computer->IsUefi() || computer->IsUefi() || !loader) return;
    if (restore.FindPreviousPartition(loader) || restore.FindSourcePartition(loader)) return;
    std::shared_ptr<disk_info> disk = loader->GetDisk();
    if (!disk) return;
    MountedDevicesList list;
    ReadMountedDevices(system, list);
    const std::uint64_t offset = loader->GetStart() * disk->GetSectorSize();
    // A volume name for this signature and offset is there already; a second one is not added.
    if (list.FindBySignatureAndOffset(disk->GetNtSignature(), offset, kMountGuidName)) return;
    const std::u16string name = MakeVolumeGuidName(Guid{});
    if (name.empty()) return;
    std::unique_ptr<Common::RegKey> mounted;
    if (system.OpenSubkey(u"MountedDevices", mounted).HasError() || !mounted) return;
    if (Common::SetRegistryValue(*mounted, name,
                                 Common::RegValueData(MakeSignatureOffsetData(disk->GetNtSignature(), offset)))
            .IsOk()) {
      hiveChanged = true;
    }
  }

  // Edits the open hive in memory; flushing is left to the caller.
  void FixSystemHive(Common::RegKey& system) {
    std::unique_ptr<Common::RegKey> controlSet;
    if (OpenCurrentControlSetKey(system, controlSet).HasError() || !controlSet) return;
    std::unique_ptr<Common::RegKey> volumes, volumeClass;
    if (controlSet->OpenSubkey(u"Enum\\STORAGE\\Volume", volumes).HasError() || !volumes) return;
    if (controlSet->OpenSubkey(Wide(std::string("Control\\Class\\") + kVolumeClass), volumeClass).HasError() ||
        !volumeClass) {
      return;
    }
    if (onChangedDisk) {
      // This order matters. AddMissingVolumeDeviceKeys lists the subkeys afresh and so finds the
      // copies made here; the other way round, a key just added could be cloned again and use up
      // another class instance.
      FixVolumeDeviceKeys(*volumes, *volumeClass);
      AddMissingVolumeDeviceKeys(*volumes, *volumeClass);
      // Only the low byte is compared, so higher bits do not disturb the test: 0x142 & 0xFF is
      // 0x42.
      const bool dynamicBoot = windowsDisk && (windowsDisk->IsUnsupported() & 0xFF) == kDynamicDiskLayout;
      if (WriteDynamicDiskBootInfo(computer, *controlSet, dynamicBoot)) hiveChanged = true;
    }
    std::unique_ptr<Common::RegKey> mounted;
    if (system.OpenSubkey(u"MountedDevices", mounted).IsOk() && mounted && source.computer) {
      FixMountedDevices(*mounted);
      // Closed first because AddLoaderVolumeName opens the same key again.
      mounted.reset();
      if (onChangedDisk) AddLoaderVolumeName(system);
    }
  }
};

// Sets two bytes of the existing boot status file to 1. A missing folder or file, or a root that
// cannot be written, ends it quietly.
void ResetBootStatus(i_dir* root, const std::u16string& systemRoot) {
  std::unique_ptr<i_dir> windows = OpenSubdirectory(root, systemRoot.c_str());
  auto* writable = dynamic_cast<rio_dir*>(windows.get());
  if (!writable) return;
  std::unique_ptr<rio_file> file(writable->OpenIO(u"bootstat.dat", false));
  if (!file || file->Failed()) return;
  // The write covers bytes 10 and 11, so 12 bytes are the least with which it stays inside the
  // file and does not lengthen it.
  if (file->GetSize() < 12) return;
  file->SeekSet(10);
  const std::uint8_t status[2] = {1, 1};
  file->Write(status, 2);
  file->Flush();
}

// Looks for the key in the native view first, then below Wow6432Node, where 32-bit programs have
// their keys on 64-bit Windows. It flushes the software hive itself, since hiveChanged speaks for
// the SYSTEM hive.
void MarkBareMetal(Common::RegKey& software) {
  std::unique_ptr<Common::RegKey> schedule;
  if (software.OpenSubkey(u"Corvane\\Schedule2", schedule).HasError() || !schedule) {
    if (software.OpenSubkey(u"Wow6432Node\\Corvane\\Schedule2", schedule).HasError() || !schedule) return;
  }
  if (Common::SetRegistryValue(*schedule, u"BareMetal", Common::RegValueData(std::uint32_t{1})).IsOk()) {
    static_cast<void>(software.Flush());
  }
}

void FixWindowsRegistry(boot_restore_impl& restore, const std::shared_ptr<computer_info>& computer,
                        const ChangedDisks& changed) {
  for (auto oses = CreateOsIterator(computer); oses->IsValid(); oses->Next()) {
    std::shared_ptr<os_info> os = oses->Get();
    if (!os || !IsNtOsType(os->GetType())) continue;
    std::shared_ptr<partition_info> windows = os->GetSystemPartition();
    if (!windows) continue;
    // Filled by position, so the order must match the members: the empty braces are `source`, set
    // below, and the two false values are byPrevious and onChangedDisk. hiveChanged keeps its
    // default.
    WindowsFix fix{restore, computer, {}, windows, windows->GetDisk(), os->GetBootPartition(), false, false, changed};
    std::shared_ptr<partition_info> source = restore.FindSourcePartition(windows);
    if (!source) {
      source = restore.FindPreviousPartition(windows);
      fix.byPrevious = true;
    }
    // A Windows with no partition in either earlier layout has nothing to translate its names from
    // and is left alone.
    if (!source) continue;
    std::shared_ptr<disk_info> sourceDisk = source->GetDisk();
    fix.source = {sourceDisk ? sourceDisk->GetComputer() : nullptr, sourceDisk ? sourceDisk->GetPit() : nullptr};
    fix.onChangedDisk = fix.windowsDisk && changed.Contains(fix.windowsDisk);

    std::unique_ptr<i_dir> root = windows->OpenRootDirectory(false);
    if (!root) continue;
    {
      // The context lives in a block of its own, so it is destroyed, with the keys taken from it,
      // before ReleaseMountedRoot lets go of the root.
      OsInfoContext context(true);
      const bool live = context.IsLiveSystem(*os);
      // The running Windows keeps its boot status, and the bare-metal mark below leaves it out
      // too.
      if (!live && fix.onChangedDisk) ResetBootStatus(root.get(), os->GetSystemRoot());
      if (Common::RegKey* system = context.GetSystemKey(*os)) {
        fix.FixSystemHive(*system);
        if (fix.hiveChanged) {
          Common::Error flushed = system->Flush();
          if (flushed.HasError()) Common::Trace::LogError(3, flushed);
        }
        if (!live && restore.CurrentModel() && restore.CurrentModel()->IsBareMetal()) {
          std::unique_ptr<Common::RegKey> software;
          if (context.GetRegistryKey(software, kHiveSoftware, *os).IsOk() && software) MarkBareMetal(*software);
        }
      }
    }
    // The boot status is reset through the root: a flush that fails is
    // logged like a hive flush that fails.
    if (Common::Error flushed = ReleaseMountedRoot(root); flushed.HasError()) Common::Trace::LogError(3, flushed);
  }
}

}  // namespace

// Reads the three hex fields between the words, which must come in this order; leading text is
// ignored. "Signature1A2BOffset7E00LengthC800" gives signature 0x1A2B, offset 0x7E00 (32256) and
// length 0xC800 (51200). The length runs to the end of the name, so trailing text makes it fail.
// After a failure `parsed` may be partly filled and must not be used.
bool ParseBasicVolumeName(const std::string& name, BasicVolumeName& parsed) {
  const std::size_t signature = name.find("Signature");
  const std::size_t offset = name.find("Offset", signature == std::string::npos ? 0 : signature);
  const std::size_t length = name.find("Length", offset == std::string::npos ? 0 : offset);
  if (signature == std::string::npos || offset == std::string::npos || length == std::string::npos) return false;
  std::uint64_t sig = 0;
  // 9 is the length of "Signature"; the 6 below is that of "Offset" and of "Length". ParseHex
  // accepts 64 bits, so a signature above 32 bits is refused here rather than cut off.
  if (!ParseHex(name.substr(signature + 9, offset - signature - 9), sig) || sig > 0xFFFFFFFFu) return false;
  if (!ParseHex(name.substr(offset + 6, length - offset - 6), parsed.offset)) return false;
  if (!ParseHex(name.substr(length + 6), parsed.length)) return false;
  parsed.signature = static_cast<std::uint32_t>(sig);
  return true;
}

// Rebuilds the name field by field. A field with an equal value keeps its old text, including
// lower case and leading zeros, so a caller can compare the strings to see whether anything
// changed. With only the offset now 0x100000, "Signature1a2bOffset7E00LengthC800" becomes
// "Signature1a2bOffset100000LengthC800". A name that does not parse comes back as it is.
std::string MakeBasicVolumeName(const std::string& name, const BasicVolumeName& value) {
  BasicVolumeName old;
  if (!ParseBasicVolumeName(name, old)) return name;
  // These searches need no check: parsing succeeded, so the three words are there in this order.
  const std::size_t signature = name.find("Signature");
  const std::size_t offset = name.find("Offset", signature);
  const std::size_t length = name.find("Length", offset);
  char buffer[40];
  std::string made = name.substr(0, signature + 9);
  if (value.signature != old.signature) {
    std::snprintf(buffer, sizeof buffer, "%lX", static_cast<unsigned long>(value.signature));
    made += buffer;
  } else {
    made += name.substr(signature + 9, offset - signature - 9);
  }
  made += "Offset";
  if (value.offset != old.offset) {
    std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(value.offset));
    made += buffer;
  } else {
    made += name.substr(offset + 6, length - offset - 6);
  }
  made += "Length";
  if (value.length != old.length) {
    std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(value.length));
    made += buffer;
  } else {
    made += name.substr(length + 6);
  }
  return made;
}

bool CloneDeviceKey(Common::RegKey& volumes, Common::RegKey& volumeClass, const std::string& from,
                    const std::string& to) {
  // A new class instance copied from "0000"; without "0000" nothing is made,
  // so no device key names a class instance that does not exist.
  std::unique_ptr<Common::RegKey> first;
  if (volumeClass.OpenSubkey(u"0000", first).HasError() || !first) return false;
  // The new instance gets the number after the largest one: with "0000", "0001" and "0007" it is
  // "0008". Subkeys whose names are not all digits do not count.
  int largest = 0;
  for (const std::string& name : SubkeyNames(volumeClass)) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // Nine digits are at most 999999999, which fits an int; a longer name would make std::stoi
    // throw.
    largest = std::max(largest, std::stoi(name.substr(0, 9)));
  }
  char number[16];
  std::snprintf(number, sizeof number, "%04d", largest + 1);
  std::unique_ptr<Common::RegKey> instance;
  if (volumeClass.CreateSubkey(Wide(number), instance, 0).HasError() || !instance) return false;
  if (!CopyKeyTree(*first, *instance)) return false;

  std::unique_ptr<Common::RegKey> source, target;
  if (volumes.OpenSubkey(Wide(from), source).HasError() || !source) return false;
  if (volumes.CreateSubkey(Wide(to), target, 0).HasError() || !target) return false;
  if (!CopyKeyTree(*source, *target)) return false;
  // Replaces the "Driver" value that came with the copy and still names the class instance of the
  // old device key.
  const std::u16string driver = Wide(std::string(kVolumeClass) + "\\" + number);
  return Common::SetRegistryValue(*target, u"Driver", Common::RegValueData(driver)).IsOk();
}

bool WriteDynamicDiskBootInfo(const std::shared_ptr<computer_info>& computer, Common::RegKey& controlSet,
                              bool dynamicBoot) {
  if (!computer) return false;
  const Guid guid = computer->GetPrimaryGroupGuid();
  const std::string name = computer->GetPrimaryGroupName();
  if (IsZeroGuid(guid) || name.empty()) return false;
  std::unique_ptr<Common::RegKey> group;
  if (controlSet.CreateSubkey(u"Services\\dmio\\Boot Info\\Primary Disk Group", group, 0).HasError() || !group) {
    return false;
  }
  // The group key exists from here on, so the answer is true even if a value cannot be written,
  // and the caller flushes the hive.
  if (Common::SetRegistryValue(*group, u"ID", Common::RegValueData(Wide(LowerGuidText(guid)))).HasError()) return true;
  if (Common::SetRegistryValue(*group, u"Name", Common::RegValueData(Wide(name))).HasError()) return true;
  if (dynamicBoot) {
    // Start 0 is the boot start type, which has the driver loaded by the boot loader; Windows
    // needs that when its own volume is dynamic. The result is dropped because the driver's key
    // may be missing.
    static_cast<void>(WriteRegistryValueAt(controlSet, u"Services\\dmboot", u"Start", std::uint32_t{0}));
  }
  return true;
}

// One system that cannot be marked does not stop the others: the failure is logged and the loop
// goes on.
void MarkProductRestored(const std::shared_ptr<computer_info>& computer,
                         const std::function<bool(const std::shared_ptr<partition_info>&)>& affected) {
  if (!computer) return;
  for (auto oses = CreateOsIterator(computer); oses->IsValid(); oses->Next()) {
    std::shared_ptr<os_info> os = oses->Get();
    if (!os || !IsNtOsType(os->GetType())) continue;
    // An empty `affected` marks nothing.
    if (!affected || !affected(os->GetSystemPartition())) continue;
    OsInfoContext context(true);
    if (context.IsLiveSystem(*os)) continue;
    std::unique_ptr<Common::RegKey> software;
    Common::Error opened = context.GetRegistryKey(software, kHiveSoftware, *os);
    if (opened.HasError()) {
      Common::Trace::LogError(4, opened);
      continue;
    }
    if (!software) continue;
    std::unique_ptr<Common::RegKey> maker;
    if (software->OpenSubkey(u"Corvane", maker).HasError() || !maker) {
      Common::Error wow = software->OpenSubkey(u"Wow6432Node\\Corvane\\", maker);
      if (wow.HasError() || !maker) {
        Common::Trace::LogError(4, wow);
        continue;
      }
    }
    std::unique_ptr<Common::RegKey> settings;
    Common::Error found = maker->OpenSubkey(u"Tessaly\\Settings", settings);
    if (found.HasError() || !settings) {
      Common::Trace::LogError(4, found);
      continue;
    }
    // Marked already (the finishing step marks again): the hive is not rewritten.
    std::unique_ptr<Common::RegValue> present;
    Common::RegValueData was;
    if (settings->OpenValue(u"Restored", present).IsOk() && present && present->GetValue(was, false).IsOk()) {
      const auto* number = std::get_if<std::uint32_t>(&was);
      if (number && *number == 1) continue;
    }
    Common::Error written = Common::SetRegistryValue(*settings, u"Restored", Common::RegValueData(std::uint32_t{1}));
    // The flush follows only a successful write, and `written` then carries whichever error came
    // first to the log.
    if (written.IsOk()) written = software->Flush();
    if (written.HasError()) Common::Trace::LogError(4, written);
  }
}

// Answers success in all cases, also without a current model; failed flushes of the SYSTEM hive
// are logged in FixWindowsRegistry and do not reach the caller.
Common::Error FixOfflineRegistries(boot_restore_impl& restore, const ComputerList& computers,
                                   const ChangedDisks& changed) {
  std::shared_ptr<computers_workspace> current = restore.CurrentModel();
  if (!current) return {};
  for (auto it = current->GetComputers(); it && it->IsValid(); it->Next()) {
    std::shared_ptr<computer_info> computer = it->Get();
    if (!computer || computer->IsArchive()) continue;
    // An empty list names no computer.
    if (!MatchesAnyIdentifierFilter(computer, computers)) continue;
    FixWindowsRegistry(restore, computer, changed);
  }
  return {};
}

}  // namespace zarn
