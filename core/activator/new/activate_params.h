// The place an activation is written to now (ActivateParams): its directory,
// the disk and extent that hold it, the disk's sector size, the file
// system's cluster size and the sector where its cluster area begins, the
// disk whose MBR starts the loader and the open activation file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/activator/new/header.h"
#include "core/file/dir.h"
#include "core/include/zarn/disk_model.h"

namespace LoaderActivator {

class ActivateParams {
 public:
  explicit ActivateParams(std::uint32_t gptTarget) : gptTarget(gptTarget) {}

  // Fills every member from the directory that holds the activation (or,
  // without one, from a directory found on the computer); throws.
  void Init(const std::shared_ptr<zarn::computer_info>& computer, rio_dir* directory,
            const std::shared_ptr<zarn::disk_info>& mbrDisk);

  // The MBR disk given to Init, else the computer's one.
  std::shared_ptr<zarn::disk_info> GetMbrDisk() const;
  // The computer's disk with BIOS number 0x80; 0x5F0000 when there is none.
  static std::shared_ptr<zarn::disk_info> GetMbrDisk(const std::shared_ptr<zarn::computer_info>& computer);
  // The position p of a boot record's patch record ([p - 72, p + 12));
  // 0x5F0012 when the record has none.
  static std::size_t GetPatchFieldsPosition(std::span<const std::uint8_t> bootRecord);

  void CreateTargetDirIfNone();
  void InitTargetLocationParams();

  LoaderIdentification identification;
  std::shared_ptr<zarn::computer_info> computer;
  std::u16string targetSubdir;
  std::shared_ptr<zarn::disk_info> targetDisk;
  std::unique_ptr<rio_dir> targetDir;
  std::u16string sourceText;
  std::uint32_t sectorSize = 0;
  std::uint32_t blockSize = 0;
  std::uint32_t clusterAreaStart = 0;
  std::uint32_t partitionStart = 0;
  std::unique_ptr<rio_file> container;
  std::unique_ptr<o_file> mbrBackup;
  std::uint32_t gptTarget = 0;
  std::shared_ptr<zarn::disk_info> mbrDisk;
  zarn::VolumeLocations extents;
};

// The volume extents of the directory where a loader may live; 0x5F0001,
// 0x5F000C.
Common::Error CheckActivatableDir(const std::shared_ptr<zarn::computer_info>& computer, i_dir* directory,
                                  zarn::VolumeLocations& extents, std::uint32_t gptTarget);

// A directory on the computer that can take a new activation: the root of
// the first partition, the one that holds the user's documents folder
// first, then those of the computer's BIOS-numbered MBR disks (GPT disks
// for a GPT target), of at least 1,000,000 sectors with more than 300 MiB
// minus one byte free; Windows kinds are tried before any other, hidden FAT
// volumes never. 0x5F0001 naming the kind of volume needed, with the last
// refusal as cause.
Common::Error FindActivateTargetDir(const std::shared_ptr<zarn::computer_info>& computer,
                                    std::unique_ptr<rio_dir>& directory, zarn::VolumeLocations& extents,
                                    std::uint32_t gptTarget);

// The disk of the running system: the one that holds the current user's
// documents folder (directory-layer folder 143, through the shell
// namespace); none without that folder, as in a normal run here.
std::shared_ptr<zarn::disk_info> GetSystemDisk(const std::shared_ptr<zarn::computer_info>& computer);

}  // namespace LoaderActivator
