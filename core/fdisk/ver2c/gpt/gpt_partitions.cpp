/*
 * Loads, edits and writes back both copies of a GUID partition table. Refresh reads each copy as a
 * header, checked first, and then the entry array that header describes, and keeps one table in
 * memory. Edits change only that table and mark it dirty; nothing reaches the disk until Write,
 * which derives the alternate copy from the primary header. Create and ListRegions rely on the
 * entries being in ascending start order, which Refresh sets up and Create preserves. Loading
 * reports failure by a returned error, while edits and Write throw Gpt::Error.
 */
#include "core/fdisk/ver2c/gpt/gpt_partitions.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/common/trace.h"
#include "core/fdisk/ver2c/sector_buffer.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk::Gpt {

namespace {
Codec::GuidBytes Bytes(const Guid& g) { return g.bytes; }
Guid FromBytes(const Codec::GuidBytes& b) {
  Guid g;
  g.bytes = b;
  return g;
}
// Clears the whole field first, so no tail of a longer old name survives. Copying stops at a zero
// unit or at the end of the field; a name that fills the field is stored without a closing zero.
void SetName(GptEntry& e, const std::u16string& name) {
  e.name.fill(0);
  for (std::size_t i = 0; i < name.size() && i < e.name.size() && name[i] != 0; ++i) e.name[i] = name[i];
}
}  // namespace


GptPartitions::GptPartitions(SimpleDisk* disk, std::uint64_t start, std::uint64_t length)
    : disk_(disk), start_(start), length_(length) {
  // GetSize is used as the number of the last sector, not as a count, hence the + 1. With start 1
  // and last sector 9999 the length becomes 9999, and start + length - 1 is again 9999, where the
  // alternate header lies.
  if (length_ >= 0xFFFFFFFF) length_ = disk_->GetSize() - start_ + 1;
  header_.diskGuid = {};
}

std::uint64_t GptPartitions::ArrayBytes() const {
  // Widened before multiplying, so that the product is formed in 64 bits and a large entry count
  // cannot wrap it.
  return std::uint64_t{header_.entryCount} * header_.entrySize;
}

std::uint64_t GptPartitions::GetArraySectorCount() const {
  const std::uint32_t s = disk_->GetSectorSize();
  // Rounds up to whole sectors: 128 entries of 128 bytes are 16384 bytes, which take 32 sectors of
  // 512 bytes or 4 of 4096.
  return s ? (ArrayBytes() + s - 1) / s : 0;
}

// Builds an empty table in memory with a new disk GUID; the disk changes only at the next Write.
// With 512-byte sectors k is 32: the array fills sectors 2 to 33, the first usable sector is 34,
// and the last usable one lies 33 before the alternate header, which leaves room for the 32
// sectors of the alternate array.
Common::Error GptPartitions::Initialize() {
  const std::uint32_t s = disk_->GetSectorSize();
  // 16 KiB of entries, in whole sectors even for sectors above 16 KiB.
  const std::uint64_t k = std::max<std::uint64_t>(16384 / s, 1);
  header_ = GptHeader{};
  header_.myLba = 1;
  header_.alternateLba = start_ + length_ - 1;
  header_.firstUsableLba = k + 2;
  header_.lastUsableLba = header_.alternateLba - k - 1;
  header_.diskGuid = Bytes(GenerateGuid());
  header_.entriesLba = 2;
  // The count follows from the whole sectors taken: 32 * 512 / 128 gives 128 entries, while one
  // sector of 32768 bytes gives 256.
  header_.entryCount = static_cast<std::uint32_t>(k * s / 128);
  header_.entrySize = 128;
  entries_.clear();
  dirty_ = true;
  return Common::Error();
}

bool GptPartitions::CheckHeader(std::span<const std::uint8_t> sector, std::uint64_t at) const {
  using namespace Codec;
  const GptHeaderCheck check =
      CheckGptHeader(sector, at == start_ ? GptCopy::kPrimary : GptCopy::kBackup, at, disk_->GetSize());
  const GptHeader& h = check.header;
  // Leaves before the trace line, so a sector without the GPT signature does not log meaningless
  // numbers.
  if (check.Has(kGptBadSignature)) return false;
  GptTrace("Gpt Disk %s LBA=%lli ALBA=%lli", FormatGuid(FromBytes(h.diskGuid)).c_str(),
           static_cast<long long>(h.myLba), static_cast<long long>(h.alternateLba));
  // This driver takes no header longer than the 92 bytes it writes, even one
  // whose further bytes are zero; nor one shorter, whose CRC would leave
  // fields unchecked. It does not look at the revision or the reserved word.
  if (check.Has(kGptHeaderAbove92)) return false;
  if (check.Has(kGptBadHeaderSize | kGptBadHeaderCrc)) {
    GptTrace("Gpt crc corrupt!");
    return false;
  }
  // Beyond that, a header is trusted only when nothing a later write derives
  // from it can land outside the GPT's own areas (arrays between the headers
  // and the usable range, everything on the device), with the 128-byte
  // entries this driver writes.
  return !check.Has(kGptWrongMyLba | kGptBadEntrySize | kGptLargeEntrySize | kGptBadEntryCount | kGptBadUsableRange |
                    kGptBadArrayPlace | kGptBadAlternate);
}

// Overwrites header_ even when the header is then refused, so a caller must save a header it still
// needs. A failed read is recorded in readFailure_, but a sector past the end of the device or a
// damaged header is not; Refresh uses this to tell an unread copy from a bad one.
bool GptPartitions::LoadHeader(std::uint64_t sector) {
  SectorBuffer buffer(disk_->GetSectorSize(), 1);
  if (sector > disk_->GetSize()) return false;
  if (Common::Error e = disk_->IoOp(kIoRead, sector, buffer.data(), 1); e.HasError()) {
    if (readFailure_.IsOk()) readFailure_ = e;
    return false;
  }
  header_ = Codec::DecodeGptHeader(buffer.data());
  return CheckHeader({buffer.data(), disk_->GetSectorSize()}, sector);
}

// Needs header_ to hold a header that LoadHeader accepted, because the read size, the checksum and
// the entry layout all come from it. A failed read or a wrong checksum returns before entries_ is
// touched.
bool GptPartitions::LoadArray(std::uint64_t sector) {
  const std::uint64_t bytes = ArrayBytes();
  const std::uint64_t count = GetArraySectorCount();
  SectorBuffer buffer(disk_->GetSectorSize(), count);
  if (Common::Error e = disk_->IoOp(kIoRead, sector, buffer.data(), count); e.HasError()) {
    if (readFailure_.IsOk()) readFailure_ = e;
    return false;
  }
  // The checksum covers the entries alone, not the padding up to the end of the last sector; Write
  // computes it over the same length.
  if (Codec::Crc32(buffer.data(), bytes) != header_.entriesCrc32) {
    GptTrace("Gpt arrays crc corrupt!");
    return false;
  }
  entries_.clear();
  entries_.reserve(header_.entryCount);
  for (std::uint32_t i = 0; i < header_.entryCount; ++i)
    entries_.push_back(Codec::DecodeGptEntry(buffer.data() + std::uint64_t{i} * header_.entrySize));
  return true;
}

Common::Error GptPartitions::Refresh() {
  readFailure_ = Common::Error();
  // The alternate is looked for at the end of the table's range, not where the primary header
  // points, so it can be found when the primary is damaged. It is loaded first because both loads
  // go through header_ and entries_: the primary, loaded last, is then already in place in the
  // normal case.
  const std::uint64_t altLba = start_ + length_ - 1;
  GptTrace("Try to load Alternate Header from %lli ", static_cast<long long>(altLba));
  GptHeader alternate;
  std::vector<GptEntry> alternateEntries;
  const bool alternateHeader = LoadHeader(altLba);
  if (alternateHeader) alternate = header_;
  const bool alternateSound = alternateHeader && LoadArray(header_.entriesLba);
  if (alternateSound) alternateEntries = entries_;
  if (!alternateHeader) GptTrace("Warning: alternate header damaged");
  GptTrace("try to loading Header from %lli", static_cast<long long>(start_));
  // Set aside and cleared so that primaryUnread reflects the primary's reads alone. Afterwards the
  // alternate's failure, if there was one, becomes the reported one again.
  const Common::Error alternateFailure = readFailure_;
  readFailure_ = Common::Error();
  const bool primaryHeader = LoadHeader(start_);
  const GptHeader primary = header_;
  const bool primarySound = primaryHeader && LoadArray(header_.entriesLba);
  const bool primaryUnread = readFailure_.HasError();
  if (alternateFailure.HasError()) readFailure_ = alternateFailure;
  if (!primarySound) {
    // A primary copy that could not be read (rather than one found damaged)
    // may hold a newer table than the alternate: a commit writes the primary
    // first, so one cut off after it leaves the alternate behind. The
    // alternate stands in only when the primary's header was read and names
    // the same entries; otherwise the disk counts as unread.
    const bool sameEntries = primaryHeader && alternateSound && primary.entriesCrc32 == alternate.entriesCrc32 &&
                             primary.diskGuid == alternate.diskGuid && primary.entryCount == alternate.entryCount;
    if (primaryUnread && !sameEntries) {
      Common::Error unread(CORVANE_HERE, Msg::Id::PsDriveNotReachable, Msg::PsDriveNotReachable);
      unread.AddError(readFailure_);
      return unread;
    }
    // No copy is sound: a disk with a copy that could not be read may still
    // hold its GPT there, and is not taken for one without.
    if (!alternateSound && readFailure_.HasError()) {
      Common::Error unread(CORVANE_HERE, Msg::Id::PsDriveNotReachable, Msg::PsDriveNotReachable);
      unread.AddError(readFailure_);
      return unread;
    }
    // Both copies could be read and neither is sound, so this is the answer for a disk without a
    // GPT, distinct from the unreachable error above.
    if (!alternateSound) return Common::Error(CORVANE_HERE, Msg::Id::PsGptHeaderNotFound, Msg::PsGptHeaderNotFound);
    GptTrace("Primary header damaged. using Alternate table.");
    header_ = alternate;
    entries_ = std::move(alternateEntries);
    // Turns the alternate header into a primary one. An alternate at sector 9999 that names 1 as
    // its other copy becomes a header at 1 with its alternate at 9999 and its array at 2.
    std::swap(header_.myLba, header_.alternateLba);
    header_.entriesLba = header_.myLba + 1;
  }
  // A primary that was replaced by the alternate makes this false, since primarySound is false
  // then; ReadFrom in turn marks such a table dirty.
  copiesAgree_ = primarySound && alternateSound && alternate.entriesCrc32 == header_.entriesCrc32 &&
                 alternate.diskGuid == header_.diskGuid && alternate.firstUsableLba == header_.firstUsableLba &&
                 alternate.lastUsableLba == header_.lastUsableLba && alternate.entryCount == header_.entryCount;
  // Unused slots decode to entries that encode back to 128 zero bytes; they are dropped, so
  // entries_ does not keep the slot numbers of the disk.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [](const GptEntry& e) {
                                  std::uint8_t raw[128];
                                  Codec::EncodeGptEntry(e, raw);
                                  return std::all_of(raw, raw + 128, [](std::uint8_t b) { return b == 0; });
                                }),
                 entries_.end());
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const GptEntry& a, const GptEntry& b) { return a.firstLba < b.firstLba; });
  dirty_ = false;
  return Common::Error();
}

// The result is a plain GptPartitions even when called on a GptPartitionsRemover, so writing it
// writes a table and does not clear one.
Common::Error GptPartitions::Reread(std::unique_ptr<GptPartitions>& out) const {
  return ReadFrom(disk_, start_, length_, out);
}

Common::Error GptPartitions::ReadFrom(SimpleDisk* disk, std::uint64_t start, std::uint64_t length,
                                      std::unique_ptr<GptPartitions>& out) {
  out.reset();
  auto fresh = std::make_unique<GptPartitions>(disk, start, length);
  if (Common::Error e = fresh->Refresh(); e.HasError()) return e;
  if (!fresh->copiesAgree_) fresh->dirty_ = true;
  out = std::move(fresh);
  return Common::Error();
}

std::vector<GptEntry>::iterator GptPartitions::Find(const Guid& unique) {
  return std::find_if(entries_.begin(), entries_.end(), [&](const GptEntry& e) { return e.uniqueGuid == unique.bytes; });
}

Guid GptPartitions::Create(std::uint64_t first, std::uint64_t length, const Guid& type, const std::u16string& name) {
  if (entries_.size() + 1 >= header_.entryCount)
    throw Gpt::Error(Common::Error(CORVANE_HERE, Msg::Id::PsGptArrayOverrun, Msg::PsGptArrayOverrun));
  // The second test catches a range that wraps past 64 bits: first 100 with length 2^64 - 1 would
  // end at 98, below its own start.
  if (length == 0 || first + length - 1 < first)
    throw Gpt::Error(Common::Error(CORVANE_HERE, Msg::Id::PsNotEnoughRegion, Msg::PsNotEnoughRegion));
  GptEntry e;
  e.typeGuid = type.bytes;
  const Guid unique = GenerateGuid();
  e.uniqueGuid = unique.bytes;
  e.firstLba = first;
  e.lastLba = first + length - 1;
  Gpt::SetName(e, name);
  Create(e);
  // The GUID is the handle by which Delete, Move and the setters find the partition later.
  return unique;
}

void GptPartitions::Create(const GptEntry& entry) {
  // A partition stays inside the usable range: before it lie the header and
  // the primary array, after it the alternate array and header.
  if (entry.lastLba > header_.lastUsableLba || entry.firstLba < header_.firstUsableLba ||
      entry.lastLba < entry.firstLba)
    throw Gpt::Error(Common::Error(CORVANE_HERE, Msg::Id::PsNotEnoughRegion, Msg::PsNotEnoughRegion));
  // Finds the first partition that does not end before the new one starts; the new one must end
  // before that partition begins. Between 34-99 and 200-299, a range 100-199 fits and goes in at
  // that place, which keeps the order, while 150-200 is refused because it shares sector 200.
  auto p = std::lower_bound(entries_.begin(), entries_.end(), entry.firstLba,
                            [](const GptEntry& e, std::uint64_t first) { return e.lastLba < first; });
  if (p != entries_.end() && !(entry.lastLba < p->firstLba))
    throw Gpt::Error(Common::Error(CORVANE_HERE, Msg::Id::PsNotEnoughRegion, Msg::PsNotEnoughRegion));
  entries_.insert(p, entry);
  dirty_ = true;
}

void GptPartitions::Delete(const Guid& unique) {
  auto it = Find(unique);
  if (it == entries_.end()) throw Gpt::Error(Common::Error(CORVANE_HERE, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound));
  // Bit 0 is the one SetNeedForSystemFlag sets, so such a partition can be deleted only after the
  // flag is cleared. Move meets the same refusal, as it deletes from its copy.
  if (it->attributes & 1) throw Gpt::Error(Common::Error(CORVANE_HERE, Msg::Id::PsVolumeInUse, Msg::PsVolumeInUse));
  entries_.erase(it);
  dirty_ = true;
}

// Works on a copy of the table and takes over its entries only once both steps have succeeded, so
// a refused move leaves this table as it was. The old entry goes first, which lets a partition
// move onto part of its own range, such as 100-199 to 150-249. Only the table changes; no
// partition data is copied.
void GptPartitions::Move(const Guid& unique, std::uint64_t first, std::uint64_t length) {
  GptPartitions copy(*this);
  auto it = Find(unique);
  if (it == entries_.end()) throw Gpt::Error(Common::Error(CORVANE_HERE, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound));
  if (length == 0 || first + length - 1 < first)
    throw Gpt::Error(Common::Error(CORVANE_HERE, Msg::Id::PsNotEnoughRegion, Msg::PsNotEnoughRegion));
  GptEntry moved = *it;
  moved.firstLba = first;
  moved.lastLba = first + length - 1;
  copy.Delete(unique);
  copy.Create(moved);
  std::swap(entries_, copy.entries_);
  dirty_ = true;
}

// Like SetType and SetNeedForSystemFlag, this edits the entry in place. The range stays the same,
// so the order of the entries holds without sorting.
void GptPartitions::SetName(const Guid& unique, const std::u16string& name) {
  auto it = Find(unique);
  if (it == entries_.end()) throw Gpt::Error(Common::Error(CORVANE_HERE, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound));
  Gpt::SetName(*it, name);
  dirty_ = true;
}

void GptPartitions::SetType(const Guid& unique, const Guid& type) {
  auto it = Find(unique);
  if (it == entries_.end()) throw Gpt::Error(Common::Error(CORVANE_HERE, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound));
  it->typeGuid = type.bytes;
  dirty_ = true;
}

void GptPartitions::SetNeedForSystemFlag(const Guid& unique, bool flag) {
  auto it = Find(unique);
  if (it == entries_.end()) throw Gpt::Error(Common::Error(CORVANE_HERE, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound));
  // Only bit 0 changes: the bits above it (hidden, read-only, no automount
  // and the type's own) stay what they were.
  if (flag)
    it->attributes |= 1;
  else
    it->attributes &= ~std::uint64_t{1};
  dirty_ = true;
}

std::vector<GptEntry> GptPartitions::ListRegions() const {
  std::vector<GptEntry> out;
  auto freeRange = [](std::uint64_t first, std::uint64_t last) {
    GptEntry e;
    e.firstLba = first;
    e.lastLba = last;
    return e;
  };
  // The cursor is the first sector not yet covered. With usable space from 34 and partitions 34-99
  // and 200-299, the list is 34-99, a free range 100-199, then 200-299, and the cursor ends at
  // 300.
  std::uint64_t cursor = header_.firstUsableLba;
  for (const GptEntry& e : entries_) {
    if (cursor < e.firstLba) out.push_back(freeRange(cursor, e.firstLba - 1));
    out.push_back(e);
    cursor = e.lastLba + 1;
  }
  if (cursor < header_.lastUsableLba) {
    GptEntry tail = freeRange(cursor, header_.lastUsableLba);
    Gpt::SetName(tail, u"Free space");
    out.push_back(tail);
  }
  return out;
}

// Packs the entries from slot 0 in start order and leaves the rest zero, which Refresh reads as
// unused slots. A partition may therefore land in another slot than the one it was read from.
std::vector<std::uint8_t> GptPartitions::ArrayImage() const {
  const std::uint32_t s = disk_->GetSectorSize();
  std::vector<std::uint8_t> image(GetArraySectorCount() * s, 0);
  for (std::size_t i = 0; i < entries_.size() && i < header_.entryCount; ++i)
    Codec::EncodeGptEntry(entries_[i], image.data() + i * header_.entrySize);
  return image;
}

void GptPartitions::Write() {
  if (!dirty_) return;
  const std::uint32_t s = disk_->GetSectorSize();
  std::vector<std::uint8_t> image = ArrayImage();
  header_.entriesCrc32 = Codec::Crc32(image.data(), ArrayBytes());
  const std::uint64_t arraySectors = GetArraySectorCount();

  auto writeHeader = [&](const GptHeader& h) {
    SectorBuffer sector(s, 1);
    Codec::EncodeGptHeader(h, sector.data(), s);
    Common::Error e = disk_->IoOp(kIoWrite, h.myLba, sector.data(), 1);
    if (e.HasError()) throw Gpt::Error(e);
    // The header passed in is const, so the checksum is taken from the encoded sector and handed
    // back for header_ to keep.
    return Codec::DecodeGptHeader(sector.data()).headerCrc32;
  };
  auto writeArray = [&](std::uint64_t lba) {
    SectorBuffer buffer(s, arraySectors);
    std::memcpy(buffer.data(), image.data(), image.size());
    Common::Error e = disk_->IoOp(kIoWrite, lba, buffer.data(), arraySectors);
    if (e.HasError()) throw Gpt::Error(e);
  };

  // Each array before its header: a header never names an array that is
  // not there yet, so a write cut short leaves the old copy, or a damaged one
  // that readers pass over for the other.
  writeArray(header_.entriesLba);
  header_.headerCrc32 = writeHeader(header_);
  GptHeader alternate = header_;
  std::swap(alternate.myLba, alternate.alternateLba);
  // The alternate array ends right before its header: with the header at 9999 and 32 array sectors
  // it starts at 9967.
  alternate.entriesLba = alternate.myLba - arraySectors;
  writeArray(alternate.entriesLba);
  writeHeader(alternate);
  // Reached only after all four writes succeeded; a throw before this leaves the table dirty, so a
  // later Write starts again from the primary array.
  dirty_ = false;
}

// Does not look at dirty_, so it writes on every call. Only the two header sectors are
// overwritten, while the entry arrays stay on the disk. If the first write fails, the throw leaves
// the alternate header untouched.
void GptPartitionsRemover::Write() {
  const std::uint32_t s = disk_->GetSectorSize();
  SectorBuffer zero(s, 1);
  for (std::uint64_t lba : {header_.myLba, header_.alternateLba}) {
    Common::Error e = disk_->IoOp(kIoWrite, lba, zero.data(), 1);
    if (e.HasError()) throw Gpt::Error(e);
  }
}

}  // namespace Fdisk::Gpt
