// What the GRUB and ELILO code shares to reach disks, partitions and files:
//
// - GrubLayout: the one way boot code's references (BIOS drive numbers, disk
//   GUIDs, sectors, GRUB partition indexes, Linux device names, partition
//   GUIDs, file-system UUIDs and labels) become disks and partitions of the
//   OS-side model, starting from the disk the boot code was found on;
// - the GRUB device-name text helpers ("(hd0,msdos1)", "(,2)");
// - the loader and activator interfaces that every installed loader answers;
// - a disk whose sector transfers are split at partition boundaries, so that
//   sectors inside a partition go through that partition's own device;
// - reading and writing lists of sector fragments as one buffer;
// - the volume searches by disk sector, by file and by location;
// - GrubPartitionHelper: files of one partition by GRUB's paths, the
//   partition's root being the engine's own driver over its sectors.
//
// Everything is held through shared pointers; sectors and counts are
// unsigned 64-bit and checked before any allocation or transfer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/file/dir.h"
#include "core/include/fdisk/ver2/simpdisk.h"
#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/os_enum/partition_helper.h"
#include "core/products/zarn/zarn_da/partition_visitor.h"
#include "core/products/zarn/zarn_da/wrappers.h"

namespace zarn {

// Trace category of the GRUB code.
inline constexpr std::uint32_t kGrubTraceCategory = 57;

// GRUB device numbers: "no disk" (and, when formatting, "no partition"), and
// the parser's "not given".
inline constexpr std::uint64_t kGrubNoDevice = 0xFFFF;
inline constexpr std::uint64_t kGrubNotGiven = 0xFFFE;

// The most sectors one fragment list may move (stage and core images are far
// smaller; a block list read from a disk decides the size).
inline constexpr std::uint64_t kMaxFragmentedSectors = 0x10000;

// The most symbolic links one path resolution follows before it gives up.
inline constexpr int kMaxSymbolicLinks = 40;

// An error of the GRUB code: the catalogue text `pattern` with up to two
// wide arguments.
Common::Error MakeGrubError(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage pattern,
                            const std::u16string& first = {}, const std::u16string& second = {});
// `error` with `cause` behind it.
Common::Error AddGrubCause(Common::Error error, const Common::Error& cause);
// The text identifier of a disk or partition, as messages name them; empty
// for none.
std::u16string GrubName(const std::shared_ptr<disk_info>& disk);
std::u16string GrubName(const std::shared_ptr<partition_info>& partition);

// Writes the pattern with its wide arguments to the trace at level 2.
void GrubTrace(const std::u16string& pattern, const std::u16string& first = {}, const std::u16string& second = {});

// ---------------------------------------------------------------- layout

class GrubLayout {
 public:
  virtual ~GrubLayout() = default;
  // The sector device of the layout's disk; valid while the layout lives.
  virtual Fdisk::SimpleDisk* GetDiskDevice() = 0;
  // The layout's disk as it was given.
  virtual std::shared_ptr<disk_info> GetDisk() = 0;
  virtual std::shared_ptr<partition_info> GetBiosBootPartition(const std::shared_ptr<disk_info>& disk) = 0;
  // 0xFF: the layout's own disk.
  virtual std::shared_ptr<disk_info> GetDiskByBiosNumber(std::uint8_t number) = 0;
  // A zero GUID finds nothing.
  virtual std::shared_ptr<disk_info> GetDiskByGuid(const Guid& guid) = 0;
  virtual std::shared_ptr<partition_info> FindPartitionByDiskSector(const std::shared_ptr<disk_info>& disk,
                                                                    std::uint64_t sector) = 0;
  // GRUB counts partitions from 0, the model from 1.
  virtual std::shared_ptr<partition_info> GetPartitionByIndex(const std::shared_ptr<disk_info>& disk,
                                                              std::uint64_t index) = 0;
  virtual std::shared_ptr<disk_info> GetDiskOfPartition(const std::shared_ptr<partition_info>& partition) = 0;
  virtual Common::Error FindPartitionByDeviceName(const std::string& name,
                                                  std::shared_ptr<partition_info>& partition) = 0;
  virtual Common::Error FindPartitionByGuid(const Guid& guid, std::shared_ptr<partition_info>& partition) = 0;
  virtual Common::Error FindPartitionByFSUuid(const std::string& uuid, std::shared_ptr<partition_info>& partition) = 0;
  virtual Common::Error FindPartitionByFSLabel(const std::u16string& label,
                                               std::shared_ptr<partition_info>& partition) = 0;
};

// A layout over the computer as it is now. The disks it hands out by BIOS
// number, GUID or partition split their transfers at partition boundaries.
std::shared_ptr<GrubLayout> CreateGrubLayout(std::shared_ptr<disk_info> disk,
                                             std::shared_ptr<Fdisk::SimpleDisk> device);

// The computer of a disk as a walk sees it (the disk's own point in time).
ComputerRef ComputerOfDisk(const std::shared_ptr<disk_info>& disk);

// By the file-system UUID as a Linux system shows it; 0x600005 when none
// matches (the lookups of zarn_da/lookups.h have no such key).
Common::Error GetPartitionByFSUuid(const ComputerRef& computer, const std::string& uuid,
                                   std::shared_ptr<partition_info>& partition);

// ---------------------------------------------------------------- device names

// From the last "(" to the last ")", both kept; empty without them.
std::string ExtractGrubDevice(const std::string& text);
// After the last ")"; the whole text without "(" or ")".
std::string ExtractGrubPath(const std::string& text);
// "(hd0,1)" -> "hd0"; empty unless the text starts with "(" and has ")".
std::string ExtractGrubDiskName(const std::string& text);
// "(hd0,1)" -> "1"; empty without a "," before the first ")".
std::string ExtractGrubPartitionName(const std::string& text);
// Both have "(" and "," and the same text from "(" to the first ",".
bool IsSameGrubDisk(const std::string& a, const std::string& b);
// "(hd{0},{1})", "(,{1})" without disk, empty without both.
std::string FormatGrubDiskName(std::uint64_t disk, std::uint64_t partition);
// "(hdN[,P])" or "(,P)", P with an optional "msdos"/"gpt" prefix. The
// outputs are written only on success.
bool ParseGrubDeviceName(const std::string& text, std::uint64_t& disk, std::uint64_t& partition);
// "N", "msdosN" or "gptN"; the output is kGrubNotGiven unless it parses.
bool ParseGrubPartitionNumber(const std::string& text, std::uint64_t& number);

// ---------------------------------------------------------------- loaders and activators

// An installed loader: where it was found, the partition holding its files
// and its configuration's path there. Answers do not change once given.
class GrubLoader {
 public:
  virtual ~GrubLoader() = default;
  virtual std::shared_ptr<disk_info> GetDisk() = 0;
  // Empty when not resolved.
  virtual std::shared_ptr<partition_info> GetBootPartition() = 0;
  // Relative to the boot partition's root; empty when the loader has none.
  virtual std::string GetConfigPath() = 0;
  virtual bool HasBootPartition() = 0;
  // Through which partitions are opened (process-wide, not owned).
  virtual PartitionMounter& GetPartitionMounter() = 0;

  // The BIOS loader in sector 0 of the layout's disk; empty when there is
  // none (or the layout is empty). A failure is appended to `error` when
  // one is given.
  static std::shared_ptr<GrubLoader> Create(const std::shared_ptr<GrubLayout>& layout, Common::Error* error);
  // The loader in `directory` of the EFI system partition (uefi_common_loader).
  static std::shared_ptr<GrubLoader> Create(const std::shared_ptr<GrubLayout>& layout,
                                            const std::shared_ptr<partition_info>& esp, i_dir& directory,
                                            Common::Error* error);
};

// A loader that can be pointed at another boot partition.
class GrubActivator : public GrubLoader {
 public:
  virtual Common::Error Activate(const std::shared_ptr<partition_info>& target) = 0;

  // The activator of the BIOS loader in sector 0 of the layout's disk; empty
  // when there is none. Failures go to the trace at level 4.
  static std::shared_ptr<GrubActivator> Create(const std::shared_ptr<GrubLayout>& layout);
};

// Answers every loader question as the loader it holds; opens partitions for
// writing.
class DelegatedGrubActivator : public GrubActivator {
 public:
  explicit DelegatedGrubActivator(std::shared_ptr<GrubLoader> loader) : loader_(std::move(loader)) {}
  std::shared_ptr<disk_info> GetDisk() override { return loader_->GetDisk(); }
  std::shared_ptr<partition_info> GetBootPartition() override { return loader_->GetBootPartition(); }
  std::string GetConfigPath() override { return loader_->GetConfigPath(); }
  bool HasBootPartition() override { return loader_->HasBootPartition(); }
  PartitionMounter& GetPartitionMounter() override { return RWPartitionMounter::Instance(); }

 protected:
  const std::shared_ptr<GrubLoader>& Loader() const { return loader_; }
  // After an activation: the loader that describes what it wrote.
  void SetLoader(std::shared_ptr<GrubLoader> loader) { loader_ = std::move(loader); }

 private:
  std::shared_ptr<GrubLoader> loader_;
};

// ---------------------------------------------------------------- sector access

// A disk that reads and writes sectors inside a partition through that
// partition (one request per partition crossed) and the sectors outside all
// partitions one by one through the disk. Everything else is the wrapped
// disk's.
class PartitionedIODiskInfo : public DiskInfoWrapper {
 public:
  static std::shared_ptr<disk_info> Create(std::shared_ptr<disk_info> disk);
  explicit PartitionedIODiskInfo(std::shared_ptr<disk_info> disk) : DiskInfoWrapper(&creator_, std::move(disk)) {}
  Common::Error IoOp(std::uint32_t operation, std::uint64_t first, void* buffer, std::uint64_t count) override;
  Common::Error SafeIoOp(std::uint32_t operation, std::uint64_t first, void* buffer, std::uint64_t count);

 private:
  SimpleWrapperObjectCreator creator_;
};

struct SectorRegion {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  bool operator==(const SectorRegion&) const = default;
};
using FragmentList = std::vector<SectorRegion>;

// Sector fragments of a disk read and written as one buffer, in list order,
// one request per fragment. Both refuse more than kMaxFragmentedSectors and
// fragments that leave the disk before anything is transferred.
class DiskHelper {
 public:
  explicit DiskHelper(disk_info& disk) : disk_(disk) {}
  // Throws 0x390007 when too large, the disk's error when a read fails.
  std::vector<std::uint8_t> ReadFragmentedData(const FragmentList& fragments);
  // The bytes are cut or padded with zeros to the fragments' size. Throws as
  // reading does.
  void WriteFragmentedData(const FragmentList& fragments, const std::vector<std::uint8_t>& bytes);
  std::uint32_t GetSectorSize() { return disk_.GetSectorSize(); }

 private:
  std::uint64_t CheckedBytes(const FragmentList& fragments);
  disk_info& disk_;
};

// The partition's only extent; {0, 0} when it has not exactly one.
SectorRegion GetSingleExtent(partition_info& partition);
// Sectors 1 to sectors-per-track - 1: the room GRUB uses after sector 0.
SectorRegion GetTrack0Region(disk_info& disk);

// Finds a disk's BIOS boot partition on first use and keeps it.
class BiosBootPartitionAccessor : public FindBiosBootPartitionFunctor {
 public:
  explicit BiosBootPartitionAccessor(std::shared_ptr<disk_info> disk) : disk_(std::move(disk)) {}
  std::shared_ptr<partition_info> Get();
  std::uint32_t OnFound(const std::shared_ptr<partition_info>& partition) override;

 private:
  std::shared_ptr<disk_info> disk_;
  bool searched_ = false;
  std::shared_ptr<partition_info> found_;
};

// ---------------------------------------------------------------- volume searches

// Each clears its output first. 0x600002 without disks to walk, 0x600003
// when nothing matches, 0x600005 without a disk or computer (no texts).
Common::Error FindVolumeByDiskSector(const std::shared_ptr<disk_info>& disk, std::uint64_t sector,
                                     std::shared_ptr<partition_info>& partition);
Common::Error FindVolumeOnDiskByFile(const std::shared_ptr<disk_info>& disk, const std::string& path,
                                     std::shared_ptr<partition_info>& partition);
Common::Error FindVolumeByLocation(const ComputerRef& computer, const std::shared_ptr<volume_location>& location,
                                   std::shared_ptr<partition_info>& partition);
// The volume built over a partition that is part of one; else the partition.
Common::Error GetMountablePartition(const std::shared_ptr<partition_info>& partition,
                                    std::shared_ptr<partition_info>& mountable);
// The partition under a volume: the extent on the disk with the lowest
// non-zero BIOS number (else the first extent).
Common::Error GetPhysicalPartition(const std::shared_ptr<partition_info>& volume,
                                   std::shared_ptr<partition_info>& partition);
bool IsPartitionAtLocation(const std::shared_ptr<partition_info>& partition,
                           const std::shared_ptr<volume_location>& location);
bool IsSameLocation(const std::shared_ptr<volume_location>& a, const std::shared_ptr<volume_location>& b);

// ---------------------------------------------------------------- files of a partition

// The file at `path` below `start` (a leading separator starts again at
// `root`), following symbolic links inside the volume (absolute targets from
// `root`), at most kMaxSymbolicLinks of them. `resolved` gets the file's path
// relative to the root. Null when the path names no file.
std::unique_ptr<ri_file> ResolvePath(i_dir* root, i_dir* start, const std::u16string& path, std::u16string& resolved);

// The first GRUB configuration name that opens below `directory`.
bool FindGrubConfigFile(i_dir& directory, std::u16string& name);

class GrubPartitionHelper {
 public:
  GrubPartitionHelper(std::shared_ptr<partition_info> partition, PartitionMounter& mounter)
      : partition_(std::move(partition)), mounter_(mounter) {}
  // Releases the root without its answer: for helpers that only read. One
  // that wrote calls Release() and reports what it answers.
  ~GrubPartitionHelper();
  GrubPartitionHelper(const GrubPartitionHelper&) = delete;
  GrubPartitionHelper& operator=(const GrubPartitionHelper&) = delete;

  // Mounts once; throws 0x600000 "Failed to mount volume '{0}'.".
  void MountRoot();
  // Flushes and releases the root ("DMNT"); the volume's flush failure is
  // the answer. Files and folders opened through the helper are closed
  // first by the caller.
  [[nodiscard]] Common::Error Release();
  // Paths are relative to the partition's root. Null when the file is
  // missing or the partition does not mount.
  std::unique_ptr<ri_file> OpenFile(const std::string& path);
  std::unique_ptr<ri_file> OpenFileInDir(const std::string& path, std::unique_ptr<i_dir>& directory);
  // Looks in grub/, grub2/, boot/, boot/grub/, boot/grub2/ and the root, each
  // also with i386-pc/; `found` gets the path that opened.
  std::unique_ptr<ri_file> FindGrubFile(const std::string& name, std::string& found);
  std::unique_ptr<ri_file> OpenGrubConfig(std::string& found);
  // The file at `path` opened for reading and writing in place; null when
  // it is missing or its folder cannot be written.
  std::unique_ptr<rio_file> OpenFileForWrite(const std::string& path);
  // The disk sector of byte `offset` of a file of this partition; throws.
  std::uint64_t GetFileDiskSector(ri_file& file, std::uint64_t offset);
  std::uint64_t GetGrubPartitionIndex() { return partition_->GetNumber(0) - 1; }
  const std::shared_ptr<partition_info>& Partition() const { return partition_; }

 private:
  bool TryMount();
  std::shared_ptr<partition_info> partition_;
  PartitionMounter& mounter_;
  std::unique_ptr<i_dir> root_;
};

}  // namespace zarn
