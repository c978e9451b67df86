// One installed operating system as the OS enumeration describes it, the
// iterator over a computer's systems, and the inspection context that opens
// what lies behind a Windows description: its system partition's Windows
// folder and its registry hives, from the hive files in system32\config, or
// from the registry of the running system when the description is the
// running Windows.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/registry/reg_key.h"
#include "core/file/dir.h"
#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/os_enum/mounted_partition.h"

namespace zarn {

// A record of a serialized OS list (backup archives only; this program reads
// none, so descriptions never carry one).
struct OsSerializedInfo;

class os_info {
 public:
  virtual ~os_info() = default;
  virtual std::u16string GetName() = 0;
  // Its own disk when set, else its boot partition's.
  virtual std::shared_ptr<disk_info> GetBootDisk() = 0;
  // Holds the loader or the boot store.
  virtual std::shared_ptr<partition_info> GetBootPartition() = 0;
  // Holds the system (the Windows folder).
  virtual std::shared_ptr<partition_info> GetSystemPartition() = 0;
  virtual std::vector<std::shared_ptr<partition_info>> GetSwapPartitions() = 0;
  virtual std::u16string GetBootConfigPath() = 0;
  // Without drive and leading backslash ("WINDOWS").
  virtual std::u16string GetSystemRoot() = 0;
  virtual std::int32_t GetType() = 0;
  // The partitions this Windows mounts, from its SYSTEM hive; 0x390020 when
  // they cannot be worked out.
  virtual Common::Error GetMountedPartitions(MountedPartitions& partitions) = 0;
  virtual std::shared_ptr<OsSerializedInfo> GetSerializedInfo() = 0;
};

class os_info_impl final : public os_info {
 public:
  // Named by the type's display text (empty for "no type").
  explicit os_info_impl(std::int32_t type);
  // A copy of another description's fields, with a mount-points manager of
  // its own.
  explicit os_info_impl(os_info& other);
  // The description a backup stored: name, disk, partitions, paths, type
  // and swap partitions from the record, which it keeps a copy of (with its
  // mounted partitions and flags).
  explicit os_info_impl(const OsSerializedInfo& record);

  std::u16string GetName() override { return name_; }
  std::shared_ptr<disk_info> GetBootDisk() override;
  std::shared_ptr<partition_info> GetBootPartition() override { return bootPartition_; }
  std::shared_ptr<partition_info> GetSystemPartition() override { return systemPartition_; }
  std::vector<std::shared_ptr<partition_info>> GetSwapPartitions() override { return swap_; }
  std::u16string GetBootConfigPath() override { return bootConfigPath_; }
  std::u16string GetSystemRoot() override { return systemRoot_; }
  std::int32_t GetType() override { return type_; }
  Common::Error GetMountedPartitions(MountedPartitions& partitions) override;
  std::shared_ptr<OsSerializedInfo> GetSerializedInfo() override { return serialized_; }

  void SetName(std::u16string name) { name_ = std::move(name); }
  void SetDisk(std::shared_ptr<disk_info> disk) { disk_ = std::move(disk); }
  void SetBootPartition(std::shared_ptr<partition_info> p) { bootPartition_ = std::move(p); }
  void SetSystemPartition(std::shared_ptr<partition_info> p) { systemPartition_ = std::move(p); }
  void SetSwapPartitions(std::vector<std::shared_ptr<partition_info>> swap) { swap_ = std::move(swap); }
  void SetBootConfigPath(std::u16string path) { bootConfigPath_ = std::move(path); }
  void SetSystemRoot(std::u16string root) { systemRoot_ = std::move(root); }
  void SetType(std::int32_t type) { type_ = type; }

 private:
  std::u16string name_;
  std::shared_ptr<disk_info> disk_;
  std::shared_ptr<partition_info> bootPartition_;
  std::shared_ptr<partition_info> systemPartition_;
  std::u16string bootConfigPath_;
  std::u16string systemRoot_;
  std::int32_t type_ = 0;
  std::vector<std::shared_ptr<partition_info>> swap_;
  MountPointsManager mountPoints_;
  std::shared_ptr<OsSerializedInfo> serialized_;
};

class os_iterator {
 public:
  virtual ~os_iterator() = default;
  // Only while IsValid.
  virtual std::shared_ptr<os_info> Get() = 0;
  virtual bool IsValid() = 0;
  virtual void Next() = 0;
};

// A list filled when the iterator is made, positioned on its first element.
class OsIteratorImpl : public os_iterator {
 public:
  std::shared_ptr<os_info> Get() override { return *position_; }
  bool IsValid() override { return position_ != list_.end(); }
  void Next() override {
    if (position_ != list_.end()) ++position_;
  }
  std::size_t Count() const { return list_.size(); }

 protected:
  void Rewind() { position_ = list_.begin(); }
  std::list<std::shared_ptr<os_info>> list_;
  std::list<std::shared_ptr<os_info>>::iterator position_ = list_.end();
};

// The computer of a description: boot partition, its disk, the disk's
// computer; none when a link is missing.
std::shared_ptr<computer_info> GetOsComputer(os_info& os);

// Hive numbers of OsInfoContext::GetRegistryKey.
inline constexpr std::uint32_t kHiveSam = 0;
inline constexpr std::uint32_t kHiveSecurity = 1;
inline constexpr std::uint32_t kHiveSoftware = 2;
inline constexpr std::uint32_t kHiveSystem = 3;
// "Sam", "Security", "Software", "System"; empty for other numbers.
std::u16string HiveName(std::uint32_t hive);

// Opens what lies behind one Windows description; every call must be given
// the same description. Loaded on the first call: the description is live
// when it is the running Windows (same system root without regard to case,
// same system partition) on the local computer.
class OsInfoContext {
 public:
  explicit OsInfoContext(bool writeAccess) : writeAccess_(writeAccess) {}
  OsInfoContext(const OsInfoContext&) = delete;
  OsInfoContext& operator=(const OsInfoContext&) = delete;
  ~OsInfoContext();

  // One hive: from the live registry for the running Windows, else from its
  // file in system32\config (0x390000 when that folder cannot be opened).
  Common::Error GetRegistryKey(std::unique_ptr<Common::RegKey>& key, std::uint32_t hive, os_info& os);
  // Opened once on first use (a failure is tried again next time); none on
  // failure. The running Windows' SYSTEM key comes from the live registry,
  // writable when the context was made with write access.
  Common::RegKey* GetSystemKey(os_info& os);
  bool IsLiveSystem(os_info& os);

 private:
  void Load(os_info& os);
  i_dir* OpenConfigDirectory(os_info& os);

  std::unique_ptr<i_dir> root_;
  std::unique_ptr<i_dir> config_;
  std::unique_ptr<Common::RegKey> system_;
  bool loaded_ = false;
  bool live_ = false;
  bool writeAccess_;
};

// The running Windows of the computer, or none (traced): its type from the
// system's version, its boot partition from the registry's Setup key (else
// the active partition of BIOS disk 0x80, or the UEFI boot partition), its
// system partition by the Windows folder's drive letter.
std::shared_ptr<os_info> DetectLiveOs(const std::shared_ptr<computer_info>& computer);

// The partition the firmware booted from (BootCurrent's load option), else
// the EFI system partition of the computer; success with none when neither
// is found.
Common::Error FindUefiBootPartition(const std::shared_ptr<computer_info>& computer,
                                    std::shared_ptr<partition_info>& partition);

}  // namespace zarn
