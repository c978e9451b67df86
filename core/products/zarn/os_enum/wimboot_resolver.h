// The root of a Windows system partition as OS inspection reads it. A
// WIMBoot volume (one holding "/System Volume Information/WimOverlay.dat")
// keeps most system files as WOF reparse points whose data lies in a WIM
// archive on some partition of the computer; its root is wrapped so that
// reading such a file gives its content from the archive, and opening it for
// writing is refused (0x4000C). Everything else reaches the real directory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/common/error.h"
#include "core/file/dir.h"
#include "core/file/wim/wim.h"
#include "core/file/wim/wim_overlay.h"
#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/os_enum/rio_dir_delegate.h"
#include "core/products/zarn/zarn_da/partition_visitor.h"

namespace zarn {

// The partition's root opened with read-write false, wrapped when the volume
// holds a WIM overlay; null when the root does not open.
std::unique_ptr<i_dir> OpenWimbootRoot(const std::shared_ptr<partition_info>& partition);
// The directory's volume holds "/System Volume Information/WimOverlay.dat".
bool HasWimOverlay(i_dir& directory);


// The partition of the computer that holds a registered WIM: by partition
// GUID, or by the disk's MBR signature and the partition's first sector.
Common::Error GetWimPartitionInfo(const ComputerRef& computer, const Wim::WimLocation& location,
                                  std::shared_ptr<partition_info>& partition);

// Strict order of locations for the cache of WIM partitions: signature
// records before GUID records; GUIDs by disk then partition, signatures by
// signature then start.
struct WimLocationLess {
  bool operator()(const Wim::WimLocation& a, const Wim::WimLocation& b) const;
};

// What every resolver made from one root shares: the registered WIMs, read
// once from WimOverlay.dat, and the archives and WIM partitions opened so
// far, failures included (a failed lookup is not tried again).
class WimbootResolverImpl {
 public:
  struct ArchiveEntry {
    std::uint64_t dataSourceId = 0;
    std::shared_ptr<Wim::ArchivePart> archive;
    Common::Error error;
  };
  struct RootFolderEntry {
    Wim::WimLocation location;
    std::shared_ptr<i_dir> root;
    Common::Error error;
  };

  ~WimbootResolverImpl();

  // Reads WimOverlay.dat through the volume's root; later lookups through
  // any folder of the volume use what it registered.
  Common::Error LoadLocations(i_dir& root);

  Common::Error GetArchive(i_dir& directory, const std::shared_ptr<disk_info>& disk, std::uint64_t dataSourceId,
                           const ArchiveEntry*& entry);
  Common::Error GetLocation(i_dir& directory, std::uint64_t dataSourceId, Wim::WimLocation& location);
  Common::Error GetArchiveByLocation(const std::shared_ptr<disk_info>& disk, const Wim::WimLocation& location,
                                     const ArchiveEntry*& entry);
  Common::Error GetRootFolderByLocation(const std::shared_ptr<disk_info>& disk, const Wim::WimLocation& location,
                                        const RootFolderEntry*& entry);
  // The file whose content the reparse data (96 bytes at least) names.
  Common::Error ResolveWofReparsePoint(i_dir& directory, const std::shared_ptr<disk_info>& disk,
                                       const std::vector<std::uint8_t>& reparse, std::unique_ptr<ri_file>& file);

 private:
  std::vector<Wim::WimLocation> locations_;
  std::map<std::uint64_t, ArchiveEntry> archives_;
  std::map<Wim::WimLocation, RootFolderEntry, WimLocationLess> roots_;
  Common::Error loadError_;
};

// A directory of a WIMBoot volume: WOF-backed files read from their
// archive, write opens of them refused, subdirectories wrapped alike, the
// backup request ("BKUP") refused; everything else passed on.
class WimbootResolver final : public rio_dir_delegate {
 public:
  WimbootResolver(std::unique_ptr<rio_dir> wrapped, std::shared_ptr<disk_info> disk,
                  std::shared_ptr<WimbootResolverImpl> impl);

  using rio_dir_delegate::OpenDir;
  using rio_dir_delegate::OpenI;
  using rio_dir_delegate::OpenIO;
  using rio_dir_delegate::OpenO;

  ri_file* OpenI(const file_identifier* id, bool share) override;
  ri_file* OpenI(iterator* it, bool share) override;
  ri_file* OpenI(const char16_t* name, bool share) override;
  i_dir* OpenDir(const file_identifier* id) override;
  i_dir* OpenDir(iterator* it) override;
  i_dir* OpenDir(const char16_t* name) override;
  i_dir* OpenPathDir(const char16_t*& path) override;
  i_dir* OpenSpecialDir(int which) override;
  ro_file* OpenO(const char16_t* name, bool share) override;
  ro_file* OpenO(const file_identifier* id, bool share) override;
  ro_file* OpenO(iterator* it, bool share) override;
  rio_file* OpenIO(const file_identifier* id, bool share) override;
  rio_file* OpenIO(iterator* it, bool share) override;
  rio_file* OpenIO(const char16_t* name, bool share) override;
  void IOCTL(ControlBlock* control) override;

  bool CheckIdent(const file_identifier* id);
  bool CheckIterator(iterator* it);
  // False (0x4000C recorded) for a WOF-backed file.
  bool CheckFileIsNotWof(const char16_t* name);
  // The entry's reparse data when it is WOF data of 96 bytes at least.
  bool ReadWofReparseData(const char16_t* name, std::vector<std::uint8_t>& data);
  Common::Error OpenIfWof(const char16_t* name, std::unique_ptr<ri_file>& file);

 private:
  i_dir* Wrap(i_dir* opened);

  std::shared_ptr<disk_info> disk_;
  std::shared_ptr<WimbootResolverImpl> impl_;
};

}  // namespace zarn
