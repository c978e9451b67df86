#include "core/fdisk/ver2c/mbr/partitions.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "core/common/trace.h"
#include "core/codec/le.h"
#include "core/fdisk/ver2c/sector_buffer.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk::Mbr {

namespace {
[[noreturn]] void RaiseTableError(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text) {
  throw Mbr::Error(Common::Error(where, id, text));
}
}  // namespace

Partitions::Partitions(SimpleDisk* disk) : disk_(disk) {}

Partitions::Partitions(const Partitions& other)
    : image_(other.image_), records_(other.records_), disk_(other.disk_), mbrDirty_(other.mbrDirty_) {
  AdoptRecords();
}

Partitions& Partitions::operator=(const Partitions& other) {
  if (this != &other) {
    image_ = other.image_;
    records_ = other.records_;
    disk_ = other.disk_;
    mbrDirty_ = other.mbrDirty_;
    AdoptRecords();
  }
  return *this;
}

void Partitions::Swap(Partitions& other) {
  std::swap(records_, other.records_);
  std::swap(image_, other.image_);
  std::swap(mbrDirty_, other.mbrDirty_);
  AdoptRecords();
  other.AdoptRecords();
}

void Partitions::AdoptRecords() {
  for (auto& r : records_) r.owner = this;
}

AdvancedLocus Partitions::GetGeometry() const { return GeometryOf(*disk_->GetGeometry()); }

std::uint64_t Partitions::GetAddressableSize() const { return std::min<std::uint64_t>(disk_->GetSize(), 0xFFFFFFFF); }

std::uint64_t Partitions::GetChsLimit() const {
  const AdvancedLocus g = GetGeometry();
  AdvancedLocus last = g;
  last.cylinder = std::min<std::uint64_t>(g.cylinder, 1023);
  return AdvancedLocus::ToSector(last, g);
}

bool Partitions::Align(ChsStep step, std::uint64_t& sector) const {
  return AdvancedLocus::AlignSector(step, sector, GetGeometry());
}

std::uint32_t Partitions::RoundUpToCylinder(std::uint64_t& sector) const {
  const std::uint64_t before = sector;
  Align(ChsStep::CylinderStartAtOrAfter, sector);
  return static_cast<std::uint32_t>(sector - before);
}

Common::Error Partitions::ReadSectors(std::uint64_t start, void* buffer, std::uint64_t count) {
  return disk_->IoOp(kIoRead, start, buffer, count);
}

Common::Error Partitions::WriteSectors(std::uint64_t start, const void* buffer, std::uint64_t count) {
  if (count == 0) return Common::Error();
  if (start != 0) return disk_->IoOp(kIoWrite, start, const_cast<void*>(buffer), count);
  // Sector 0 keeps its boot code: only the table tail comes from the caller.
  std::memcpy(image_.data() + kTailOffset, static_cast<const std::uint8_t*>(buffer) + kTailOffset, kTailSize);
  if (!records_.empty()) records_.front().dirty = true;
  mbrDirty_ = false;
  SectorBuffer sector(GetSectorSize(), 1);
  std::memcpy(sector.data(), image_.data(), image_.size());
  return disk_->IoOp(kIoWrite, 0, sector.data(), 1);
}

void Partitions::ReadMbr() {
  mbrDirty_ = false;
  SectorBuffer sector(GetSectorSize(), 1);
  Common::Error e = ReadSectors(0, sector.data(), 1);
  if (e.HasError()) {
    Common::Error failed(CORVANE_HERE, Msg::Id::MbrReadFailed, Msg::MbrReadFailed);
    failed.AddError(e);
    throw failed;
  }
  std::memcpy(image_.data(), sector.data(), image_.size());
  if (!Codec::HasMbrSignature(image_)) RaiseTableError(CORVANE_HERE, Msg::Id::MbrDriverNotFound, Msg::MbrDriverNotFound);
}

void Partitions::WriteMbr() {
  SectorBuffer sector(GetSectorSize(), 1);
  std::memcpy(sector.data(), image_.data(), image_.size());
  Common::Error e = WriteSectors(0, sector.data(), 1);
  if (e.HasError()) {
    Common::Error failed(CORVANE_HERE, Msg::Id::MbrWriteFailed, Msg::MbrWriteFailed);
    failed.AddError(e);
    throw failed;
  }
}

Common::Error Partitions::Load() {
  try {
    ReadMbr();
    records_.clear();
    for (PartitionIterator it(this, true); !it.AtEnd(); it.Next()) {
      const PartitionInfo& r = it.Front();
      if (r.Length() == 0 && r.start == 0 && r.realType != 0x05) continue;
      if (r.Length() == 0 && r.start == 0 && !records_.empty()) continue;
      records_.push_back(r);
      records_.back().owner = this;
    }
    if (!records_.empty()) AssignNumbers();
    std::stable_sort(records_.begin(), records_.end(),
                     [](const PartitionInfo& a, const PartitionInfo& b) { return a.start < b.start; });
    Normalize();
    return Common::Error();
  } catch (const Mbr::Error& e) {
    return e;
  } catch (const Common::Error& e) {
    Common::Trace::LogArgsA(4, 0, e.GetCode(), "Error while working mbr driver", 0, 0);
    return e;
  }
}

void Partitions::Reset() {
  image_.fill(0);
  Codec::SetMbrSignature(image_);
  mbrDirty_ = false;
  records_.clear();
  PartitionInfo disk(this, 0, GetAddressableSize());
  disk.SetType(0x05);
  disk.SetPrimary(true);
  disk.GetTable();
  records_.push_back(disk);
}

namespace {
struct Span {
  std::uint64_t first, end;  // [first, end)
  bool Holds(std::uint64_t a, std::uint64_t b) const { return first <= a && b <= end; }
};

// The extended partition as sector 0 on the disk describes it: the image of
// sector 0 holds what was last read or written there.
std::optional<Span> ExtendedOnDisk(const std::array<std::uint8_t, 512>& image) {
  for (int s = 0; s < 4; ++s) {
    const Codec::ConstMbrEntryView e = Codec::MbrEntryAt(image.data() + kTailOffset + kTailEntries, s);
    if (!IsExtendedPartitionType(e.Type())) continue;
    const std::uint64_t first = e.FirstLba();
    return Span{first, first + std::max<std::uint32_t>(e.SectorCount(), 1)};
  }
  return std::nullopt;
}
}  // namespace

// The tables are written in an order that leaves the disk sound after every
// single write, so that a write failing half-way damages nothing:
//  - an EBR before the table that links to it (deepest first): a link never
//    points at a sector that holds no table yet, or still holds data;
//  - EBRs that only point into the extended partition as it is on the disk
//    go before sector 0: when the extended partition shrinks, the links
//    that leave the removed space are gone before it is given up;
//  - EBRs that point past it go after sector 0 (and so does every EBR that
//    links to one of them): when the extended partition grows, it covers the
//    new space before any link reaches there.
// When sector 0 creates the extended partition or moves its start, every EBR
// goes first; the new first EBR is not linked before sector 0 names it. A
// moved start changes every link of the chain (links count from it). When the
// EBR at the old start stays in the chain (a logical partition made in front
// of it), that EBR is first written without its links: the chain then ends at
// its own logical partition, and the EBRs rewritten after it, which count
// from the new start, are out of reach until sector 0 names that start. Its
// full table, links included, goes last. Every state in between shows each
// partition at its place; those behind the cut are missing for a while. Should
// a write fail, the kept sectors go back as well.
Common::Error Partitions::Commit() {
  std::vector<std::pair<std::size_t, Index>> dirty;  // (depth in the chain, record)
  for (Index i = 1; i < records_.size(); ++i) {
    if (!records_[i].dirty) continue;
    std::size_t depth = 0;
    // A loaded chain has no loop; the bound keeps a damaged list finite.
    for (Index x = i; records_[x].start != 0 && depth <= records_.size(); ++depth) {
      const Index container = FindContainer(records_[x]);
      if (container == kNone || container == x) break;
      x = container;
    }
    dirty.emplace_back(depth, i);
  }
  std::stable_sort(dirty.begin(), dirty.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  const std::optional<Span> onDisk = ExtendedOnDisk(image_);
  std::optional<std::uint64_t> newStart;
  for (Index i = 1; i < records_.size() && !newStart; ++i)
    if (records_[i].IsChain() && records_[i].tableSector == 0) newStart = records_[i].start;
  const bool sameStart = onDisk && newStart && onDisk->first == *newStart;

  std::vector<Index> before, after;
  std::set<std::uint64_t> late;  // EBR sectors written after sector 0
  for (const auto& [depth, i] : dirty) {
    const PartitionInfo& r = records_[i];
    bool wait = false;
    if (sameStart && r.table) {
      for (int s = 0; s < 4 && !wait; ++s) {
        const Codec::ConstMbrEntryView e = Codec::MbrEntryAt(r.table->data() + kTailEntries, s);
        if (e.IsFree()) continue;
        const bool link = IsExtendedPartitionType(e.Type());
        const std::uint64_t first = (link ? r.extendedBase : r.start) + e.FirstLba();
        const std::uint64_t end = first + std::max<std::uint32_t>(e.SectorCount(), 1);
        wait = !onDisk->Holds(first, end) || (link && late.count(first));
      }
    }
    if (wait) {
      late.insert(r.start);
      after.push_back(i);
    } else {
      before.push_back(i);
    }
  }

  // The EBR at the old start of a moved extended partition, when it stays in
  // the chain and links on: it is cut first and completed last.
  std::optional<Index> cut;
  if (onDisk && newStart && !sameStart && *newStart < onDisk->first) {
    for (Index i : before) {
      const PartitionInfo& r = records_[i];
      if (r.start == onDisk->first && r.IsChain() && r.table && HasLink(*r.table)) cut = i;
    }
  }
  if (cut) before.erase(std::find(before.begin(), before.end(), *cut));

  // Every sector the commit overwrites is read and kept first: should a write
  // fail, the kept sectors go back (last written first) and the disk holds
  // the tables it held before the commit.
  const bool sectorZero = (!records_.empty() && records_[0].dirty) || mbrDirty_;
  std::vector<std::uint64_t> targets;
  if (cut) targets.push_back(records_[*cut].start);
  for (Index i : before) targets.push_back(records_[i].start);
  if (sectorZero) targets.push_back(0);
  for (Index i : after) targets.push_back(records_[i].start);
  if (cut) targets.push_back(records_[*cut].start);
  KeptSectors kept = KeepSectors(targets);

  std::size_t attempted = 0;  // sectors of `targets` whose write was tried
  try {
    if (cut) {
      ++attempted;
      WriteWithoutLinks(records_[*cut]);
    }
    for (Index i : before) {
      ++attempted;
      records_[i].WritePartitionTableToDisk();
    }
    if (sectorZero) {
      ++attempted;
      if (!records_.empty() && records_[0].dirty) records_[0].WritePartitionTableToDisk();
      if (mbrDirty_) WriteMbr();
    }
    for (Index i : after) {
      ++attempted;
      records_[i].WritePartitionTableToDisk();
    }
    if (cut) {
      ++attempted;
      records_[*cut].WritePartitionTableToDisk();
    }
  } catch (const Common::Error& failure) {
    kept.resize(attempted);
    Common::Error restore = PutBack(kept);
    if (restore.IsOk()) throw;
    // The disk may now hold a mix of old and new tables: the caller hears of
    // the write that failed and of the write-back that failed after it.
    Common::Error both = failure;
    both.AddError(restore);
    throw both;
  }
  return Common::Error();
}

bool Partitions::HasLink(const TableTail& table) {
  for (int s = 0; s < 4; ++s) {
    const Codec::ConstMbrEntryView e = Codec::MbrEntryAt(table.data() + kTailEntries, s);
    if (!e.IsFree() && IsExtendedPartitionType(e.Type())) return true;
  }
  return false;
}

void Partitions::WriteWithoutLinks(const PartitionInfo& r) {
  SectorBuffer sector(GetSectorSize(), 1);
  std::memcpy(sector.data() + kTailOffset, r.table->data(), kTailSize);
  (void)Codec::ClearLinkEntries(sector.data() + kTailOffset + kTailEntries);  // the caller made sure it links
  Common::Error e = WriteSectors(r.start, sector.data(), 1);
  if (e.HasError()) {
    Common::Error failed(CORVANE_HERE, Msg::Id::MbrTableWriteFailed, Msg::MbrTableWriteFailed);
    failed.AddError(e);
    throw failed;
  }
}

Partitions::KeptSectors Partitions::KeepSectors(const std::vector<std::uint64_t>& sectors) {
  KeptSectors kept;
  for (std::uint64_t sector : sectors) {
    auto bytes = std::make_unique<SectorBuffer>(GetSectorSize(), 1);
    Common::Error e = ReadSectors(sector, bytes->data(), 1);
    if (e.HasError()) {
      // A sector that cannot be kept could not be put back: nothing is written.
      Common::Error failed(CORVANE_HERE, Msg::Id::MbrTableReadFailed, Msg::MbrTableReadFailed);
      failed.AddError(e);
      throw failed;
    }
    kept.emplace_back(sector, std::move(bytes));
  }
  return kept;
}

Common::Error Partitions::PutBack(const KeptSectors& kept) {
  Common::Error first;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    const auto& [sector, bytes] = *it;
    Common::Error e = disk_->IoOp(kIoWrite, sector, bytes->data(), 1);
    if (e.HasError() && first.IsOk()) first = e;
    if (sector == 0 && e.IsOk()) std::memcpy(image_.data(), bytes->data(), image_.size());
  }
  return first;
}

// --- searches ---------------------------------------------------------------

namespace {
std::uint64_t SearchKey(const PartitionInfo& r) {
  return (r.Length() == 0 && !r.IsChain() && r.start > 0) ? r.start - 1 : r.start;
}
}  // namespace

Partitions::Index Partitions::LowerBound(std::uint64_t sector) const {
  if (records_.size() <= 1) return kNone;
  auto it = std::lower_bound(records_.begin() + 1, records_.end(), sector,
                             [](const PartitionInfo& r, std::uint64_t s) { return SearchKey(r) < s; });
  return it == records_.end() ? kNone : static_cast<Index>(it - records_.begin());
}

Partitions::Index Partitions::FindContainer(const PartitionInfo& record) const {
  if (record.tableSector == 0) return 0;
  // The container is the chain record that starts at the table sector; an
  // empty data record may share its search key, so look on from the bound.
  for (Index i = LowerBound(record.tableSector); i != kNone && i < records_.size(); ++i) {
    if (records_[i].start != record.tableSector) break;
    if (records_[i].IsChain()) return i;
  }
  return LowerBound(record.tableSector);
}

Partitions::Index Partitions::FindExtendedOf(const PartitionInfo& record) const {
  return LowerBound(record.extendedBase);
}

Partitions::Index Partitions::FindByStart(std::uint64_t sector) const {
  Index i = LowerBound(sector);
  if (i == kNone) return kNone;
  // Records are sorted by start: look at the few that share it.
  while (i > 1 && records_[i - 1].start == sector) --i;
  for (; i < records_.size() && records_[i].start <= sector; ++i)
    if (records_[i].start == sector && !records_[i].IsChain()) return i;
  return kNone;
}

Partitions::Index Partitions::FindInTable(std::uint64_t tableSector, std::int32_t slot) const {
  for (Index i = 0; i < records_.size(); ++i)
    if (records_[i].tableSector == tableSector && (slot < 0 || records_[i].slot == slot) && i != 0) return i;
  return kNone;
}

std::uint64_t Partitions::ChainEnd(Index x) const {
  const PartitionInfo& r = records_[x];
  if (r.primary) {
    for (Index i = records_.size(); i-- > 1;) {
      const PartitionInfo& q = records_[i];
      if (q.extendedBase == r.extendedBase && !IsExtendedPartitionType(static_cast<std::uint8_t>(q.realType)))
        return q.start + q.Length();
    }
  } else {
    for (Index i = records_.size(); i-- > 1;) {
      const PartitionInfo& q = records_[i];
      if (q.tableSector == r.start && !q.IsChain()) return q.start + q.Length();
    }
  }
  return r.start + r.Length();  // no logical partition to measure from: the record's own end
}

Partitions::Index Partitions::InsertSorted(Index at, const PartitionInfo& record) {
  if (at == kNone || at > records_.size()) at = records_.size();
  auto it = records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(at), record);
  it->owner = this;
  return at + 1;
}

// --- numbering --------------------------------------------------------------

void Partitions::Renumber() { AssignNumbers(); }

// Numbers in table order, depth first where a chain record sits in its table.
// The chain may hold thousands of EBRs, so the walk keeps its own stack and
// finds table members through an index instead of scanning.
void Partitions::AssignNumbers() {
  // Numbering starts at the disk record; a list without one (a disk of a
  // single sector) has nothing to number.
  if (records_.empty()) return;
  std::map<std::pair<std::uint64_t, std::int32_t>, Index> byTable;
  for (Index i = 1; i < records_.size(); ++i) byTable.emplace(std::make_pair(records_[i].tableSector, records_[i].slot), i);
  std::int32_t counters[3] = {1, 1, 1};
  struct Frame {
    Index container;
    int nextSlot;
    bool flagA, flagB;      // the container's own flags
    bool localA, localB;    // flags handed to nested chain records
  };
  std::vector<Frame> stack{{0, 0, false, false, false, false}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.nextSlot > 3) {
      stack.pop_back();
      continue;
    }
    const int s = f.nextSlot++;
    const PartitionInfo& p = records_[f.container];
    auto found = byTable.find({p.start, s});
    if (found == byTable.end()) continue;
    PartitionInfo& x = records_[found->second];
    if (x.IsChain()) {
      const bool a = f.localA, b = f.localB;
      // The chain record's own type decides the flags of what follows it.
      if (x.realType == 0x05) f.localA = f.localB = true;
      if (x.realType == 0x0F) f.localA = true;
      stack.push_back({found->second, 0, a, b, a, b});
      continue;
    }
    if (f.container == 0) {
      x.SetNumber(0, s + 1);
      if (x.hiddenMode == TypeCleared) continue;
      x.TakeNumber(1, counters);
      x.TakeNumber(2, counters);
    } else {
      if (counters[0] <= 4) counters[0] = 5;
      x.TakeNumber(0, counters);
      if (x.hiddenMode == TypeCleared) continue;
      if (!f.flagA) x.TakeNumber(1, counters);
      if (!f.flagB) x.TakeNumber(2, counters);
    }
  }
}

// --- tidying the chain ------------------------------------------------------

void Partitions::Normalize() {
  for (Index i = 1; i < records_.size();) {
    PartitionInfo& p = records_[i];
    if (!p.IsChain()) {
      ++i;
      continue;
    }
    // An EBR far in front of its logical partition moves up to the cylinder
    // that holds it. The first EBR moves only while no link follows it: it
    // is where the extended partition starts and every link counts from
    // there, so moving it would rewrite the whole chain (at the next commit
    // of any edit) in writes that no order keeps readable should one fail.
    const auto linkOfP = [&](const PartitionInfo& r) { return r.tableSector == p.start && r.IsChain(); };
    const bool linksCountFromIt =
        p.tableSector == 0 && std::any_of(records_.begin() + static_cast<std::ptrdiff_t>(i) + 1, records_.end(), linkOfP);
    if (p.tableClass == 2 && !linksCountFromIt && i + 1 < records_.size() && records_[i + 1].tableSector == p.start) {
      std::uint64_t x = records_[i + 1].start;
      Align(ChsStep::CylinderStartAtOrBefore, x);
      const Index at = LowerBound(x);
      bool taken = at != kNone && records_[at].start == x;
      // The EBR sector must not land inside a partition: a table written
      // there would overwrite its data.
      for (Index k = 1; k < records_.size() && !taken; ++k) {
        const PartitionInfo& r = records_[k];
        if (!r.IsChain() && r.realType != 0 && r.start <= x && x < r.start + r.Length()) taken = true;
      }
      if (x > p.start && x - p.start < p.Length() && !taken) {
        MoveContainerStart(i, x);
        records_[i].ReclassifyTable();
      }
      ++i;
      continue;
    }
    // An EBR without a logical partition leaves the chain, but the first
    // one stays, empty, while a link follows it: taking it out would move
    // the extended partition's start and rewrite every link of the chain.
    if (p.tableClass != 1 || linksCountFromIt) {
      ++i;
      continue;
    }
    // An EBR without a logical partition: take it out of the chain.
    const PartitionInfo gone = p;
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
    Index link = kNone;
    for (Index k = i; k < records_.size(); ++k)
      if (records_[k].tableSector == gone.start) {
        link = k;
        break;
      }
    if (gone.tableSector == 0) {
      if (link != kNone) {
        // The next EBR becomes the first one of the chain.
        PartitionInfo& l = records_[link];
        std::uint64_t end = 0;
        for (Index k = records_.size(); k-- > 1;)
          if (records_[k].extendedBase == gone.extendedBase && !records_[k].IsExtended()) {
            end = records_[k].start + records_[k].Length();
            break;
          }
        l.SetRelativeStart(static_cast<std::uint32_t>(l.start));
        l.tableSector = 0;
        l.SetLength(static_cast<std::uint32_t>((end > l.start ? end : l.start + l.Length()) - l.start));
        RebaseChain(link, records_[link].start);
        records_[0].SetPartitionTableEntry(records_[link], gone.slot);
      } else {
        records_[0].ClearPartitionTableRecord(gone.slot);
      }
      records_[0].dirty = true;
      mbrDirty_ = true;
    } else {
      const Index container = FindContainer(gone);
      if (container == kNone) {
        // A damaged chain: nothing holds the removed EBR's entry.
      } else if (link != kNone) {
        PartitionInfo& l = records_[link];
        records_[container].SetPartitionTableEntry(l, gone.slot);
        l.tableSector = records_[container].start;
      } else {
        records_[container].ClearPartitionTableRecord(gone.slot);
        const Index ext = FindExtendedOf(gone);
        if (ext != kNone) {
          const std::uint64_t end = ChainEnd(ext);
          records_[ext].SetLength(static_cast<std::uint32_t>(end - records_[ext].start));
          records_[0].SetPartitionTableEntry(records_[ext], records_[ext].slot);
        }
      }
    }
    // The same index now holds the record after the removed one.
  }
}

void Partitions::MoveContainerStart(Index x, std::uint64_t newStart) {
  PartitionInfo& p = records_[x];
  const std::uint64_t oldStart = p.start;
  p.SetLength(static_cast<std::uint32_t>(p.Length() - (newStart - oldStart)));
  p.SetStart(newStart);
  for (Index k = x + 1; k < records_.size(); ++k) {
    PartitionInfo& r = records_[k];
    if (r.tableSector != oldStart) continue;
    r.tableSector = newStart;
    if (!r.IsChain()) {
      r.SetRelativeStart(static_cast<std::uint32_t>(r.start - newStart));
      records_[x].SetPartitionTableEntry(r, r.slot);
    }
  }
  PartitionInfo& q = records_[x];
  if (q.tableSector != 0) {
    q.SetRelativeStart(static_cast<std::uint32_t>(newStart - q.extendedBase));
    const Index container = FindContainer(q);
    if (container != kNone) records_[container].SetPartitionTableEntry(records_[x], records_[x].slot);
  } else {
    const std::uint64_t oldBase = q.extendedBase;
    q.SetRelativeStart(static_cast<std::uint32_t>(newStart));
    records_[0].SetPartitionTableEntry(records_[x], records_[x].slot);
    for (Index k = x; k < records_.size(); ++k)
      if (records_[k].extendedBase == oldBase) records_[k].SetExtendedBase(newStart);
  }
  records_[x].dirty = true;
}

void Partitions::RebaseChain(Index x, std::uint64_t base) {
  const std::uint64_t old = records_[x].extendedBase;
  for (Index k = x; k < records_.size(); ++k)
    if (records_[k].extendedBase == old) records_[k].SetExtendedBase(base);
}

// --- layout -----------------------------------------------------------------

std::vector<PartitionInfo> Partitions::GetRegions() const {
  std::vector<PartitionInfo> out;
  std::uint64_t last = GetAddressableSize();
  Align(ChsStep::CylinderEndAtOrBefore, last);
  std::uint64_t cursor = 1;
  Align(ChsStep::TrackStartAtOrAfter, cursor);
  for (Index i = 1; i < records_.size(); ++i) {
    const PartitionInfo& r = records_[i];
    std::uint64_t e = r.start == 0 ? 0 : r.start - 1;
    Align(ChsStep::CylinderEndAtOrBefore, e);
    e = std::min(e, last);  // a damaged entry past the disk leaves no free space there
    if (cursor < e) {
      PartitionInfo free(nullptr, cursor, e - cursor + 1);
      free.start = cursor;
      out.push_back(free);
    }
    out.push_back(r);
    // Free space begins after the record: behind an EBR's sector, or behind
    // a partition's last sector.
    std::uint64_t n = r.IsChain() ? r.start + 1 : r.start + r.Length();
    n = std::min(n, last);
    cursor = std::max<std::uint64_t>(n, 1);
    Align(ChsStep::TrackStartAtOrAfter, cursor);
  }
  if (cursor < last) out.push_back(PartitionInfo(nullptr, cursor, last - cursor + 1));
  out.erase(std::remove_if(out.begin(), out.end(), [](const PartitionInfo& r) { return r.IsChain(); }), out.end());
  return out;
}

// --- editing ----------------------------------------------------------------

// A partition never covers sector 0 and never reaches past what the table can
// address on this disk.
void Partitions::CheckFits(std::uint64_t start, std::uint64_t end) const {
  if (start == 0 || end > GetAddressableSize()) RaiseTableError(CORVANE_HERE, Msg::Id::PsNotEnoughRegion, Msg::PsNotEnoughRegion);
}

void Partitions::CheckPartitionType(std::int32_t type) {
  if (type == 0 || (type > 0 && type <= 255 && IsExtendedPartitionType(static_cast<std::uint8_t>(type))))
    RaiseTableError(CORVANE_HERE, Msg::Id::PsInvalidParameter, Msg::PsInvalidParameter);
}

namespace {
struct Extent {
  std::uint64_t first, last;
  bool primary;
};
}  // namespace

Partitions::Faults Partitions::FindFaults() const {
  enum Kind { kOverlap, kEbrOnData, kEbrTwice, kEbrOutside, kLogicalOutside, kPrimaryInside, kSecondExtended };
  Faults faults;
  std::vector<Extent> data;
  std::vector<std::uint64_t> ebrs;
  const PartitionInfo* extended = nullptr;
  for (std::size_t i = 1; i < records_.size(); ++i) {
    const PartitionInfo& r = records_[i];
    if (r.IsChain()) {
      ebrs.push_back(r.start);
      if (r.tableSector == 0) {
        if (extended) faults.emplace(kSecondExtended, extended->start, r.start);
        extended = &r;
      }
    } else if (r.realType != 0) {
      const std::uint64_t length = std::max<std::uint64_t>(r.Length(), 1);
      data.push_back({r.start, r.start + length - 1, r.tableSector == 0});
    }
  }
  std::sort(data.begin(), data.end(), [](const Extent& a, const Extent& b) { return a.first < b.first; });
  // Overlaps: each partition against the one reaching furthest before it.
  std::vector<std::uint64_t> reach(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0 && data[i].first <= reach[i - 1]) faults.emplace(kOverlap, data[i].first, reach[i - 1]);
    reach[i] = i > 0 ? std::max(reach[i - 1], data[i].last) : data[i].last;
  }
  std::sort(ebrs.begin(), ebrs.end());
  for (std::size_t i = 0; i < ebrs.size(); ++i) {
    const std::uint64_t x = ebrs[i];
    if (i > 0 && ebrs[i - 1] == x) faults.emplace(kEbrTwice, x, x);
    auto after = std::upper_bound(data.begin(), data.end(), x, [](std::uint64_t s, const Extent& e) { return s < e.first; });
    if (after != data.begin() && reach[static_cast<std::size_t>(after - data.begin()) - 1] >= x)
      faults.emplace(kEbrOnData, x, x);
  }
  if (!extended) return faults;
  const std::uint64_t first = extended->start;
  const std::uint64_t last = first + std::max<std::uint64_t>(extended->Length(), 1) - 1;
  for (std::uint64_t x : ebrs)
    if (x < first || x > last) faults.emplace(kEbrOutside, x, x);
  for (const Extent& e : data) {
    if (!e.primary && (e.first < first || e.last > last)) faults.emplace(kLogicalOutside, e.first, e.last);
    if (e.primary && e.first <= last && first <= e.last) faults.emplace(kPrimaryInside, e.first, e.last);
  }
  return faults;
}

void Partitions::CheckNoNewFaults(const Faults& before) const {
  for (const auto& fault : FindFaults())
    if (!before.count(fault)) RaiseTableError(CORVANE_HERE, Msg::Id::MbrCrossesVolume, Msg::MbrCrossesVolume);
}

// Every new partition is checked against the whole layout, not only its
// neighbour: its sectors and its EBR must lie clear of every partition and
// table, logical partitions inside the extended partition and primary ones
// outside it.
PartitionInfo Partitions::Create(std::uint64_t start, std::uint64_t length, bool primary, std::int32_t type,
                                 bool alignStart, bool alignEnd) {
  CheckPartitionType(type);
  if (length == 0) RaiseTableError(CORVANE_HERE, Msg::Id::MbrTooSmall, Msg::MbrTooSmall);
  if (alignEnd) {
    std::uint64_t end = start + length - 1;
    if (!Align(ChsStep::CylinderEndAtOrBefore, end)) RaiseTableError(CORVANE_HERE, Msg::Id::MbrNotAligned, Msg::MbrNotAligned);
  }
  const Faults before = FindFaults();
  PartitionInfo made = primary ? CreatePrimary(start, length, type, alignStart, alignEnd)
                               : CreateExtended(start, length, type, alignStart, alignEnd);
  CheckNoNewFaults(before);
  return made;
}

PartitionInfo Partitions::CreatePrimary(std::uint64_t start, std::uint64_t length, std::int32_t type,
                                        bool alignStart, bool alignEnd) {
  std::uint64_t end = start + length - 1;
  if (alignStart) Align(ChsStep::TrackStartAtOrAfter, start);
  if (alignEnd) Align(ChsStep::CylinderEndAtOrBefore, end);
  if (end < start) RaiseTableError(CORVANE_HERE, Msg::Id::MbrTooSmall, Msg::MbrTooSmall);
  CheckFits(start, end);
  length = end - start + 1;
  const Index q = LowerBound(start);
  if (q != kNone && start + length > records_[q].start) RaiseTableError(CORVANE_HERE, Msg::Id::MbrCrossesVolume, Msg::MbrCrossesVolume);
  PartitionInfo r(this, start, length);
  r.SetPrimary(true);
  r.SetRelativeStart(static_cast<std::uint32_t>(start));
  r.SetType(type);
  records_[0].SetPartitionTableEntry(r, -1);
  InsertSorted(q, r);
  return r;
}

PartitionInfo Partitions::CreateExtended(std::uint64_t start, std::uint64_t length, std::int32_t type,
                                         bool alignStart, bool alignEnd) {
  std::uint64_t end = start + length - 1;
  if (alignStart) Align(ChsStep::CylinderStartAtOrAfter, start);
  if (alignEnd) Align(ChsStep::CylinderEndAtOrBefore, end);
  if (end < start) RaiseTableError(CORVANE_HERE, Msg::Id::MbrTooSmall, Msg::MbrTooSmall);
  CheckFits(start, end);
  length = end - start + 1;
  // The logical partition starts one track after its EBR; a region shorter
  // than that holds no partition.
  std::uint64_t first = start;
  Align(ChsStep::NextTrackStart, first);
  if (first > end) RaiseTableError(CORVANE_HERE, Msg::Id::MbrTooSmall, Msg::MbrTooSmall);
  const Index q = LowerBound(start);
  if (q != kNone && start + length > records_[q].start) RaiseTableError(CORVANE_HERE, Msg::Id::MbrCrossesVolume, Msg::MbrCrossesVolume);

  Index c = kNone;
  for (Index k = (q == kNone ? records_.size() : q); k < records_.size(); ++k)
    if (records_[k].IsChain()) {
      c = k;
      break;
    }
  bool anyChain = false;
  Index lastChain = kNone;
  for (Index k = 1; k < records_.size(); ++k)
    if (records_[k].IsChain()) {
      anyChain = true;
      lastChain = k;
    }

  if (c == kNone && !anyChain) return CreateFirstLogical(start, length, type, q);

  if (c == kNone) {
    PartitionInfo link = MakeLinkFrom(start, length, lastChain, kNone);
    PartitionInfo logical = MakeLogical(start, length, type, start, link.extendedBase);
    link.SetPartitionTableEntry(logical, 0);
    records_[lastChain].SetPartitionTableEntry(link, link.slot);
    const Index ext = FindExtendedOf(link);
    if (ext != kNone) {
      // The extended partition grows to take the new EBR; it never shrinks
      // away from the logical partitions it holds.
      PartitionInfo& e = records_[ext];
      const std::uint64_t grown = std::max<std::uint64_t>(link.start + link.Length(), e.start + e.Length());
      e.SetLength(static_cast<std::uint32_t>(grown - e.start));
      e.dirty = true;
      records_[0].SetPartitionTableEntry(e, e.slot);
    }
    const Index after = InsertSorted(q, link);
    InsertSorted(after, logical);
    return logical;
  }

  if (records_[c].tableSector == 0) {
    // In front of the extended partition: the new EBR becomes the first one.
    const std::uint64_t chainEnd = std::max<std::uint64_t>(ChainEnd(c), records_[c].start + records_[c].Length());
    PartitionInfo head(this, start, chainEnd - start);
    head.SetPrimary(true);
    head.SetType(0x05);
    head.extendedBase = start;
    head.SetRelativeStart(static_cast<std::uint32_t>(start));
    head.tableSector = 0;
    head.table.reset();
    head.GetTable();
    records_[0].SetPartitionTableEntry(head, records_[c].slot);
    PartitionInfo logical = MakeLogical(start, length, type, start, start);
    head.SetPartitionTableEntry(logical, 0);
    RebaseChain(c, start);
    PartitionInfo& old = records_[c];
    old.SetLength(static_cast<std::uint32_t>(ChainEnd(c) - old.start));
    head.SetPartitionTableEntry(records_[c], 1);
    const Index after = InsertSorted(q, head);
    InsertSorted(after, logical);
    return logical;
  }

  const Index p = FindContainer(records_[c]);
  PartitionInfo link = MakeLinkFrom(start, length, p, c);
  PartitionInfo logical = MakeLogical(start, length, type, start, link.extendedBase);
  link.SetPartitionTableEntry(logical, 0);
  const Index after = InsertSorted(q, link);
  InsertSorted(after, logical);
  return logical;
}

PartitionInfo Partitions::CreateFirstLogical(std::uint64_t start, std::uint64_t length, std::int32_t type, Index at) {
  PartitionInfo ext(this, start, length);
  ext.SetRelativeStart(static_cast<std::uint32_t>(start));
  ext.extendedBase = start;
  ext.SetType(0x05);
  ext.SetPrimary(true);
  ext.GetTable();
  PartitionInfo logical = MakeLogical(start, length, type, start, start);
  ext.SetPartitionTableEntry(logical, 0);
  records_[0].SetPartitionTableEntry(ext, -1);
  const Index after = InsertSorted(at, ext);
  InsertSorted(after, logical);
  return logical;
}

PartitionInfo Partitions::MakeLogical(std::uint64_t start, std::uint64_t length, std::int32_t type,
                                      std::uint64_t tableSector, std::uint64_t extendedBase) {
  std::uint64_t p = start;
  Align(ChsStep::NextTrackStart, p);
  PartitionInfo r(this, p, length - (p - start));
  r.SetRelativeStart(static_cast<std::uint32_t>(p - start));
  r.SetType(type);
  r.tableSector = tableSector;
  r.extendedBase = extendedBase;
  return r;
}

PartitionInfo Partitions::MakeLinkFrom(std::uint64_t start, std::uint64_t length, Index previous, Index next) {
  PartitionInfo link = records_[previous];
  link.SetRelativeStart(static_cast<std::uint32_t>(start - records_[previous].extendedBase));
  link.SetStart(start);
  link.SetLength(static_cast<std::uint32_t>(length));
  link.primary = false;
  link.SetPrimary(false);
  records_[previous].SetPartitionTableEntry(link, next == kNone ? -1 : records_[next].slot);
  if (next != kNone) {
    link.SetPartitionTableEntry(records_[next], 1);
  } else {
    link.ClearPartitionTableRecord(1);
  }
  link.ClearPartitionTableRecord(2);
  link.ClearPartitionTableRecord(3);
  link.dirty = true;
  return link;
}

bool Partitions::DeleteRecord(std::uint64_t start) {
  const Index x = LowerBound(start);
  if (x == kNone || records_[x].start != start) RaiseTableError(CORVANE_HERE, Msg::Id::MbrPartitionNotFound, Msg::MbrPartitionNotFound);
  const PartitionInfo r = records_[x];
  if (r.realType != 0 && !r.IsExtended() && r.tableSector == 0) {
    records_[0].ClearPartitionTableRecord(r.slot);
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(x));
    return false;
  }
  const Index p = FindContainer(r);
  records_[p].ClearPartitionTableRecord(r.slot);
  const bool empty = records_[p].tableClass == 1;
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(x));
  return empty;
}

bool Partitions::Delete(std::uint64_t start) {
  const Faults before = FindFaults();
  if (!DeleteRecord(start)) return false;
  Normalize();
  CheckNoNewFaults(before);
  return true;
}

PartitionInfo Partitions::MoveOn(std::uint64_t oldStart, std::uint64_t& newStart, std::uint64_t& newLength) {
  const Index x = FindByStart(oldStart);
  if (x == kNone) RaiseTableError(CORVANE_HERE, Msg::Id::MbrPartitionNotFound, Msg::MbrPartitionNotFound);
  const PartitionInfo r = records_[x];
  const Faults before = FindFaults();
  if (DeleteRecord(r.start)) Normalize();
  // The partition goes exactly where it was asked to: its file system has
  // been placed there, and a start or end moved by alignment would cut it.
  // A logical partition needs its EBR in the sector in front of it.
  const bool primary = r.tableSector == 0;
  if (!primary && newStart == 0) RaiseTableError(CORVANE_HERE, Msg::Id::MbrNotAligned, Msg::MbrNotAligned);
  PartitionInfo made = primary ? Create(newStart, newLength, true, r.realType, false, false)
                               : Create(newStart - 1, newLength + 1, false, r.realType, false, false);
  if (made.start != newStart || made.Length() != newLength) RaiseTableError(CORVANE_HERE, Msg::Id::MbrNotAligned, Msg::MbrNotAligned);
  if (r.hiddenMode != NotHidden) made = SetHidden(made.start, r.hiddenMode);
  // A moved partition stays what it was, the active one included: a move
  // that dropped the boot flag would leave the disk without a partition to
  // start.
  if (r.Status() != 0) {
    SetStatus(made.start, r.Status());
    made = records_[FindByStart(made.start)];
  }
  CheckNoNewFaults(before);
  newLength = made.Length();
  newStart = made.start;
  return made;
}

bool Partitions::ChangeType(std::uint64_t start, std::int32_t type) {
  CheckPartitionType(type);
  const Index x = FindByStart(start);
  if (x == kNone) RaiseTableError(CORVANE_HERE, Msg::Id::MbrPartitionNotFound, Msg::MbrPartitionNotFound);
  records_[x].SetType(type);
  const Index c = FindContainer(records_[x]);
  records_[c].SetPartitionTableEntry(records_[x], records_[x].slot);
  return true;
}

bool Partitions::SetStatus(std::uint64_t start, std::uint8_t status) {
  const Index x = FindByStart(start);
  if (x == kNone) RaiseTableError(CORVANE_HERE, Msg::Id::MbrPartitionNotFound, Msg::MbrPartitionNotFound);
  records_[x].entry[0] = status;
  const Index c = FindContainer(records_[x]);
  records_[c].SetPartitionTableEntry(records_[x], records_[x].slot);
  return true;
}

PartitionInfo Partitions::SetHidden(std::uint64_t start, HiddenMode mode) {
  const Index x = FindByStart(start);
  if (x == kNone) RaiseTableError(CORVANE_HERE, Msg::Id::MbrPartitionNotFound, Msg::MbrPartitionNotFound);
  records_[x].SetHiddenFlag(mode);
  const Index c = FindContainer(records_[x]);
  records_[c].SetPartitionTableEntry(records_[x], records_[x].slot);
  return records_[x];
}

PartitionInfo Partitions::ChangePrimaryFlag(std::uint64_t start, bool primary) {
  const Index x = FindByStart(start);
  if (x == kNone) RaiseTableError(CORVANE_HERE, Msg::Id::MbrPartitionNotFound, Msg::MbrPartitionNotFound);
  const PartitionInfo r = records_[x];
  const bool isPrimary = r.tableSector == 0;
  if (isPrimary == primary) return r;
  const Faults before = FindFaults();
  if (DeleteRecord(r.start)) Normalize();
  // The partition keeps exactly its sectors; a logical one takes the sector
  // in front of it for its EBR.
  PartitionInfo made = primary ? CreatePrimary(r.start, r.Length(), r.realType, false, false)
                               : CreateExtended(r.start - 1, std::uint64_t{r.Length()} + 1, r.realType, false, false);
  // The partition keeps its sectors: a conversion that would move its start
  // or its end (and so cut its file system) is refused.
  if (made.start != r.start || made.Length() != r.Length()) RaiseTableError(CORVANE_HERE, Msg::Id::MbrNotAligned, Msg::MbrNotAligned);
  // A hidden partition stays hidden or is not converted: sector 0 cannot
  // hide a partition (0x10840C), and a conversion that showed it would
  // hand its file system to every system that mounts what it sees.
  if (r.hiddenMode != NotHidden) SetHidden(made.start, r.hiddenMode);
  CheckNoNewFaults(before);
  return made;
}

}  // namespace Fdisk::Mbr
