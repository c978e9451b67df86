#include "core/products/zarn/os_enum/mounted_partition.h"

#include <algorithm>
#include <vector>

#include "core/file/control_blocks.h"
#include "core/products/zarn/os_enum/file_readers.h"

namespace zarn {

// The GUID's text read the usual way: the first three fields little-endian.
const Guid kEfiSystemPartitionType = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                      0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};

namespace {

// Init's failures carry this id and no text; the OS description wraps them.
constexpr Common::MessageId kMountPointsNotRead = 1;
// Files are copied through one buffer of at most this size.
constexpr std::uint32_t kCopyChunk = 512 * 1024;

}  // namespace

// ---------------------------------------------------------------- mount points

Common::Error MountPointsManager::Init(partition_info& systemPartition, const std::u16string& systemRoot) {
  if (initialized_) return {};
  std::unique_ptr<i_dir> root = systemPartition.OpenRootDirectory(false);
  if (!root) return Common::Error::ErrorNoText(CORVANE_HERE, kMountPointsNotRead);
  std::unique_ptr<i_dir> config = OpenSystemConfigDirectory(root.get(), systemRoot);
  if (!config) return Common::Error::ErrorNoText(CORVANE_HERE, kMountPointsNotRead);
  std::unique_ptr<Common::RegKey> hive = OpenHive(*config, u"SYSTEM", true);
  if (!hive) return Common::Error::ErrorNoText(CORVANE_HERE, kMountPointsNotRead);
  // A hive without usable values still counts as read: the Windows simply
  // mounts nothing we could name.
  static_cast<void>(ReadMountedDevices(*hive, mountPoints_));
  initialized_ = true;
  return {};
}

MountedPartitions MountPointsManager::GetMountedPartitions(const std::shared_ptr<computer_info>& computer) const {
  MountVisitor visitor(&mountPoints_);
  // A walk that stops on a broken model lists what it saw so far.
  static_cast<void>(IterateComputer(computer, visitor));
  return visitor.Found();
}

std::uint32_t MountVisitor::Visit(const std::shared_ptr<partition_info>& partition) {
  if (!mountPoints_ || !partition) return 0;
  std::u16string mountPoint = mountPoints_->GetMountPoint(*partition, kMountDriveLetter);
  if (!mountPoint.empty())
    found_.push_back(std::make_shared<MountedPartitionImpl>(partition, std::move(mountPoint)));
  return 0;
}

// ---------------------------------------------------------------- EFI system partition

std::uint32_t EspDetector::OnFound(const std::shared_ptr<partition_info>& partition) {
  OsEnumTrace("Start processing ESP partition");
  std::unique_ptr<i_dir> root = partition->OpenRootDirectory(false);
  if (!root) {
    OsEnumTrace("EFI system partition not mounted!");
    return 0;
  }
  if (!OpenSubdirectory(root.get(), u"EFI")) {
    OsEnumTrace("EFI dir is absent");
    return 0;
  }
  const Guid type = partition->GetTypeGuid();
  if (IsZeroGuid(type)) return 0;  // an MBR partition, whatever its type byte
  if (output_) *output_ = partition;
  return type == kEfiSystemPartitionType ? kVisitStop : 0;
}

// ---------------------------------------------------------------- file utilities

Common::Error CopyFileToStream(ri_file& source, o_dir& target, const char16_t* name) {
  std::unique_ptr<ro_file> copy(target.CreateO(name, false, nullptr));
  if (!copy) return target.TakeError();
  const std::uint64_t size = source.GetSize();
  if (source.Failed()) return source.TakeError();
  const std::uint32_t chunk = size > kCopyChunk ? kCopyChunk : static_cast<std::uint32_t>(size);
  std::vector<std::uint8_t> buffer(std::max<std::uint32_t>(chunk, 1));
  while (chunk != 0) {
    std::uint32_t done = 0;
    source.Read(buffer.data(), chunk, done);
    if (source.Failed()) return source.TakeError();
    if (done == 0) break;
    copy->Write(buffer.data(), done);
    if (copy->Failed()) return copy->TakeError();
  }
  // The copy is only done once its bytes are on the medium: a write that
  // fails at the close would otherwise go unreported.
  copy->Flush();
  if (copy->Failed()) return copy->TakeError();
  return {};
}

bool FileExistsAt(i_dir& directory, const std::u16string& path) {
  const char16_t* name = path.c_str();
  const bool nested = std::any_of(path.begin(), path.end(), [&](char16_t c) { return directory.IsSeparator(c); });
  std::unique_ptr<i_dir> parent;
  if (nested) {
    parent.reset(directory.OpenPathDir(name));
    directory.ClearError();
    if (!parent) return false;
  }
  i_dir& folder = parent ? *parent : directory;
  std::unique_ptr<i_dir::iterator> it(folder.GetIterator(name));
  folder.ClearError();
  return it && !it->Failed();
}

Common::Error GetMountPointDiskPosition(partition_info& partition, raccess_file& file, std::uint64_t offset,
                                       std::uint64_t& sector) {
  const std::uint64_t base = partition.GetStart();
  return GetFileDiskPosition(base, base + partition.GetFirstDataSector(), file, offset, sector);
}

Common::Error GetFileDiskPosition(std::uint64_t base, std::uint64_t dataAreaBase, raccess_file& file,
                                  std::uint64_t offset, std::uint64_t& sector) {
  file.SeekSet(static_cast<std::int64_t>(offset));
  FileSectorsBlock request;
  request.runLength = 1;  // the file system may answer a longer run
  file.IOCTL(&request);
  if (file.Failed()) return file.TakeError();
  sector = request.startSector + (request.flag != 0 ? dataAreaBase : base);
  return {};
}

}  // namespace zarn
