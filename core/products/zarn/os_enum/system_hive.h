// The SYSTEM hive of a Windows that is not running: its current control
// set, the MountedDevices table (which drive letter or volume name Windows
// gave to which partition) in both directions, and one-value writes by path.
//
// A hive is always read from its file in system32\config by the program's
// own hive reader; an offline Windows is never reached through the registry
// of the machine the program runs on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/guid.h"
#include "core/common/registry/reg_key.h"
#include "core/file/dir.h"
#include "core/include/zarn/disk_model.h"

namespace zarn {

// Opens Select\Current's "ControlSet%03d" below the SYSTEM root. Errors of
// reading Select\Current are returned as they are; a missing control set
// gives 0x390000.
Common::Error OpenCurrentControlSetKey(Common::RegKey& system, std::unique_ptr<Common::RegKey>& key);

// The system root below a partition's root, then SYSTEM32\CONFIG below it.
std::unique_ptr<i_dir> OpenSystemConfigDirectory(i_dir* root, const std::u16string& systemRoot);
// The hive file `name` of the config folder, or null (traced) when it cannot
// be opened.
std::unique_ptr<Common::RegKey> OpenHive(i_dir& configDirectory, const char16_t* name, bool readOnly);

// Which forms a mount-point lookup wants.
enum MountPointKind : std::uint32_t {
  kMountAny = 0,
  kMountDriveLetter = 1,
  kMountVolumeName = 2,
  kMountGuidName = 3,
};

struct MountedDevice {
  std::u16string name;
  std::vector<std::uint8_t> data;
};

// The values of one MountedDevices key, in the order read.
class MountedDevicesList {
 public:
  std::vector<MountedDevice> entries;

  // Names compared without regard to case.
  const MountedDevice* FindByName(const std::u16string& name) const;
  // Among the entries with exactly this data, the first whose name has the
  // wanted form (any form for kMountAny); else the last with a known form.
  const MountedDevice* FindByData(const std::vector<std::uint8_t>& data, std::uint32_t kind) const;
  const MountedDevice* FindBySignatureAndOffset(std::uint32_t signature, std::uint64_t offset,
                                                std::uint32_t kind) const;
  // By the data of the volume name of the GUID when there is one, else by
  // the "DMIO:ID:" form.
  const MountedDevice* FindByGuid(const Guid& guid, std::uint32_t kind) const;
  // The mount point of a partition: its drive root ("E:\") or volume path;
  // empty when none. A GPT or dynamic partition without entry gets the
  // volume path of its own GUID.
  std::u16string GetMountPoint(partition_info& partition, std::uint32_t kind) const;
};

// Appends the bytes values of SYSTEM\MountedDevices; true when the list then
// holds any.
bool ReadMountedDevices(Common::RegKey& system, MountedDevicesList& list);
std::u16string MountPointFromEntry(const MountedDevice& entry, std::uint32_t kind);

// "C:\" with the letter; "\\?\Volume{GUID}\".
std::u16string DriveRootPath(char letter);
std::u16string VolumeGuidPath(const Guid& guid);
// GUID text in the upper-case 8-4-4-4-12 form, without braces.
std::u16string GuidText(const Guid& guid);

// Value data: 4-byte signature and 8-byte offset; "DMIO:ID:" and the GUID.
std::vector<std::uint8_t> MakeSignatureOffsetData(std::uint32_t signature, std::uint64_t offset);
std::vector<std::uint8_t> MakeDmioIdData(const Guid& guid);
std::optional<Guid> ParseDmioIdData(const std::vector<std::uint8_t>& data);

// Value names: "\??\Volume{GUID}" and "#{GUID}".
std::u16string MakeVolumeDeviceName(const Guid& guid);
// Where every new GUID of the OS enumeration and the boot stores comes from
// (boot-store objects, volume names): Common::GenerateGuid unless a test
// installs a fixed source; an empty function restores the default.
using GuidGenerator = std::function<bool(Common::Guid&)>;
void SetGuidGenerator(GuidGenerator generator);
bool NewGuid(Common::Guid& guid);
// An all-zero GUID is replaced by a new one; empty when none can be made.
std::u16string MakeVolumeGuidName(const Guid& guid);
// "\DosDevices\X:" → 'X' (upper case).
std::optional<char> ParseDosDeviceName(const std::u16string& name);
std::optional<Guid> ParseVolumeDeviceName(const std::u16string& name);
std::optional<Guid> ParseMountPointGuidName(const std::u16string& name);
// "{GUID}" at `at` of the text.
std::optional<Guid> ParseGuidTextAt(const std::u16string& text, std::size_t at);

// Opens the subkey and sets the value there.
Common::Error WriteRegistryValueAt(Common::RegKey& key, const std::u16string& subkey, const std::u16string& valueName,
                                   const Common::RegValueData& data);

}  // namespace zarn
