#include "core/activator/new/activate_params.h"

#include <limits>
#include <string>

#include "core/activator/new/errors.h"
#include "core/common/text_convert.h"
#include "core/file/control_blocks.h"
#include "core/products/zarn/zarn_da/bootsect_info.h"
#include "core/products/zarn/zarn_da/lookups.h"

namespace LoaderActivator {

namespace {

constexpr std::uint32_t kFirstBiosDisk = 0x80;
constexpr std::uint64_t kLast32BitSector = 0xFFFFFFFFull;
// Free bytes a new target volume must exceed (300 MiB minus one).
constexpr std::int64_t kFreeSpaceFloor = 0x12BFFFFF;

Common::Error TargetNotDefined(const Common::ErrorLocation& where) {
  return MakeError(where, Msg::Id::ActTargetNotDefined, Msg::ActTargetNotDefined);
}

// The file-system kind of a "GFST" name, compared exactly; 0 for none.
std::uint32_t KindOfName(const std::string& name) {
  if (name == "FAT" || name == "FAT16") return zarn::kKindFat16;
  if (name == "FAT32") return zarn::kKindFat32;
  if (name == "NTFS") return zarn::kKindNtfs;
  return 0;
}

}  // namespace

std::shared_ptr<zarn::disk_info> ActivateParams::GetMbrDisk(const std::shared_ptr<zarn::computer_info>& computer) {
  std::shared_ptr<zarn::disk_info> disk;
  if (zarn::GetDiskByBiosNumber(zarn::ComputerRef{computer, nullptr}, kFirstBiosDisk, disk).HasError())
    disk = GetSystemDisk(computer);
  if (!disk)
    Throw(MakeError(CORVANE_HERE, Msg::Id::ActDiskNotFound, Msg::ActDiskNotFound, {std::to_string(kFirstBiosDisk)}));
  return disk;
}

std::shared_ptr<zarn::disk_info> ActivateParams::GetMbrDisk() const {
  return mbrDisk ? mbrDisk : GetMbrDisk(computer);
}

std::size_t ActivateParams::GetPatchFieldsPosition(std::span<const std::uint8_t> bootRecord) {
  const std::size_t p = Codec::Loader::PatchFieldsPosition(bootRecord);
  if (p == 0) Throw(MakeError(CORVANE_HERE, Msg::Id::ActInvalidBootCode, Msg::ActInvalidBootCode));
  return p;
}

std::shared_ptr<zarn::disk_info> GetSystemDisk(const std::shared_ptr<zarn::computer_info>&) { return nullptr; }

Common::Error CheckActivatableDir(const std::shared_ptr<zarn::computer_info>& computer, i_dir* directory,
                                  zarn::VolumeLocations& extents, std::uint32_t gptTarget) {
  extents.clear();
  if (!directory || directory->Failed() || !computer) return TargetNotDefined(CORVANE_HERE);
  extents = computer->GetActivatableLocations(directory);
  if (extents.empty()) return TargetNotDefined(CORVANE_HERE);
  if (gptTarget == 0) {
    std::erase_if(extents, [](const std::shared_ptr<zarn::volume_location>& extent) {
      return !extent || extent->GetLength() == 0 || extent->GetStart() + extent->GetLength() - 1 > kLast32BitSector;
    });
    if (extents.empty()) return MakeError(CORVANE_HERE, Msg::Id::ActPartitionLimits, Msg::ActPartitionLimits);
  }
  return {};
}

void ActivateParams::Init(const std::shared_ptr<zarn::computer_info>& owner, rio_dir* directory,
                          const std::shared_ptr<zarn::disk_info>& disk) {
  computer = owner;
  if (directory) {
    targetDir.reset(dynamic_cast<rio_dir*>(directory->OpenDir(u".")));
    if (!targetDir) Throw(TargetNotDefined(CORVANE_HERE));
  }
  mbrDisk = disk ? disk : GetMbrDisk(computer);
  extents.clear();
  if (!targetDir) Throw(TargetNotDefined(CORVANE_HERE));
  const Common::Error check = CheckActivatableDir(computer, targetDir.get(), extents, gptTarget);
  if (check.HasError()) Throw(check);

  const std::shared_ptr<zarn::disk_info> systemDisk = GetSystemDisk(computer);
  std::shared_ptr<zarn::volume_location> chosen = extents.front();
  std::uint32_t lowest = 255;
  for (const auto& extent : extents) {
    const std::shared_ptr<zarn::disk_info> extentDisk = extent->GetDisk();
    if (!extentDisk) continue;
    if (systemDisk && zarn::DiskMatchesIdentifierFilter(systemDisk, extentDisk)) {
      chosen = extent;
      break;
    }
    const std::uint32_t bios = extentDisk->GetBiosNumber();
    if (bios != 0 && bios < lowest) {
      lowest = bios;
      chosen = extent;
    }
  }
  targetDisk = chosen->GetDisk();
  if (!targetDisk) Throw(TargetNotDefined(CORVANE_HERE));
  partitionStart = static_cast<std::uint32_t>(chosen->GetStart());
  clusterAreaStart = partitionStart;
  InitTargetLocationParams();
}

void ActivateParams::InitTargetLocationParams() {
  sectorSize = targetDisk->GetSectorSize();
  std::shared_ptr<zarn::partition_info> view;
  FileSystemTypeBlock request;
  targetDir->IOCTL(&request);
  if (!targetDir->Failed()) {
    const std::string name = Common::WideToUtf8(std::u16string(request.text));
    if (const std::uint32_t kind = KindOfName(name))
      (void)zarn::GetBootsectorInfo(*targetDisk, partitionStart, kind, view);
  }
  targetDir->ClearError();
  if (!view && computer) (void)computer->GetPartitionByDir(targetDir->GetPath(), view);
  if (!view) Throw(TargetNotDefined(CORVANE_HERE));
  blockSize = static_cast<std::uint32_t>(view->GetBlockSize()) * sectorSize;
  clusterAreaStart += static_cast<std::uint32_t>(view->GetFirstDataSector());
  if (blockSize == 0 || blockSize % sectorSize != 0) Throw(TargetNotDefined(CORVANE_HERE));
}

void ActivateParams::CreateTargetDirIfNone() {
  if (targetSubdir.empty()) return;
  std::unique_ptr<i_dir::iterator> existing(targetDir->GetIterator(targetSubdir.c_str()));
  if (!existing || existing->Failed()) {
    targetDir->CreateDir(targetSubdir.c_str(), nullptr);
    if (targetDir->Failed())
      Throw(MakeError(CORVANE_HERE, Msg::Id::ActModifyDirectory, Msg::ActModifyDirectory, targetDir->LastError(),
                      {Common::WideToUtf8(targetSubdir)}));
    targetDir->SetDOSAttributes(targetSubdir.c_str(), 7);
  }
  std::unique_ptr<rio_dir> sub(dynamic_cast<rio_dir*>(targetDir->OpenDir(targetSubdir.c_str())));
  if (!sub)
    Throw(MakeError(CORVANE_HERE, Msg::Id::ActModifyDirectory, Msg::ActModifyDirectory, targetDir->LastError(),
                    {Common::WideToUtf8(targetSubdir)}));
  targetDir = std::move(sub);
  targetSubdir.clear();
}

}  // namespace LoaderActivator
