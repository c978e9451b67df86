/*
 * Reads the SYSTEM hive of an offline Windows and translates between partitions and the entries of
 * its MountedDevices key. A partition is first turned into the data bytes its entry would hold,
 * FindByData then looks for an entry with those bytes and a suitable name, and MountPointFromEntry
 * turns the entry into a path. The Make and Parse functions describe the same byte and name
 * layouts from both sides, so a change to one must be made in its partner too. The source of new
 * GUIDs is shared by the whole process and guarded by a mutex.
 */
#include "core/products/zarn/os_enum/system_hive.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/common/guid.h"
#include "core/common/registry/raw/reg_raw.h"
#include "core/common/registry/reg_values.h"
#include "core/common/trace.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "messages/core_products_zarn_ids.h"

namespace zarn {
namespace {

constexpr char16_t kDosDevicesPrefix[] = u"\\DosDevices\\";  // 12 units
constexpr char16_t kVolumePrefix[] = u"\\??\\Volume";         // 10 units
// The 12 units of the prefix, the letter and the colon.
constexpr std::size_t kDriveLetterNameLength = 14;
// The 10 units of the prefix and 38 for the GUID with its braces.
constexpr std::size_t kVolumeNameLength = 48;
// One "#" and the 38 units of the GUID with its braces.
constexpr std::size_t kGuidNameLength = 39;
constexpr char kDmioId[] = "DMIO:ID:";
constexpr std::uint64_t kDynamicDiskLayout = 0x42;
constexpr std::uint64_t kGptProtectiveLayout = 0xEE;

// Changes a to z only, so the result does not depend on the locale.
char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool StartsWithNoCase(const std::u16string& text, const char16_t* prefix) {
  const std::size_t length = std::char_traits<char16_t>::length(prefix);
  if (text.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (AsciiUpper(text[i]) != AsciiUpper(prefix[i])) return false;
  }
  return true;
}

// The form of a value name: one of the three kinds, or kMountAny for none.
std::uint32_t NameForm(const std::u16string& name) {
  // The three forms have different lengths (14, 48 and 39 units), so a name fits one of them at
  // most and the order of these tests does not matter.
  if (ParseDosDeviceName(name)) return kMountDriveLetter;
  if (ParseVolumeDeviceName(name)) return kMountVolumeName;
  if (ParseMountPointGuidName(name)) return kMountGuidName;
  return kMountAny;
}

}  // namespace

// ---------------------------------------------------------------- hive access

Common::Error OpenCurrentControlSetKey(Common::RegKey& system, std::unique_ptr<Common::RegKey>& key) {
  key.reset();
  std::unique_ptr<Common::RegKey> select;
  Common::Error error = system.OpenSubkey(u"Select", select);
  if (error.HasError()) return error;
  std::uint32_t current = 0;
  error = Common::RegistryReadValue(*select, u"Current", current);
  if (error.HasError()) return error;
  char name[32];
  // The number is padded to three digits: 1 gives "ControlSet001". Even ten digits fit in the
  // buffer.
  std::snprintf(name, sizeof name, "ControlSet%03u", current);
  error = system.OpenSubkey(NarrowToWide(name), key);
  // A call that reports no error but gives no key counts as a failure too; the new error then
  // carries no cause.
  if (error.HasError() || !key) {
    key.reset();
    const std::string line = std::string("Unable to open ") + name + " registry key";
    OsEnumTrace(line.c_str());
    Common::Error failure = Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnHiveNotOpened);
    if (error.HasError()) failure.AddError(error);
    return failure;
  }
  return {};
}

// Goes down one folder at a time without testing the results between: a folder that was not found
// reaches the next OpenSubdirectory as a null parent.
std::unique_ptr<i_dir> OpenSystemConfigDirectory(i_dir* root, const std::u16string& systemRoot) {
  std::unique_ptr<i_dir> system = OpenSubdirectory(root, systemRoot.c_str());
  std::unique_ptr<i_dir> system32 = OpenSubdirectory(system.get(), u"SYSTEM32");
  return OpenSubdirectory(system32.get(), u"CONFIG");
}

// The caller learns only that the hive did not open; the reason goes to the trace.
std::unique_ptr<Common::RegKey> OpenHive(i_dir& configDirectory, const char16_t* name, bool readOnly) {
  std::unique_ptr<Common::RegKey> key;
  Common::Error error = Common::CreateWindowsRawRegistry(configDirectory, name, readOnly, key);
  if (error.HasError() || !key) {
    Common::Trace::LogError(2, error);
    return nullptr;
  }
  return key;
}

// ---------------------------------------------------------------- mounted devices

bool ReadMountedDevices(Common::RegKey& system, MountedDevicesList& list) {
  std::unique_ptr<Common::RegKey> key;
  if (system.OpenSubkey(u"MountedDevices", key).HasError() || !key) {
    OsEnumTrace("MountedDevices key not opened");
    return false;
  }
  std::unique_ptr<Common::RegKey::ValueIterator> values = key->GetValueIterator();
  if (!values) {
    OsEnumTrace("MountedDevices key corrupted");
    return false;
  }
  for (; values->IsValid(); values->Next()) {
    std::unique_ptr<Common::RegValue> value = values->Current();
    if (!value) continue;
    MountedDevice entry;
    Common::RegValueData data;
    // A value that cannot be read is left out, and the rest of the key is still used.
    if (value->GetName(entry.name).HasError() || value->GetValue(data, false).HasError()) continue;
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&data);
    // Values of another type than bytes are no mount entries for the lookups, which compare bytes.
    if (!bytes) continue;
    entry.data = *bytes;
    list.entries.push_back(std::move(entry));
  }
  // This looks at the whole list, not at this key's share: entries from an earlier call make the
  // result true even when this key added none.
  if (list.entries.empty()) {
    OsEnumTrace("MountedDevices key is empty");
    return false;
  }
  return true;
}

// The result points into `entries` and is good only until that vector changes.
const MountedDevice* MountedDevicesList::FindByName(const std::u16string& name) const {
  for (const MountedDevice& entry : entries) {
    if (WideEqualsNoCase(entry.name, name)) return &entry;
  }
  return nullptr;
}

// Several names can share one partition's data. Given "\DosDevices\E:" followed by a volume name
// with equal data, asking for a volume name gives the second entry, and so does asking for
// kMountGuidName, as the last usable one. The form found can therefore differ from the one asked
// for.
const MountedDevice* MountedDevicesList::FindByData(const std::vector<std::uint8_t>& data, std::uint32_t kind) const {
  const MountedDevice* current = nullptr;
  for (const MountedDevice& entry : entries) {
    if (entry.data != data) continue;
    const std::uint32_t form = NameForm(entry.name);
    if (form == kMountAny) continue;
    current = &entry;
    if (kind == kMountAny || form == kind) return current;
  }
  return current;
}

const MountedDevice* MountedDevicesList::FindBySignatureAndOffset(std::uint32_t signature, std::uint64_t offset,
                                                                  std::uint32_t kind) const {
  return FindByData(MakeSignatureOffsetData(signature, offset), kind);
}

const MountedDevice* MountedDevicesList::FindByGuid(const Guid& guid, std::uint32_t kind) const {
  // A volume-name entry leads to the other names of the same partition through its data, whatever
  // layout that data has. The DMIO form is needed only when no such entry exists.
  const MountedDevice* named = FindByName(MakeVolumeDeviceName(guid));
  return FindByData(named ? named->data : MakeDmioIdData(guid), kind);
}

std::u16string MountedDevicesList::GetMountPoint(partition_info& partition, std::uint32_t kind) const {
  std::shared_ptr<disk_info> disk = partition.GetDisk();
  if (!disk) return {};
  // The return value is used as a layout code here, not as a yes or no.
  const std::uint64_t layout = disk->IsUnsupported();
  const std::uint32_t style = disk->GetPartitionStyle();
  const MountedDevice* found = nullptr;
  // Tested before the MBR style, so that a dynamic disk is looked up by GUID even when its style
  // says MBR.
  if (layout == kDynamicDiskLayout || layout == kGptProtectiveLayout || style == kStyleGpt) {
    const Guid guid = partition.GetPartitionGuid();
    found = FindByGuid(guid, kind);
    if (!found) {
      OsEnumTrace("Not found mounted device by LDM(GPT) volume guid");
      // Given even when a drive letter was asked for, so the caller must be ready for a volume
      // path.
      return VolumeGuidPath(guid);
    }
  } else if (style == kStyleMbr) {
    // The entry holds the offset in bytes: start 2048 with 512-byte sectors gives 1048576.
    found = FindBySignatureAndOffset(disk->GetNtSignature(), partition.GetStart() * disk->GetSectorSize(), kind);
    if (!found) {
      OsEnumTrace("Not found mounted device by nt signature and offset");
      return {};
    }
  } else {
    OsEnumTrace("Not supported partition scheme type detected");
    return {};
  }
  return MountPointFromEntry(*found, kind);
}

// A drive letter is returned at once when it suits the request; otherwise it is kept as a
// fallback. For "\DosDevices\E:" and kMountVolumeName, DMIO data gives the volume path, while
// signature data leaves "E:\". An entry with neither a letter nor a volume GUID in its name or
// data gives an empty text.
std::u16string MountPointFromEntry(const MountedDevice& entry, std::uint32_t kind) {
  std::u16string result;
  if (std::optional<char> letter = ParseDosDeviceName(entry.name)) {
    result = DriveRootPath(*letter);
    if (kind == kMountAny || kind == kMountDriveLetter) return result;
  }
  if (std::optional<Guid> guid = ParseVolumeDeviceName(entry.name)) {
    result = VolumeGuidPath(*guid);
  } else if (std::optional<Guid> dmio = ParseDmioIdData(entry.data)) {
    result = VolumeGuidPath(*dmio);
  }
  return result;
}

// ---------------------------------------------------------------- forms

std::u16string GuidText(const Guid& guid) {
  return NarrowToWide(Common::GuidToString(Common::Guid::FromBytes(guid.data())));
}

std::u16string DriveRootPath(char letter) {
  std::u16string path = u"C:\\";
  path[0] = static_cast<char16_t>(static_cast<unsigned char>(letter));
  return path;
}

std::u16string VolumeGuidPath(const Guid& guid) { return u"\\\\?\\Volume{" + GuidText(guid) + u"}\\"; }

// Both numbers are written lowest byte first on any machine. Signature 0x12345678 with offset
// 1048576 gives 78 56 34 12 00 00 10 00 00 00 00 00. Entries are compared as whole vectors, so the
// length of 12 matters as well.
std::vector<std::uint8_t> MakeSignatureOffsetData(std::uint32_t signature, std::uint64_t offset) {
  std::vector<std::uint8_t> data(12);
  for (int i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(signature >> (8 * i));
  for (int i = 0; i < 8; ++i) data[4 + i] = static_cast<std::uint8_t>(offset >> (8 * i));
  return data;
}

std::vector<std::uint8_t> MakeDmioIdData(const Guid& guid) {
  // Eight characters, without the closing zero of the literal.
  std::vector<std::uint8_t> data(kDmioId, kDmioId + 8);
  data.insert(data.end(), guid.begin(), guid.end());
  return data;
}

std::optional<Guid> ParseDmioIdData(const std::vector<std::uint8_t>& data) {
  // The size is tested first, so that the comparison and the copy stay within the data.
  if (data.size() != 24 || std::memcmp(data.data(), kDmioId, 8) != 0) return std::nullopt;
  Guid guid;
  std::memcpy(guid.data(), data.data() + 8, 16);
  return guid;
}

std::u16string MakeVolumeDeviceName(const Guid& guid) { return std::u16string(kVolumePrefix) + u"{" + GuidText(guid) + u"}"; }

namespace {
// A static inside a function exists from its first use, so the lock is ready even for calls made
// during the start of the program.
std::mutex& GeneratorLock() {
  static std::mutex lock;
  return lock;
}
// To be used only while GeneratorLock is held.
GuidGenerator& Generator() {
  static GuidGenerator generator;
  return generator;
}
}  // namespace

void SetGuidGenerator(GuidGenerator generator) {
  std::lock_guard<std::mutex> hold(GeneratorLock());
  Generator() = std::move(generator);
}

// The installed source runs under the lock, which is not recursive, so it must not call NewGuid or
// SetGuidGenerator itself.
bool NewGuid(Common::Guid& guid) {
  std::lock_guard<std::mutex> hold(GeneratorLock());
  return Generator() ? Generator()(guid) : Common::GenerateGuid(guid);
}

std::u16string MakeVolumeGuidName(const Guid& guid) {
  Guid used = guid;
  if (IsZeroGuid(guid)) {
    Common::Guid made;
    if (!NewGuid(made)) return {};
    used = made.ToBytes();
  }
  return u"#{" + GuidText(used) + u"}";
}

// The exact length makes the units at 12 and 13 present. "\dosdevices\e:" gives 'E', since prefix
// and letter are both folded.
std::optional<char> ParseDosDeviceName(const std::u16string& name) {
  if (name.size() != kDriveLetterNameLength || !StartsWithNoCase(name, kDosDevicesPrefix)) return std::nullopt;
  const char16_t letter = AsciiUpper(name[12]);
  if (letter < u'A' || letter > u'Z' || name[13] != u':') return std::nullopt;
  return static_cast<char>(letter);
}

std::optional<Guid> ParseGuidTextAt(const std::u16string& text, std::size_t at) {
  // The first test keeps the subtraction from wrapping. The 38 units are two braces and 36 for the
  // GUID text.
  if (at > text.size() || text.size() - at < 38) return std::nullopt;
  if (text[at] != u'{' || text[at + 37] != u'}') return std::nullopt;
  std::string narrow;
  for (std::size_t i = at + 1; i < at + 37; ++i) {
    const char16_t c = text[i];
    // Must come before the cast, which would turn U+0141 into 'A' and let a wrong text pass as hex
    // digits.
    if (c > 0x7F) return std::nullopt;
    narrow += static_cast<char>(c);
  }
  if (narrow[8] != '-' || narrow[13] != '-' || narrow[18] != '-' || narrow[23] != '-') return std::nullopt;
  // With the dashes, this settles the exact 8-4-4-4-12 form before StringToGuid sees the text.
  for (std::size_t i = 0; i < narrow.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    if (!std::isxdigit(static_cast<unsigned char>(narrow[i]))) return std::nullopt;
  }
  Common::Guid guid;
  if (!Common::StringToGuid(guid, narrow.c_str())) return std::nullopt;
  return guid.ToBytes();
}

std::optional<Guid> ParseVolumeDeviceName(const std::u16string& name) {
  // The length leaves no room after the closing brace, so a name with a trailing backslash is not
  // accepted.
  if (name.size() != kVolumeNameLength || !StartsWithNoCase(name, kVolumePrefix)) return std::nullopt;
  return ParseGuidTextAt(name, 10);
}

std::optional<Guid> ParseMountPointGuidName(const std::u16string& name) {
  if (name.size() != kGuidNameLength || name[0] != u'#') return std::nullopt;
  return ParseGuidTextAt(name, 1);
}

Common::Error WriteRegistryValueAt(Common::RegKey& key, const std::u16string& subkey, const std::u16string& valueName,
                                   const Common::RegValueData& data) {
  std::unique_ptr<Common::RegKey> target;
  Common::Error error = key.OpenSubkey(subkey, target);
  // If the subkey does not open, nothing is written and its error is returned unchanged.
  if (error.HasError()) return error;
  return Common::SetRegistryValue(*target, valueName, data);
}

}  // namespace zarn
