// The base of every HFS+ metadata object (volume header, special files):
// byte ranges of the object mapped onto volume sectors by the object's own
// AreaByOffset, read and written through the driver's buffer cache. Reads see
// the blocks that the journal still holds; the first write copies them home
// and empties the journal. Writes change cached buffers and record the
// sector areas they touched; the object's Flush writes those areas back.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <map>
#include <set>
#include <vector>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "core/file/filesys/filesys.h"
#include "core/file/filesys/hfsplus/hfsplus_area_limits.h"

namespace hfsplus {

// The driver's clean mask: one bit per metadata file, set while the file has
// no change that its last flush did not write.
namespace CleanBit {
inline constexpr std::uint32_t kAllocationFile = 1;
inline constexpr std::uint32_t kExtentsFile = 2;
inline constexpr std::uint32_t kCatalogFile = 4;
inline constexpr std::uint32_t kAttributesFile = 8;
}  // namespace CleanBit

// An item of the journal replay: home sectors (`target`) whose newest copy
// lies in the journal's sectors `source` (of the same length).
struct HFSPlusReplayItem {
  SectorArea target;
  SectorArea source;

  HFSPlusReplayItem() = default;
  // Areas of different lengths are 0x4000E.
  HFSPlusReplayItem(const SectorArea& target, const SectorArea& source);
  // The part of the item over `part` of its target (which must lie inside).
  HFSPlusReplayItem Over(const SectorArea& part) const;
  bool operator==(const HFSPlusReplayItem&) const = default;
};

// The journal's blocks by their home sectors, newest copy of each sector
// only: items never overlap.
class HFSPlusReplayItemsMap {
 public:
  // The item wins over every older one wherever they share home sectors;
  // the older ones keep their other sectors (in front of and behind it) as
  // items of their own. An item with an empty target is ignored.
  void Add(const HFSPlusReplayItem& item);
  // The items that share sectors with `area`, in order of their home
  // sectors (the first may start in front of the area).
  class Sequence;
  Sequence For(const SectorArea& area) const;
  bool Empty() const { return items_.empty(); }
  std::vector<HFSPlusReplayItem> Items() const;

 private:
  using Items_ = std::map<std::uint64_t, HFSPlusReplayItem>;
  Items_ items_;
};

class HFSPlusReplayItemsMap::Sequence {
 public:
  // The item the sequence stands on; an empty item past its last one.
  const HFSPlusReplayItem& Current() const { return current_ == end_ ? empty_ : current_->second; }
  void Next() {
    if (current_ != end_) ++current_;
  }

 private:
  friend class HFSPlusReplayItemsMap;
  Sequence(Items_::const_iterator first, Items_::const_iterator end) : current_(first), end_(end) {}
  Items_::const_iterator current_, end_;
  HFSPlusReplayItem empty_;
};
using HFSPlusReplaySequence = HFSPlusReplayItemsMap::Sequence;

class HFSPlusJournal;

// What the metadata objects share of the driver that hosts them.
struct VolumeContext {
  FileSystemDriver* driver = nullptr;
  // Set by the caller's request or by a header that shows a lock or an
  // unclean state; nothing is written while it is set.
  bool readOnly = false;
  std::uint32_t cleanMask = 0;
  // The journal of a journaled volume (else null) and the blocks it holds.
  HFSPlusJournal* journal = nullptr;
  HFSPlusReplayItemsMap replayItems;
};

// Writes back, area by area in ascending order, the driver's dirty buffers
// from the area's first sector through the first buffer at or behind its
// last one, emptying the set; a failed write-back is 0x40003 (its area and
// those behind it stay).
void FlushAreas(FileSystemDriver* driver, std::set<SectorArea>& areas);

class JournaledFileSystemObject : public FileSystemDriver::FileObject {
 public:
  explicit JournaledFileSystemObject(VolumeContext& volume) : volume_(volume) {}

  // The sectors from the one that holds `offset` to the end of the object's
  // contiguous run that follows it; empty past the object's sectors.
  virtual SectorArea AreaByOffset(std::uint64_t offset) = 0;
  virtual void MarkModified() { modified_ = true; }
  bool Modified() const { return modified_; }
  const std::set<SectorArea>& WrittenAreas() const { return writtenAreas_; }

  // A range outside the object, or no buffer, is 0x4000E; an area that ends
  // early ends the transfer with a short count.
  void Read(void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) override;
  // As Read; a read-only volume is 0x4000E before anything changes.
  void Write(const void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) override;
  // The first sector of the area that holds `offset` and the area's length.
  void GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector, std::uint64_t& runLength) override;
  void Truncate(std::uint64_t size) override;
  void SetTime(std::int64_t modification, std::int64_t creation, std::int64_t access) override;
  // Writes the recorded areas back and clears the modified flag.
  void Flush() override;

 protected:
  // Before the first change: a journal that still holds blocks writes them
  // home and empties itself.
  void CompleteReplay();
  // Cuts `area` so that it lies wholly outside or wholly inside one replay
  // item, and answers that item (empty when outside every item).
  HFSPlusReplayItem FindReplayItem(SectorArea& area) const;
  // Walks [offset, offset + size) piece by piece: each piece lies in one
  // cached buffer; `piece(buffer, offset in it, bytes)` runs before `done`
  // counts it.
  template <typename Piece>
  void ForEachPiece(std::uint64_t offset, std::uint32_t size, std::uint32_t& done, Piece&& piece);
  void CheckRange(const void* buffer, std::uint64_t offset, std::uint32_t size, const Common::ErrorLocation& where);

  VolumeContext& volume_;
  bool modified_ = false;
  std::set<SectorArea> writtenAreas_;
};

// The journal of a journaled volume. Opening checks the journal info block
// and the journal header (little-endian only), initialises a journal that
// asks for it on a writable volume, and replays pending transactions into the
// volume's replay-items map, writing nothing. Replay(true) copies the
// journaled blocks home and empties the journal; FlushWrittenAreas puts that
// on the disk. The driver never adds transactions of its own.
class HFSPlusJournal {
 public:
  // `rawHeader` is the volume header as the disk holds it (its journaled bit
  // set); failures are 0x4000D (damage) or 0x4000E (a journal elsewhere).
  HFSPlusJournal(VolumeContext& volume, Codec::HfsPlus::ConstVolumeHeaderView rawHeader);

  // Answers whether there was anything to replay.
  bool Replay(bool writeHome);
  void Initialize();
  void WriteEmptyHeader();
  void FlushWrittenAreas() { FlushAreas(volume_.driver, writtenAreas_); }
  // Empty at open, or replayed home since.
  bool Clean() const { return clean_; }
  std::span<const std::uint8_t, 44> Header() const { return header_; }

 private:
  class Walk;

  void ReadJournalHeader();
  // Byte offset and size of the journal inside the volume.
  std::uint64_t Offset() const;
  std::uint64_t Size() const;

  VolumeContext& volume_;
  std::uint32_t attributes_;
  std::uint32_t journalInfoBlock_;
  std::uint32_t blockSize_;
  std::uint32_t totalBlocks_;
  std::array<std::uint8_t, 180> info_{};
  std::array<std::uint8_t, 44> header_{};
  std::set<SectorArea> writtenAreas_;
  bool clean_ = false;
};

}  // namespace hfsplus
