// The easy-volume disk: a pseudo-disk that carries one operating-system
// volume that no partition table of the model describes (a volume of a
// dynamic disk, a software-RAID or LVM volume, a volume known only by its
// GUID) as volume holders (holder_easy_vol). It has no sectors of its own.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.h"
#include "core/fdisk/parttypes.h"
#include "core/fdisk/stddisk.h"

class plain_computer;

// Volume styles of an easy volume (the descriptor's style words).
enum EasyVolumeStyle : std::uint32_t {
  kEasyVolDynamic = 0x10,
  kEasyVolSoftRaid = 0x20,
  kEasyVolLvm = 0x40,
  kEasyVolTwoName = 0x80,
  kEasyVolOneName = 0x100,
};

// How the layers above identify the volume of an easy-volume disk.
struct EasyVolumeDescription {
  std::uint32_t computerKind = 0;  // 2 the local computer, 1 an emulated one
  std::uint32_t style = 0;
  GuidBytes volumeGuid{};  // style 0x10: from the disk's name, a GUID text
  std::u16string dynamicName;  // style 0x10: at most 31 characters
  std::string groupName;   // styles 0x20, 0x40, 0x80: at most 32 characters
  std::string volumeName;  // styles 0x20, 0x40, 0x80: at most 255 characters
  std::string name;        // style 0x100: at most 32 characters
};

class disk_easy_vol : public stddisk {
 public:
  // A pseudo-disk of `computer` (not linked into its disk list).
  disk_easy_vol(da_computer* computer, std::string name, std::uint32_t kind);
  ~disk_easy_vol() override;

  std::uint32_t GetTableKind(int which) override;
  bool IsDynamic() override { return true; }
  std::string GetEasyVolumeName() override { return name_; }
  std::string GetEasyVolumeText() override { return text_; }
  void SetEasyVolumeText(std::string text) { text_ = std::move(text); }
  std::uint32_t VolumeKind() const { return kind_; }

  // Only invalidation is accepted: it is passed to every holder's direct
  // partition creation (whose results do not matter); any transfer fails,
  // since the disk has no sectors.
  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
  EasyVolumeDescription DescribeVolume();

 private:
  std::string name_;
  std::string text_;
  std::uint32_t kind_;
};

// The first dynamic disk of the computer's list with this table kind and
// exactly this easy-volume name; otherwise a new easy-volume disk appended to
// the list.
disk_easy_vol* FindOrAddEasyVolumeDisk(plain_computer* computer, const std::string& name, std::uint32_t kind);

// Opening of an emulated disk of the disk-administrator layer in the
// partition-scheme engine, so that the engine reads it, marked emulated, like
// the computer's other disks: the engine's classic model installs the opener;
// without one the call fails and the disk serves the classic model alone.
// `emulatedDisk` is the disk (a stddisk), `word` its index in its reader,
// `object` its computer (a da_computer, which may not list the disk yet);
// `result` is not used.
using EmulatedDiskOpener = Common::Error (*)(void* result, void* emulatedDisk, std::uint32_t word, void* object,
                                             std::uint32_t flags);
void SetEmulatedDiskOpener(EmulatedDiskOpener opener);
Common::Error DaOpenEmulatedDisk(void* result, void* emulatedDisk, std::uint32_t word, void* object);
