#include "core/activator/new/activate_params.h"

#include <limits>
#include <string>

#include "core/activator/new/errors.h"
#include "core/common/text_convert.h"
#include "core/file/control_blocks.h"
#include "core/file/windows/win32_dir.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/zarn_da/bootsect_info.h"
#include "core/products/zarn/zarn_da/lookups.h"
#include "core/resizer/generic/partition_parameters.h"
#include "messages/core_file.h"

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

// Kinds Windows reads: NTFS, ReFS, HPFS, FAT12/16, FAT32, exFAT.
bool IsWindowsKind(std::uint32_t kind) {
  switch (kind) {
    case resizer::kFSNTFS:
    case resizer::kFSReFS:
    case resizer::kFSReFS1:
    case resizer::kFSHPFS:
    case resizer::kFSFAT16:
    case resizer::kFSFAT32:
    case resizer::kFSExFAT:
      return true;
    default:
      return false;
  }
}

bool IsFatFamily(std::uint32_t kind) {
  return kind == resizer::kFSFAT16 || kind == resizer::kFSFAT32 || kind == resizer::kFSExFAT;
}

// Partitions shorter than this are never a new target.
constexpr std::uint64_t kMinTargetSectors = 1000000;

// The directory layer's number of the current user's documents folder, and
// the letter mode of a volume's own drive letter.
constexpr int kDocumentsFolder = 143;
constexpr std::uint32_t kVolumeLetter = 8;

bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// The partition that holds the documents folder, opened from the current
// directory: the one the computer finds for the folder's path, else, for a
// path on a drive letter, the partition that has that letter. None when
// there is no such folder (a normal run here has no shell namespace).
std::shared_ptr<zarn::partition_info> DocumentsPartition(const std::shared_ptr<zarn::computer_info>& computer) {
  if (!computer) return nullptr;
  std::unique_ptr<win32_dir> current(win32_dir::OpenCurrentDir());
  std::unique_ptr<i_dir> documents(current ? current->OpenSpecialDir(kDocumentsFolder) : nullptr);
  if (!documents) return nullptr;
  const std::u16string path = documents->GetPath();
  std::shared_ptr<zarn::partition_info> partition;
  if (computer->GetPartitionByDir(path, partition).IsOk() && partition) return partition;
  partition.reset();
  if (path.size() < 2 || path[1] != u':' || !IsDriveLetter(path[0])) return nullptr;
  const char letter = static_cast<char>(path[0] >= u'a' ? path[0] - u'a' + u'A' : path[0]);
  if (computer->GetPartitionByLetter(nullptr, letter, kVolumeLetter, partition).IsOk() && partition) return partition;
  return nullptr;
}

std::int64_t FreeBytes(i_dir& directory) {
  std::uint64_t total = 0, free = 0, available = 0;
  directory.GetDriveSize(&total, &free, &available);
  return static_cast<std::int64_t>(free);
}

// A partition that can take a new activation in the candidate class (2:
// Windows kinds only, 3: any kind): long enough, not a hidden FAT volume,
// with room, its root a directory the computer can place a loader in.
Common::Error TryTargetPartition(const std::shared_ptr<zarn::computer_info>& computer,
                                 const std::shared_ptr<zarn::partition_info>& partition, int candidateClass,
                                 std::unique_ptr<rio_dir>& directory, zarn::VolumeLocations& extents,
                                 std::uint32_t gptTarget) {
  if (!partition || partition->GetLength() < kMinTargetSectors) return TargetNotDefined(CORVANE_HERE);
  const std::uint32_t kind = partition->GetKind();
  if (candidateClass == 2 && !IsWindowsKind(kind)) return TargetNotDefined(CORVANE_HERE);
  if (IsFatFamily(kind) && partition->IsHidden()) return TargetNotDefined(CORVANE_HERE);
  zarn::MountedRootHolder root(partition->OpenRootDirectory(false));
  if (!root) return TargetNotDefined(CORVANE_HERE);
  if (FreeBytes(*root.get()) <= kFreeSpaceFloor)
    return MakeError(CORVANE_HERE, Msg::Id::FileDiskFull, Msg::FileDiskFull);
  std::unique_ptr<rio_dir> again(dynamic_cast<rio_dir*>(root.get()->OpenDir(u".")));
  if (!again) return TargetNotDefined(CORVANE_HERE);
  const Common::Error check = CheckActivatableDir(computer, again.get(), extents, gptTarget);
  if (check.HasError()) return check;
  directory = std::move(again);
  return {};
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

std::shared_ptr<zarn::disk_info> GetSystemDisk(const std::shared_ptr<zarn::computer_info>& computer) {
  const std::shared_ptr<zarn::partition_info> documents = DocumentsPartition(computer);
  return documents ? documents->GetDisk() : nullptr;
}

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

Common::Error FindActivateTargetDir(const std::shared_ptr<zarn::computer_info>& computer,
                                    std::unique_ptr<rio_dir>& directory, zarn::VolumeLocations& extents,
                                    std::uint32_t gptTarget) {
  directory.reset();
  extents.clear();
  Common::Error last = TargetNotDefined(CORVANE_HERE);
  for (const int candidateClass : {2, 3}) {
    // The partition of the user's documents first, whatever its disk; then
    // the disks that can start the loader, each partition in order.
    if (const std::shared_ptr<zarn::partition_info> documents = DocumentsPartition(computer)) {
      last = TryTargetPartition(computer, documents, candidateClass, directory, extents, gptTarget);
      if (last.IsOk()) return {};
    }
    std::shared_ptr<zarn::disk_iterator> disks = computer ? computer->GetDisks() : nullptr;
    for (; disks && disks->IsValid(); disks->Next()) {
      const std::shared_ptr<zarn::disk_info> disk = disks->Get();
      if (!disk) continue;
      if (gptTarget == 0 && (disk->GetBiosNumber() == 0 || disk->GetPartitionStyle() != zarn::kStyleMbr)) continue;
      if (gptTarget == 1 && (disk->IsUnsupported() != 0 || disk->GetPartitionStyle() != zarn::kStyleGpt)) continue;
      std::shared_ptr<zarn::partition_iterator> parts = disk->GetPartitions();
      for (; parts && parts->IsValid(); parts->Next()) {
        last = TryTargetPartition(computer, parts->Get(), candidateClass, directory, extents, gptTarget);
        if (last.IsOk()) return {};
      }
    }
  }
  extents.clear();
  return gptTarget == 0 ? MakeError(CORVANE_HERE, Msg::Id::ActNeedMbrVolume, Msg::ActNeedMbrVolume, last)
                        : MakeError(CORVANE_HERE, Msg::Id::ActNeedGptVolume, Msg::ActNeedGptVolume, last);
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
  if (targetDir) {
    const Common::Error check = CheckActivatableDir(computer, targetDir.get(), extents, gptTarget);
    if (check.HasError()) Throw(check);
  } else {
    const Common::Error found = FindActivateTargetDir(computer, targetDir, extents, gptTarget);
    if (found.HasError()) Throw(found);
    CreateTargetDirIfNone();
  }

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
