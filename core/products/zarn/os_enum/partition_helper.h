// Looking into one partition's file system for OS detection and boot repair:
// its root directory (mounted once, through a mounter that chooses the
// read-write flag), its label and file-system UUID the way an operating
// system shows them, its kind and names, and whether it holds a Linux root
// (etc/issue). Answers are cached for the helper's life; an empty text is
// asked again on the next call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/file/dir.h"
#include "core/include/zarn/disk_model.h"

namespace zarn {

// Opens a partition's root; the caller owns what it returns.
class PartitionMounter {
 public:
  virtual std::unique_ptr<i_dir> Mount(partition_info* partition) = 0;

 protected:
  ~PartitionMounter() = default;
};

// Roots opened with read-write false: the read-only ReFS and XFS drivers may
// serve them too. Detection uses this one.
class ROPartitionMounter final : public PartitionMounter {
 public:
  static PartitionMounter& Instance();
  std::unique_ptr<i_dir> Mount(partition_info* partition) override;
};

class RWPartitionMounter final : public PartitionMounter {
 public:
  static PartitionMounter& Instance();
  std::unique_ptr<i_dir> Mount(partition_info* partition) override;
};

inline constexpr std::uint32_t kKindSwap = 17;
inline constexpr std::uint32_t kKindNotRead = 24;

class PartitionHelper {
 public:
  virtual ~PartitionHelper() = default;
  // Empty when the partition has no disk.
  virtual std::shared_ptr<computer_info> GetComputer() = 0;
  // The helper's root (it keeps it); throws 0x600000 "Failed to mount volume
  // '{0}'." when no usable root opens. A failed mount is tried again.
  virtual i_dir* GetRootDirectory() = 0;
  virtual std::u16string GetLabel() = 0;
  virtual std::string GetFsUuid() = 0;
  virtual std::uint32_t GetKind() = 0;
  virtual std::string GetDeviceName() = 0;
  virtual std::string GetSystemName() = 0;
  // Opens a read-only root of its own for the question and flushes and
  // releases it; false on every failure.
  virtual bool HasEtcIssue() = 0;
  virtual Common::Error SetLabel(const std::u16string& label) = 0;
  virtual bool IsSwap() = 0;
};

std::unique_ptr<PartitionHelper> CreatePartitionHelper(std::shared_ptr<partition_info> partition,
                                                       PartitionMounter& mounter);

// The UUID text of a file-system serial for a kind (HFS+ 8-byte serials
// become name-based UUIDs; 16 bytes in GUID or byte form, lower case; FAT
// "XXXX-XXXX"; NTFS the bytes from the last; otherwise in order).
std::string FsUuidText(const std::string& serial, std::uint32_t kind);

}  // namespace zarn
