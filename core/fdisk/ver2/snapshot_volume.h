// Snapshot volumes: read-only sector devices that show a volume as it was at
// one moment while the live volume goes on changing. Every snapshot volume is
// also a change-block tracker; the defaults here refuse what an
// implementation does not offer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/include/fdisk/ver2/simpdisk.h"

class smart_op_disk;
class holder;

namespace Fdisk {

// A run of sectors: the first sector and the sector count.
struct SectorRange {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  bool operator==(const SectorRange&) const = default;
};

// Moves ranges given in sectors of a device to a volume that starts at
// `first` on it: ranges that end at or before it are dropped, one that
// crosses it is clipped to start at 0, the others lose `first`; the order is
// kept.
void RebaseRanges(std::vector<SectorRange>& ranges, std::uint64_t first);

class ChangeBlockTracker {
 public:
  virtual ~ChangeBlockTracker() = default;
  // The text that names the tracked state (empty: none).
  virtual std::string GetTrackingId() { return {}; }
  // The ranges changed since the state named `since`, inside `range`.
  virtual Common::Error GetChangedSectors(const std::string& since, SectorRange range,
                                          std::vector<SectorRange>& changed);
};

// One VSS parameter record: 32 bytes handed to the library and a text.
struct VssParamRecord {
  std::uint8_t data[32] = {};
  std::u16string text;
};

// What an ext file system asks of a snapshot for its used-block bitmap: its
// geometry, per group the block that holds the group's block bitmap (the word
// after it is always 0) and whether that bitmap was never written, and the
// bits to fill, one per block of the volume (bit b at byte b / 8, bit b % 8).
struct Ext2BitmapGroup {
  std::uint64_t blockBitmap = 0;
  std::uint32_t zero = 0;
  bool blockUninit = false;
};
struct Ext2BitmapRequest {
  std::uint32_t blockSize = 0;
  std::uint64_t blockCount = 0;
  std::uint64_t firstDataBlock = 0;
  std::uint32_t blocksPerGroup = 0;
  std::uint32_t groupCount = 0;
  std::vector<Ext2BitmapGroup> groups;
  std::uint8_t* bits = nullptr;  // blockCount bits, clear on entry
};

// Fills the request's bits from the group block bitmaps as `disk` holds them
// (sector 0 = the volume's first sector); a group whose bitmap was never
// written is left clear. A request whose geometry does not hold together, or
// a bitmap block past the volume, is refused before anything is read.
Common::Error CollectExt2BitmapFrom(SimpleDisk& disk, const Ext2BitmapRequest& request);

class SnapshotVolume : public SimpleDisk, public ChangeBlockTracker {
 public:
  ~SnapshotVolume() override = default;

  // Takes, locks, reports or releases the snapshot by the flag word.
  virtual Common::Error Control(std::uint32_t flags) = 0;
  // The blocks in use; starts the snapshot.
  virtual Common::Error SetBitmap(std::uint64_t firstDataSector, std::uint32_t sectorsPerBlock,
                                  std::uint64_t bitCount, const std::uint8_t* bitmap) {
    (void)firstDataSector, (void)sectorsPerBlock, (void)bitCount, (void)bitmap;
    return {};
  }
  // The volume and sector whose old contents must be kept next (none: null
  // and all ones).
  virtual Common::Error GetNextSector(SnapshotVolume*& volume, std::uint64_t& sector) {
    volume = nullptr;
    sector = ~std::uint64_t{0};
    return {};
  }
  virtual bool IsBitmapSupported() { return false; }
  virtual std::uint32_t GetBlockSectors() { return 1; }
  virtual Common::Error GetOpenFiles(std::vector<std::uint64_t>& ids) {
    ids.clear();
    return {};
  }
  virtual Common::Error GetOpenFileNames(std::u16string& names) {
    names.clear();
    return {};
  }
  virtual std::uint64_t QueryReservedSize() { return 0; }
  virtual const void* GetOwner() { return this; }
  virtual bool JoinSnapshot(SnapshotVolume* other) {
    (void)other;
    return false;
  }
  virtual Common::Error SetSnapshotHandle(std::uint32_t handle);
  virtual std::uint32_t GetSnapshotHandle() { return 0; }
  virtual Common::Error SetVssParams(const std::vector<VssParamRecord>& records, std::uint32_t value,
                                     const std::u16string& text);
  virtual Common::Error GetInternalPath(std::u16string& path);
  virtual bool QueryReservedFlag() { return false; }
  // Whether CollectExt2Bitmap can fill an ext used-block bitmap from the
  // snapshot's own copies of the block bitmaps.
  virtual bool CanCollectExt2Bitmap() { return false; }
  virtual Common::Error CollectExt2Bitmap(const Ext2BitmapRequest& request);
  virtual Common::Error GetVolumeList(std::map<std::uint32_t, SnapshotVolume*>& volumes);
  // How many writes the volume has seen (0 where nothing is counted).
  virtual Common::Error GetWriteCounter(std::uint64_t& counter) {
    counter = 0;
    return {};
  }
  // The snapshot shows data that is not a live device's (an archive's).
  virtual bool IsVirtual() { return false; }
  virtual std::int64_t QueryReservedValue() { return -1; }
  // Shared memory is never allocated out of the snapshot's own sequence.
  virtual Common::Error AllocateSharedMemory();
};

// The common base of snapshots of real devices: holds one reference on the
// device (a volume handler) and copies its shape.
class real_snapshot_volume : public SnapshotVolume {
 public:
  explicit real_snapshot_volume(smart_op_disk* device);
  ~real_snapshot_volume() override;

  const void* GetOwner() override { return this; }
  // The answer of the engine's I/O-error prompt for a failed read of the
  // sector (relative to the volume).
  int AskIoError(std::uint64_t sector, const Common::Error& error);

  smart_op_disk* Device() const { return device_; }
  std::uint64_t DeviceFirstSector() const { return firstSector_; }
  std::uint32_t HolderId() const { return holderId_; }

 protected:
  smart_op_disk* device_ = nullptr;
  std::uint64_t firstSector_ = 0;
  std::uint32_t diskNumber_ = 0;
  std::uint32_t holderId_ = 0;
};

}  // namespace Fdisk
