// Writing and resizing attribute values: resident values in their record,
// non-resident data through the cache or straight to the device, growth and
// shrinking of the allocation (runs stored in the last extent and then in new
// extent records), the conversion of a resident value that outgrows its
// record, holes of sparse attributes filled where a write lands, and the
// change of a compressed attribute into a plain one.
#include <algorithm>
#include <cstring>
#include <limits>

#include "core/codec/le.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/file.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_bitmap.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"

namespace ntfs {

namespace codec = Codec::Ntfs;

namespace {

// The header forms over an attribute's bytes, which hold at least the form's
// header (the record's attribute walk checked them).
codec::AttributeHeadView Head(std::uint8_t* a) { return Codec::ViewOver<codec::AttributeHeadView>(a); }
codec::ResidentAttributeView Resident(std::uint8_t* a) { return Codec::ViewOver<codec::ResidentAttributeView>(a); }
codec::NonResidentAttributeView NonResident(std::uint8_t* a) {
  return Codec::ViewOver<codec::NonResidentAttributeView>(a);
}
// Record operations that may make room are repeated while room is made; each
// round frees room, so a handful always suffices on a sound volume.
constexpr int kRoomRounds = 32;
// The file attribute bit of a compressed file.
constexpr std::uint32_t kFileCompressed = 0x800;

// Attribute record lengths and the space for names are rounded to 8 bytes with this: 24 stays 24,
// 25 becomes 32.
constexpr std::uint64_t Align8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }


// Rounds n up to a multiple of unit, which must not be zero. The check in front keeps n + unit - 1
// from wrapping, which would turn a huge size into a tiny one. With a unit of 4096, 0 stays 0 and
// 4097 becomes 8192.
std::uint64_t RoundUp(std::uint64_t n, std::uint64_t unit) {
  if (n > std::numeric_limits<std::uint64_t>::max() - (unit - 1))
    filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  return (n + unit - 1) / unit * unit;
}

// Turns runs into the allocator's form. Holes are dropped because their lcn is a marker and not a
// cluster number; VCNs are dropped because the allocator works on cluster numbers.
std::vector<BitRun> BitRunsOf(std::span<const Run> runs) {
  std::vector<BitRun> out;
  for (const Run& r : runs) {
    if (!r.IsSparse() && r.length) out.push_back({static_cast<std::uint64_t>(r.lcn), r.length});
  }
  return out;
}

// Clusters for `count` clusters from VCN `vcn` on, all or nothing.
std::vector<Run> AllocateRuns(NTFSDriver& driver, std::uint64_t vcn, std::uint64_t count) {
  std::vector<BitRun> got;
  if (count == 0) return {};
  ClusterAllocator& clusters = driver.Clusters();
  // The allocator may return fewer clusters than asked for. That partial result is given back
  // before the error is raised, so a failed call leaves nothing allocated.
  if (clusters.AllocateBits(got, count, false, true) < count) {
    clusters.FreeRuns(got);
    filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  }
  std::vector<Run> runs;
  // The pieces follow one another in VCN order, whatever their place on the volume: from VCN 10
  // on, pieces of 3 and 5 clusters become runs at VCN 10 and VCN 13.
  for (const BitRun& b : got) {
    runs.push_back({static_cast<std::int64_t>(b.first), vcn, b.count});
    vcn += b.count;
  }
  return runs;
}

void FreeRunClusters(NTFSDriver& driver, std::span<const Run> runs) { driver.Clusters().FreeRuns(BitRunsOf(runs)); }

RunList ListOf(std::span<const Run> runs) {
  RunList list;
  for (const Run& r : runs) list.Append(r);
  return list;
}

// Uncached writes pass the caller's memory on without an aligned copy, so the address is held to
// the sector size as well as offset and length. Null is refused here, while the cached Write takes
// it to mean zeros. With 512-byte sectors an offset of 1024 passes and 1000 raises.
void CheckAligned(NTFSDriver& driver, std::uint64_t offset, std::uint64_t length, const void* buffer) {
  const std::uint32_t sector = driver.SectorSize();
  if (buffer == nullptr || offset % sector != 0 || length % sector != 0 ||
      reinterpret_cast<std::uintptr_t>(buffer) % sector != 0) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  }
}

}  // namespace

// Works cluster by cluster: position to VCN, VCN to run, run to sector. The offset counts from VCN
// 0 of the value, not from the first run given, and a null source writes zeros. With 4096-byte
// clusters, 4000 bytes at offset 5000 become 3192 bytes at 904 in VCN 1 and 808 bytes at the start
// of VCN 2.
void WriteRunsThroughCache(NTFSDriver& driver, std::span<const Run> runs, std::uint64_t offset,
                           const std::uint8_t* source, std::uint64_t length, bool withinData) {
  const std::uint64_t cb = driver.ClusterBytes();
  const std::uint32_t spc = driver.SectorsPerCluster();
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t position = offset + done;
    const std::uint64_t vcn = position / cb;
    auto run = std::find_if(runs.begin(), runs.end(), [vcn](const Run& r) { return vcn >= r.vcn && vcn < r.EndVcn(); });
    // Holes are given clusters before anything is written into them.
    if (run == runs.end() || run->IsSparse()) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    const std::uint64_t cluster = static_cast<std::uint64_t>(run->lcn) + (vcn - run->vcn);
    const std::uint64_t within = position % cb;
    const std::uint64_t n = std::min(cb - within, length - done);
    // The old cluster need not be read if it is overwritten whole, or if the write starts at its
    // first byte and nothing after the write matters (withinData is false). A write that starts
    // inside the cluster has to read it, or the bytes in front would be lost.
    const bool noRead = within == 0 && (n == cb || !withinData);
    FileSystemDriver::Buffer buffer = driver.GetBuffer(cluster * spc, spc, noRead);
    buffer.PrepareToWrite();
    std::uint8_t* data = buffer.Data();
    // A buffer fetched without reading has no meaningful content, so the rest of the cluster is
    // zeroed before stale bytes can reach the disk.
    if (noRead && n < cb) std::memset(data + n, 0, cb - n);
    if (source) {
      std::memcpy(data + within, source + done, n);
    } else {
      std::memset(data + within, 0, n);
    }
    buffer.SetDirty();
    done += n;
  }
}

// ---------------------------------------------------------------------------
// Resident

ResAttribute::~ResAttribute() = default;

// header_ refers to the attribute's bytes in the record and has to be set again when they move or
// change form. Once delegate_ exists it stays, and the other methods test it first and pass their
// work on to it.
void ResAttribute::SetHeader(std::span<std::uint8_t> attribute) {
  header_ = attribute;
  if (delegate_) {
    delegate_->SetHeader(attribute);
  } else if (codec::DecodeAttributeHeader(attribute).nonResident) {
    // The record converted the value: from now on the non-resident object
    // does the work.
    delegate_ = Attribute::Create(driver_, record_, attribute);
  }
}

// Returns the number of bytes written, which is smaller than asked when the type's maximum size
// stops the growth. A null buffer writes zeros.
std::uint64_t ResAttribute::Write(std::uint64_t offset, std::uint64_t length, const void* buffer) {
  if (delegate_) return delegate_->Write(offset, length, buffer);
  if (length == 0) return 0;
  driver_.PrepareLogFile();
  // A resident value's length is stored in 32 bits, so a larger offset cannot lie in one. The
  // second test keeps offset + length from wrapping.
  if (offset > std::numeric_limits<std::uint32_t>::max() || length > std::numeric_limits<std::uint64_t>::max() - offset) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  }
  const std::uint64_t end = offset + length;
  if (end > Size()) {
    // Growing can turn the value into a non-resident one. Nothing has been copied yet at that
    // point, so the delegate gets the whole write. Otherwise the length is cut to what was
    // reached: growth to 100 leaves 10 of 20 bytes at offset 90, and growth that ends at or before
    // the offset leaves none.
    const std::uint64_t reached = SetSize(end, true);
    if (delegate_) return delegate_->Write(offset, length, buffer);
    length = reached > offset ? std::min(length, reached - offset) : 0;
  }
  if (length == 0) return 0;
  // The view of the value is taken after the growth, because resizing the record can change where
  // the value lies and how long it is.
  auto value = codec::ResidentValue(header_);
  const std::uint64_t n = std::min<std::uint64_t>(length, value.size() - offset);
  if (buffer) {
    std::memcpy(value.data() + offset, buffer, n);
  } else {
    std::memset(value.data() + offset, 0, n);
  }
  record_.Flush();
  return n;
}

// A resident value has no sectors of its own to write directly. The request is held to the
// alignment of an uncached write and then takes the ordinary path through the record.
std::uint64_t ResAttribute::WriteNoCache(std::uint64_t offset, std::uint64_t length, const void* buffer) {
  if (delegate_) return delegate_->WriteNoCache(offset, length, buffer);
  const std::uint32_t sector = driver_.SectorSize();
  if (offset % sector != 0 || length % sector != 0 || reinterpret_cast<std::uintptr_t>(buffer) % sector != 0) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  }
  return Write(offset, length, buffer);
}

// Returns the size reached, which can differ from the one asked for: shrinking stops at the type's
// minimum size and growing at its maximum.
std::uint64_t ResAttribute::SetSize(std::uint64_t size, bool makeRoom) {
  if (delegate_) return delegate_->SetSize(size, makeRoom);
  const std::uint64_t current = Size();
  if (size == current) return current;
  return size < current ? DecreaseSize(size) : IncreaseSize(size, makeRoom);
}

std::uint64_t ResAttribute::DecreaseSize(std::uint64_t size) {
  const AttrDefEntry* def = driver_.AttrDefs().Find(Type());
  if (!def) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  driver_.PrepareLogFile();
  // The type's minimum may be at or above the current size. The value is then left alone, so a
  // request to shrink cannot make it longer.
  size = std::max(size, def->minimumSize);
  if (size >= Size()) return Size();
  const codec::AttributeHeader h = codec::DecodeAttributeHeader(header_);
  // The record is rounded to 8 bytes while the value length stays exact: a value of 10 bytes at
  // offset 24 needs 34 bytes and gets a record of 40.
  record_.ResizeAttributeRecord(header_, static_cast<std::uint32_t>(Align8(h.valueOffset + size)), false);
  Resident(header_.data()).SetValueLength(static_cast<std::uint32_t>(size));
  record_.Flush();
  return size;
}

// Tries to keep the value in its record and converts it if it would get too large for that. A
// maximum size of 0 in the type's definition means no limit; otherwise the request is cut to the
// limit without an error.
std::uint64_t ResAttribute::IncreaseSize(std::uint64_t size, bool makeRoom) {
  const AttrDefEntry* def = driver_.AttrDefs().Find(Type());
  if (!def) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  driver_.PrepareLogFile();
  if (def->maximumSize != 0) size = std::min(size, def->maximumSize);
  const std::uint64_t old = Size();
  if (size <= old) return old;
  const std::uint64_t valueOffset = codec::DecodeAttributeHeader(header_).valueOffset;
  const std::uint64_t wanted = valueOffset + size;
  // The test is on the whole attribute record, header and name included, not on the value alone:
  // 100 bytes at value offset 24 need a record of 128.
  if (size < std::numeric_limits<std::uint32_t>::max() && Align8(wanted) <= record_.GetMaxAttributeSize()) {
    bool resized = false;
    for (int round = 0; round < kRoomRounds && !resized; ++round) {
      // Making room can convert this very value, which shows as a delegate_ set through SetHeader.
      // Growing the resident form then makes no sense any more, and the delegate finishes the
      // request.
      resized = record_.ResizeAttributeRecord(header_, static_cast<std::uint32_t>(Align8(wanted)), makeRoom);
      if (!resized && delegate_) return delegate_->SetSize(size, makeRoom);
    }
    if (!resized) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
    // The bytes the record gave the value held whatever lay there before.
    std::memset(header_.data() + valueOffset + old, 0, size - old);
    Resident(header_.data()).SetValueLength(static_cast<std::uint32_t>(size));
    record_.Flush();
    return size;
  }
  // A type that has to stay resident cannot give way to clusters, so a lack of room in the record
  // is final for it.
  if (def->flags & kAttrDefAlwaysResident) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  // The conversion keeps the old size, and the growth itself is done by the new object.
  // MoveOutOfRecord leaves delegate_ set whenever it returns normally, so the next line can rely
  // on it.
  MoveOutOfRecord(makeRoom);
  return delegate_->SetSize(size, makeRoom);
}

// Convert first writes the value into new clusters and builds the non-resident header beside the
// record. The record is then resized to that header, which is copied over the resident one last.
// If no room can be made, the new clusters are freed and the error goes on to the caller.
void ResAttribute::MoveOutOfRecord(bool makeRoom) {
  std::vector<std::uint8_t> converted = NonresAttribute::Convert(driver_, header_);
  try {
    bool resized = false;
    for (int round = 0; round < kRoomRounds && !resized; ++round) {
      resized = record_.ResizeAttributeRecord(header_, static_cast<std::uint32_t>(converted.size()), makeRoom);
      if (!resized && delegate_) {
        // Making room converted this very value meanwhile.
        FreeRunClusters(driver_, RunList::FromAttribute(converted, driver_.ClusterCount()).Runs());
        return;
      }
    }
    if (!resized) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  } catch (const Common::Error&) {
    // The new clusters are named nowhere but in the converted bytes, so their runs are decoded
    // from there to give them back.
    FreeRunClusters(driver_, RunList::FromAttribute(converted, driver_.ClusterCount()).Runs());
    throw;
  }
  // Making room may have moved the value into another record, which numbers
  // it anew: its attribute list names the id it has now.
  Head(converted.data()).SetId(codec::DecodeAttributeHeader(header_).id);
  std::memcpy(header_.data(), converted.data(), converted.size());
  // The bytes now carry a non-resident header, so this call creates delegate_, which the callers
  // use right after the return.
  SetHeader(header_);
  record_.Flush();
}

// Works on an empty value only. Converting it yields a header without clusters, which is the state
// the non-resident MakeSparse insists on.
void ResAttribute::MakeSparse() {
  if (delegate_) return delegate_->MakeSparse();
  const AttrDefEntry* def = driver_.AttrDefs().Find(Type());
  if (!def || (def->flags & kAttrDefAlwaysResident)) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  if (Size() != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  driver_.PrepareLogFile();
  MoveOutOfRecord(true);
  delegate_->MakeSparse();
}

// Without a delegate there are no clusters to write out: the value is part of its record.
void ResAttribute::WriteThrough(std::uint64_t offset, std::uint64_t length) {
  if (delegate_) delegate_->WriteThrough(offset, length);
}

void ResAttribute::GetPhysLocation(std::uint64_t offset, std::uint64_t& firstSector, std::uint64_t& count) {
  if (delegate_) return delegate_->GetPhysLocation(offset, firstSector, count);
  Attribute::GetPhysLocation(offset, firstSector, count);
}

// The 0 stands for a value that has no sectors of its own.
std::uint64_t ResAttribute::GetFirstSector() { return delegate_ ? delegate_->GetFirstSector() : 0; }

std::uint64_t ResAttribute::GetAllocationMap(std::uint64_t offset, std::uint64_t length,
                                             std::map<std::uint64_t, std::uint64_t>& map) {
  if (delegate_) return delegate_->GetAllocationMap(offset, length, map);
  return Attribute::GetAllocationMap(offset, length, map);
}

// ---------------------------------------------------------------------------
// Non-resident

std::vector<std::uint8_t> NonresAttribute::Convert(NTFSDriver& driver, std::span<const std::uint8_t> resident) {
  const codec::AttributeHeader h = codec::DecodeAttributeHeader(resident);
  const auto value = codec::ResidentValue(resident);
  const std::uint64_t cb = driver.ClusterBytes();
  // Rounded up: 5000 bytes in clusters of 4096 take 2. An empty value takes none, and clusters - 1
  // below then wraps to ~0, the last VCN of an attribute that starts at 0 and holds nothing.
  const std::uint64_t clusters = (value.size() + cb - 1) / cb;
  const std::vector<Run> runs = AllocateRuns(driver, 0, clusters);
  try {
    const RunList list = ListOf(runs);
    std::vector<std::uint8_t> out =
        MakeNonresidentRecord(h.type, resident.subspan(h.nameOffset, std::size_t{h.nameLength} * 2), 0, list.Runs(), 0,
                              clusters - 1);  // ~0 for no clusters
    Head(out.data()).SetId(h.id);
    // The allocated size counts whole clusters, while the data and initialized sizes are exact:
    // 8192 against 5000 in the example of 5000 bytes.
    NonResident(out.data()).SetAllocatedSize(clusters * cb);
    NonResident(out.data()).SetDataSize(value.size());
    NonResident(out.data()).SetInitializedSize(value.size());
    // The value is in its clusters before the caller stores a header that points to them. Nothing
    // follows the value, so the rest of the last cluster is filled with zeros.
    WriteRunsThroughCache(driver, runs, 0, value.data(), value.size(), false);
    return out;
  } catch (const Common::Error&) {
    FreeRunClusters(driver, runs);
    throw;
  }
}

// Lays out header, name and mapping pairs in a new zero-filled buffer. The id and the three sizes
// are not set here; Convert fills them in. The name comes as bytes, two for each character unit,
// hence the halved length in the header.
std::vector<std::uint8_t> MakeNonresidentRecord(std::uint32_t type, std::span<const std::uint8_t> name,
                                                std::uint16_t flags, std::span<const Run> runs, std::uint64_t startVcn,
                                                std::uint64_t lastVcn) {
  // The name is padded to 8 bytes so that the pairs start on an aligned offset: 5 character units
  // are 10 bytes and take up 16.
  const std::size_t pairsAt = codec::kNonResidentHeaderSize + Align8(name.size());
  const std::vector<std::uint8_t> pairs = RunList::Encode(runs);
  std::vector<std::uint8_t> out(Align8(pairsAt + pairs.size()));
  codec::AttributeHeader n;
  n.type = type;
  n.length = static_cast<std::uint32_t>(out.size());
  n.nonResident = 1;
  n.nameLength = static_cast<std::uint8_t>(name.size() / 2);
  n.nameOffset = static_cast<std::uint16_t>(codec::kNonResidentHeaderSize);
  n.flags = flags;
  n.startVcn = startVcn;
  n.lastVcn = lastVcn;
  n.mappingPairsOffset = static_cast<std::uint16_t>(pairsAt);
  codec::EncodeAttributeHeader(n, out);
  if (!name.empty()) std::memcpy(out.data() + n.nameOffset, name.data(), name.size());
  std::memcpy(out.data() + pairsAt, pairs.data(), pairs.size());
  return out;
}

// The sizes are kept in the first extent's header, whichever extent this is called on. An absent
// value leaves its field as it is. The record is not flushed here; that is left to the callers.
void NonresAttribute::SetSizes(std::optional<std::uint64_t> allocated, std::optional<std::uint64_t> data,
                               std::optional<std::uint64_t> initialized) {
  const codec::NonResidentAttributeView h = NonResident(FirstExtent().header_.data());
  if (allocated) h.SetAllocatedSize(*allocated);
  if (data) h.SetDataSize(*data);
  if (initialized) h.SetInitializedSize(*initialized);
}

// Follows the chain from the first extent to its end. Allocation grows and shrinks at that end.
NonresAttribute& NonresAttribute::LastExtent() {
  NonresAttribute* extent = &FirstExtent();
  while (NonresAttribute* next = extent->NextExtent()) extent = next;
  return *extent;
}

// Replaces the mapping pairs of this extent alone. The record must already be long enough: callers
// that lengthen the pairs resize first and store afterwards, callers that shorten them do the
// reverse. If the pairs do not fit, the error comes before any byte has changed.
void NonresAttribute::StoreRuns(const RunList& runs) {
  const codec::AttributeHeader h = codec::DecodeAttributeHeader(header_);
  const std::vector<std::uint8_t> pairs = RunList::Encode(runs.Runs());
  if (std::size_t{h.mappingPairsOffset} + pairs.size() > header_.size())
    filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  std::memcpy(header_.data() + h.mappingPairsOffset, pairs.data(), pairs.size());
  // Zeroes what is left of the record, so no remains of longer, older pairs follow the new ones.
  std::memset(header_.data() + h.mappingPairsOffset + pairs.size(), 0,
              header_.size() - h.mappingPairsOffset - pairs.size());
  // The last VCN is inclusive. An empty list gets startVcn - 1, which wraps to ~0 for a start of
  // 0, so LastVcn() + 1 gives the right next VCN without a special case.
  const std::uint64_t last = runs.Empty() ? h.startVcn - 1 : runs.Runs().back().EndVcn() - 1;
  NonResident(header_.data()).SetLastVcn(last);
  runs_ = runs;
}

// Counts the clusters of all extents afresh and leaves out holes: 4 clusters of data and a hole of
// 12 give 16384 bytes with 4096-byte clusters.
void NonresAttribute::UpdateCompressedSize() {
  NonresAttribute& first = FirstExtent();
  const codec::AttributeHeader h = codec::DecodeAttributeHeader(first.header_);
  // The flag alone is not enough. If the mapping pairs start before the end of the longer header
  // form, the record has no compressed size field, and writing one would overwrite its name or
  // pairs.
  if (!(h.flags & codec::kAttributeCompressedSizeFlags) || h.mappingPairsOffset < codec::kCompressedHeaderSize) return;
  std::uint64_t clusters = 0;
  for (NonresAttribute* e = &first; e; e = e->NextExtent()) {
    for (const Run& r : e->runs_.Runs()) clusters += r.IsSparse() ? 0 : r.length;
  }
  Codec::ViewOver<codec::CompressedAttributeView>(first.header_.data())
      .SetCompressedSize(clusters * driver_.ClusterBytes());
}

// Fills the last extent's record, then opens new extent records until the runs are used up. The
// runs must continue at the VCN after the last extent. Sizes are updated after each portion
// stored, so after an error SizeOnDisk tells how far it got; AllocateClusters relies on that.
void NonresAttribute::AppendRuns(std::vector<Run> runs, bool makeRoom) {
  const std::uint64_t cb = driver_.ClusterBytes();
  const std::uint64_t limit = record_.GetMaxAttributeSize();
  NonresAttribute* last = &LastExtent();
  std::size_t next = 0;
  while (next < runs.size()) {
    // As many runs as the last extent's record can take.
    const std::uint64_t pairsAt = codec::DecodeAttributeHeader(last->header_).mappingPairsOffset;
    // New runs are tried on a copy, so runs_ keeps matching the stored pairs until StoreRuns has
    // succeeded.
    RunList copy = last->runs_;
    std::size_t added = 0;
    const auto lengthOf = [&](RunList& list) { return Align8(pairsAt + list.PackedSize()); };
    while (next + added < runs.size()) {
      const std::uint64_t length = lengthOf(copy);
      const std::uint64_t room = limit > length ? limit - length : 0;
      // A run packs into at most 17 bytes: while two fit for sure, take a batch.
      if (room >= 34) {
        // Batches save measuring the packed list after every run. With 60 bytes of room, 3 runs go
        // in at once, as they take at most 51. Below 34 bytes the code goes on run by run and
        // measures the exact size.
        const std::size_t batch = std::min<std::size_t>(room / 17, runs.size() - next - added);
        for (std::size_t i = 0; i < batch; ++i) copy.Append(runs[next + added++]);
        continue;
      }
      RunList trial = copy;
      trial.Append(runs[next + added]);
      if (lengthOf(trial) > limit) break;
      copy = std::move(trial);
      ++added;
    }
    if (added > 0) {
      const std::uint64_t length = lengthOf(copy);
      // The padding at the end of the record may be enough for the new pairs. The rounded length
      // is then unchanged and no resize is needed.
      bool resized = length == codec::DecodeAttributeHeader(last->header_).length;
      bool split = false;
      for (int round = 0; round < kRoomRounds && !resized && !split; ++round) {
        resized = record_.ResizeAttributeRecord(last->header_, static_cast<std::uint32_t>(length), makeRoom);
        if (!resized && !last->next_) {
          // Making room may have moved the tail of this very extent into an
          // extent record of its own (the $MFT's $DATA does so): the runs
          // then go on at the extent that now ends the attribute.
          last->nextLooked_ = false;
          // An extent found behind the one that was last shows that the attribute was split.
          // Nothing of this portion is stored yet, so next stays and the same runs are tried again
          // on the new last extent.
          split = last->NextExtent() != nullptr;
        }
      }
      if (split) {
        last = &LastExtent();
        continue;
      }
      if (!resized) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
      last->StoreRuns(copy);
      // The allocated size comes from the last VCN and so includes holes: a last VCN of 9 gives
      // 40960 bytes with 4096-byte clusters.
      SetSizes((last->LastVcn() + 1) * cb, std::nullopt, std::nullopt);
      UpdateCompressedSize();
      record_.Flush();
      next += added;
    }
    if (next == runs.size()) break;

    // The rest goes into a new extent record, as full as the limit allows.
    const std::span<const std::uint8_t> firstHeader = FirstExtent().header_;
    // The new extent takes over the first extent's offsets for name and mapping pairs, so its name
    // can be copied to the same place.
    const codec::AttributeHeader fh = codec::DecodeAttributeHeader(firstHeader);
    const std::uint64_t pairs = fh.mappingPairsOffset;
    RunList chunk;
    std::size_t taken = 0;
    while (next + taken < runs.size()) {
      RunList trial = chunk;
      trial.Append(runs[next + taken]);
      if (Align8(pairs + trial.PackedSize()) > limit) break;
      chunk = std::move(trial);
      ++taken;
    }
    // Not even one run fits under the limit. Without this check the outer loop would go round
    // without making progress.
    if (taken == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
    const std::vector<std::uint8_t> encoded = RunList::Encode(chunk.Runs());
    std::vector<std::uint8_t> extent(Align8(pairs + encoded.size()));
    codec::AttributeHeader n;
    n.type = fh.type;
    n.length = static_cast<std::uint32_t>(extent.size());
    n.nonResident = 1;
    n.nameLength = fh.nameLength;
    n.nameOffset = fh.nameOffset;
    // Extents of a sparse value say so too: their headers have its form.
    n.flags = static_cast<std::uint16_t>(fh.flags & codec::kAttributeSparse);
    // The extent covers the VCNs of the runs it holds: runs at VCN 100 and 140, the second 10
    // clusters long, give 100 to 149.
    n.startVcn = chunk.Runs().front().vcn;
    n.lastVcn = chunk.Runs().back().EndVcn() - 1;
    n.mappingPairsOffset = fh.mappingPairsOffset;
    codec::EncodeAttributeHeader(n, extent);
    std::memcpy(extent.data() + fh.nameOffset, firstHeader.data() + fh.nameOffset, std::size_t{fh.nameLength} * 2);
    std::memcpy(extent.data() + pairs, encoded.data(), encoded.size());
    record_.AddAttributeRecord(extent);
    // The search for a next extent is remembered as done. Clearing the mark makes NextExtent look
    // again and find the record just added.
    last->nextLooked_ = false;
    NonresAttribute* added2 = last->NextExtent();
    if (!added2) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    last = added2;
    SetSizes((last->LastVcn() + 1) * cb, std::nullopt, std::nullopt);
    UpdateCompressedSize();
    record_.Flush();
    next += taken;
  }
}

// Adds clusters at the end of the value, or none if an error comes up. The byte count is expected
// in whole clusters, since the division drops a remainder.
void NonresAttribute::AllocateClusters(std::uint64_t bytes, bool makeRoom) {
  const std::uint64_t cb = driver_.ClusterBytes();
  const std::uint64_t clusters = bytes / cb;
  if (clusters == 0) return;
  const std::uint64_t before = SizeOnDisk() / cb;
  const std::vector<Run> runs = AllocateRuns(driver_, LastExtent().LastVcn() + 1, clusters);
  try {
    AppendRuns(runs, makeRoom);
  } catch (const Common::Error&) {
    // Clusters not yet in a record go back at once; those stored already are
    // cut off again, which gives them back too.
    const std::uint64_t stored = SizeOnDisk() / cb - before;
    // Collects the clusters that reached no record. With runs of 4 and 6 clusters of which 5 are
    // stored, the first run is skipped and the second gives its last 5 clusters. Its VCN is not
    // moved along, as freeing looks only at cluster number and length.
    std::vector<Run> loose;
    std::uint64_t skip = stored;
    for (Run r : runs) {
      if (skip >= r.length) {
        skip -= r.length;
        continue;
      }
      r.lcn += static_cast<std::int64_t>(skip);
      r.length -= skip;
      skip = 0;
      loose.push_back(r);
    }
    FreeRunClusters(driver_, loose);
    if (stored) FreeClusters(stored * cb);
    throw;
  }
}

// Cuts the allocation from the end backwards. Extents that go whole lose their record, and the one
// where the cut falls is shortened; the first extent is never removed. Freeing 8 clusters from
// extents of 10 and 6 removes the second and cuts 2 off the first.
void NonresAttribute::FreeClusters(std::uint64_t bytes) {
  const std::uint64_t cb = driver_.ClusterBytes();
  std::uint64_t clusters = bytes / cb;
  if (clusters == 0) return;
  NonresAttribute& first = FirstExtent();
  const std::uint64_t allocated = SizeOnDisk();
  std::vector<Run> freed;
  NonresAttribute* extent = &LastExtent();
  while (clusters > 0) {
    const std::uint64_t count = extent->LastVcn() + 1 - extent->StartVcn();
    if (extent != &first && count <= clusters) {
      // The whole extent goes; removing its record gives its clusters back.
      NonresAttribute* previous = extent->previous_;
      // The extent is unlinked before it is removed, so a walk along the chain cannot reach it any
      // more. previous was read beforehand for the same reason.
      previous->next_ = nullptr;
      previous->nextLooked_ = true;
      clusters -= count;
      record_.RemoveAttribute(extent, false);
      extent = previous;
      continue;
    }
    // This is the VCN at which the runs are split. The tail may contain holes, which BitRunsOf
    // leaves out when the clusters are freed.
    const std::uint64_t end = extent->LastVcn() + 1 - std::min(clusters, count);
    RunList keep = extent->runs_;
    RunList tail = keep.SplitAt(end);
    freed.insert(freed.end(), tail.Runs().begin(), tail.Runs().end());
    extent->StoreRuns(keep);
    const std::uint64_t pairsAt = codec::DecodeAttributeHeader(extent->header_).mappingPairsOffset;
    record_.ResizeAttributeRecord(extent->header_, static_cast<std::uint32_t>(Align8(pairsAt + keep.PackedSize())), false);
    clusters = 0;
  }
  SetSizes(allocated - bytes, std::nullopt, std::nullopt);
  UpdateCompressedSize();
  record_.Flush();
  // The clusters go back after the records have stopped naming them; otherwise they could be
  // handed out again while still mapped here.
  FreeRunClusters(driver_, freed);
}

// Swaps the whole allocation for the given runs, which must start at VCN 0. Later extents are
// removed from the end, the first is emptied and shrunk, and AppendRuns then builds the mapping
// anew. The data and initialized sizes are not changed here.
void NonresAttribute::ReplaceAllocation(std::vector<Run> runs) {
  NonresAttribute& first = FirstExtent();
  for (NonresAttribute* extent = &LastExtent(); extent != &first;) {
    NonresAttribute* previous = extent->previous_;
    previous->next_ = nullptr;
    previous->nextLooked_ = true;
    record_.RemoveAttribute(extent, false);
    extent = previous;
  }
  // Copied because StoreRuns replaces runs_ in the next step, and these clusters are still to be
  // freed at the end.
  const std::vector<Run> old = first.runs_.Runs();
  first.StoreRuns(RunList());
  const std::uint64_t pairsAt = codec::DecodeAttributeHeader(first.header_).mappingPairsOffset;
  // An empty list of mapping pairs still takes one byte, its end mark.
  record_.ResizeAttributeRecord(first.header_, static_cast<std::uint32_t>(Align8(pairsAt + 1)), false);
  SetSizes(0, std::nullopt, std::nullopt);
  record_.Flush();
  AppendRuns(std::move(runs), true);
  FreeRunClusters(driver_, old);
}

// Gives clusters to the part of a hole that starts at vcn. The count is cut at the end of that
// hole, so callers look up the run again afterwards instead of counting on the full amount. A run
// that already has clusters is left as it is.
void NonresAttribute::FillHole(std::uint64_t vcn, std::uint64_t count) {
  NonresAttribute* extent = nullptr;
  std::size_t index = 0;
  if (!FirstExtent().FindVcn(vcn, extent, index)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  const Run hole = extent->runs_.Runs()[index];
  if (!hole.IsSparse()) return;
  count = std::min(count, hole.EndVcn() - vcn);
  const std::vector<Run> fresh = AllocateRuns(driver_, vcn, count);
  try {
    // New clusters hold zeros until the write lands in them.
    const std::uint64_t cb = driver_.ClusterBytes();
    // The zeros are written before the runs enter the record, so what the clusters held earlier
    // never shows up in the value.
    WriteRunsThroughCache(driver_, fresh, vcn * cb, nullptr, count * cb, false);
    RunList spliced;
    const auto& old = extent->runs_.Runs();
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (i != index) {
        spliced.Append(old[i]);
        continue;
      }
      // Splits the hole into up to three parts: filling 2 clusters at VCN 4 in a hole of VCN 0 to
      // 15 leaves a hole of 0 to 3, data at 4 and 5, and a hole of 6 to 15.
      if (vcn > hole.vcn) spliced.Append({Run::kSparse, hole.vcn, vcn - hole.vcn});
      for (const Run& r : fresh) spliced.Append(r);
      if (vcn + count < hole.EndVcn()) spliced.Append({Run::kSparse, vcn + count, hole.EndVcn() - vcn - count});
    }
    const std::uint64_t pairsAt = codec::DecodeAttributeHeader(extent->header_).mappingPairsOffset;
    const std::uint64_t length = Align8(pairsAt + spliced.PackedSize());
    const std::uint64_t oldLength = codec::DecodeAttributeHeader(extent->header_).length;
    if (length < oldLength) {
      // New clusters that join their neighbours can shorten the pairs: they
      // are stored before the record is cut, which must not cut off pairs
      // still in use.
      extent->StoreRuns(spliced);
      record_.ResizeAttributeRecord(extent->header_, static_cast<std::uint32_t>(length), false);
    } else {
      // Longer pairs need the room first, since StoreRuns refuses to write past the end of the
      // record.
      bool resized = length == oldLength;
      for (int round = 0; round < kRoomRounds && !resized; ++round) {
        resized = record_.ResizeAttributeRecord(extent->header_, static_cast<std::uint32_t>(length), true);
      }
      if (!resized) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
      extent->StoreRuns(spliced);
    }
  } catch (const Common::Error&) {
    FreeRunClusters(driver_, fresh);
    throw;
  }
  UpdateCompressedSize();
  record_.Flush();
}

// Splits a write at run borders and hands each piece to the cache. Holes are filled on the way, or
// skipped when zeros are written and fillHoles is false. Sizes are left to the callers, and the
// range must already be allocated.
void NonresAttribute::WriteData(std::uint64_t offset, std::uint64_t length, const std::uint8_t* source, bool withinData,
                                bool fillHoles) {
  const std::uint64_t cb = driver_.ClusterBytes();
  const std::uint64_t endVcn = (offset + length + cb - 1) / cb;
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t position = offset + done;
    const std::uint64_t vcn = position / cb;
    NonresAttribute* extent = nullptr;
    std::size_t index = 0;
    if (!FirstExtent().FindVcn(vcn, extent, index)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    const Run run = extent->runs_.Runs()[index];
    // The piece ends with the run at the latest: at position 12000 in a run that ends before VCN
    // 4, that is 4384 bytes with 4096-byte clusters.
    const std::uint64_t piece = std::min(length - done, run.EndVcn() * cb - position);
    if (run.IsSparse()) {
      // Zeros need no clusters: a hole already reads as zeros.
      if (!source && !fillHoles) {
        done += piece;
        continue;
      }
      // Asks just for the clusters this write touches, so the rest of the hole stays. done does
      // not move: the next round finds real clusters at the same position and writes into them.
      FillHole(vcn, std::min(run.EndVcn(), endVcn) - vcn);
      continue;
    }
    WriteRunsThroughCache(driver_, {&run, 1}, position, source ? source + done : nullptr, piece, withinData);
    done += piece;
  }
}

// The order matters: zero the gap, grow the value, write the data, and raise the initialized size
// last. Returns the bytes written, which can be fewer than asked when the growth stops short. A
// null buffer writes zeros.
std::uint64_t NonresAttribute::Write(std::uint64_t offset, std::uint64_t length, const void* buffer) {
  if (length == 0) return 0;
  driver_.PrepareLogFile();
  if (length > std::numeric_limits<std::uint64_t>::max() - offset)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  const std::uint64_t inited = InitedSize();
  // Bytes between the initialized size and the write become zeros first
  // (holes among them stay holes).
  if (offset > inited) ZeroGap(inited, offset);
  const std::uint64_t end = offset + length;
  if (end > Size()) {
    const std::uint64_t reached = SetSize(end, true);
    length = reached > offset ? std::min(length, reached - offset) : 0;
  }
  if (length == 0) return 0;
  const std::uint64_t initedNow = InitedSize();
  // If initialized bytes follow the write, its last cluster is read first so that they survive.
  // Otherwise nothing behind the write counts, and the rest of that cluster may be zeroed.
  WriteData(offset, length, static_cast<const std::uint8_t*>(buffer), offset + length < initedNow, true);
  if (offset + length > initedNow) {
    // Raised after the data is in the cache, so bytes not yet written are not reported as
    // initialized.
    SetSizes(std::nullopt, std::nullopt, std::min(offset + length, Size()));
    record_.Flush();
  }
  return length;
}

// The target may lie past the end of the value, which is then grown first, and the target is cut
// to the size reached. If the gap starts inside a cluster, WriteRunsThroughCache reads that
// cluster and keeps the initialized bytes in front.
void NonresAttribute::ZeroGap(std::uint64_t from, std::uint64_t to) {
  const std::uint64_t size = Size();
  if (to > size) SetSize(to, true);
  to = std::min(to, Size());
  if (to <= from) return;
  WriteData(from, to - from, nullptr, false, false);
  SetSizes(std::nullopt, std::nullopt, to);
  record_.Flush();
}

// Hands the caller's memory to the device in pieces that each stay within one run. Gaps and holes
// are still zeroed through the cache beforehand.
std::uint64_t NonresAttribute::WriteNoCache(std::uint64_t offset, std::uint64_t length, const void* buffer) {
  if (length == 0) return 0;
  CheckAligned(driver_, offset, length, buffer);
  // The uncached path passes the buffer cache, so the gate runs here.
  driver_.PrepareLogFile();
  if (length > std::numeric_limits<std::uint64_t>::max() - offset)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  const std::uint64_t inited = InitedSize();
  if (offset > inited) ZeroGap(inited, offset);
  const std::uint64_t end = offset + length;
  if (end > Size()) {
    const std::uint64_t reached = SetSize(end, true);
    // A shortened write is cut to whole sectors: 1300 bytes left with 512-byte sectors become
    // 1024.
    length = reached > offset ? std::min(length, reached - offset) / driver_.SectorSize() * driver_.SectorSize() : 0;
  }
  if (length == 0) return 0;
  const std::uint64_t cb = driver_.ClusterBytes();
  const std::uint64_t sector = driver_.SectorSize();
  const std::uint64_t spc = driver_.SectorsPerCluster();
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t position = offset + done;
    const std::uint64_t vcn = position / cb;
    NonresAttribute* extent = nullptr;
    std::size_t index = 0;
    if (!FirstExtent().FindVcn(vcn, extent, index)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    const Run run = extent->runs_.Runs()[index];
    if (run.IsSparse()) {
      // The count reaches to the end of the write and may go past this hole; FillHole cuts it, and
      // later holes get their turn in later rounds.
      FillHole(vcn, (position + (length - done) + cb - 1) / cb - vcn);
      continue;
    }
    // Moves the sector within the value by the distance between LCN and VCN. With 8 sectors per
    // cluster and VCN 10 at LCN 100, sector 85 becomes 85 + 90 * 8 = 805. If the LCN is the
    // smaller one, the unsigned difference wraps and the sum still comes out right.
    const std::uint64_t firstSector = position / sector + (static_cast<std::uint64_t>(run.lcn) - run.vcn) * spc;
    const std::uint64_t count = std::min((length - done) / sector, run.EndVcn() * spc - position / sector);
    driver_.WriteNoCache(in + done, firstSector, count);
    done += count * sector;
  }
  if (end > InitedSize()) {
    SetSizes(std::nullopt, std::nullopt, std::min(offset + length, Size()));
    record_.Flush();
  }
  return length;
}

std::uint64_t NonresAttribute::SetSize(std::uint64_t size, bool makeRoom) {
  const std::uint64_t current = Size();
  if (size == current) return current;
  return size < current ? DecreaseSize(size) : IncreaseSize(size, makeRoom);
}

// Lowers the sizes first and then frees the clusters behind the new end. The initialized size is
// cut too, as it must not exceed the data size.
std::uint64_t NonresAttribute::DecreaseSize(std::uint64_t size) {
  driver_.PrepareLogFile();
  const std::uint64_t cb = driver_.ClusterBytes();
  const std::uint64_t keep = RoundUp(size, cb);
  SetSizes(std::nullopt, size, std::min(InitedSize(), size));
  const std::uint64_t allocated = SizeOnDisk();
  // Frees whole clusters only. A new size of 5000 keeps 8192 bytes: an allocation of 8192 stays as
  // it is, one of 12288 loses 4096.
  if (allocated >= keep + cb) FreeClusters(allocated - keep);
  record_.Flush();
  return size;
}

// Extends the allocation if the rounded size needs it; growth inside the last cluster changes just
// the data size. The result is capped by what is really allocated.
std::uint64_t NonresAttribute::IncreaseSize(std::uint64_t size, bool makeRoom) {
  driver_.PrepareLogFile();
  const std::uint64_t cb = driver_.ClusterBytes();
  const std::uint64_t allocated = SizeOnDisk();
  const std::uint64_t wanted = RoundUp(size, cb);
  if (wanted > allocated) {
    if (IsSparse()) {
      // A sparse value grows by a hole: clusters come only where a write lands.
      AppendRuns({{Run::kSparse, LastExtent().LastVcn() + 1, (wanted - allocated) / cb}}, makeRoom);
    } else {
      AllocateClusters(wanted - allocated, makeRoom);
    }
  }
  const std::uint64_t reached = std::min(size, SizeOnDisk());
  // The initialized size stays: what lies past it reads as zeros until written.
  SetSizes(std::nullopt, reached, std::nullopt);
  record_.Flush();
  return reached;
}

bool NonresAttribute::IsSparse() { return (FirstExtent().Flags() & codec::kAttributeSparse) != 0; }

// Rebuilds the header of an empty attribute in the longer, sparse form. An attribute that is
// sparse already is left alone without an error, while compressed or encrypted ones are refused.
void NonresAttribute::MakeSparse() {
  NonresAttribute& first = FirstExtent();
  const codec::AttributeHeader h = codec::DecodeAttributeHeader(first.header_);
  if (h.flags & codec::kAttributeSparse) return;
  if (h.flags & (codec::kAttributeCompressionMask | codec::kAttributeEncrypted))
    filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  // Only a value without clusters changes form: its header is all there is.
  if (Size() != 0 || SizeOnDisk() != 0 || !first.runs_.Empty() || first.NextExtent())
    filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  driver_.PrepareLogFile();
  const std::vector<std::uint8_t> name(first.header_.begin() + h.nameOffset,
                                       first.header_.begin() + h.nameOffset + std::size_t{h.nameLength} * 2);
  // The sparse form's header carries the compressed size: 8 bytes more
  // before the name and the (empty) mapping pairs.
  const std::size_t pairsAt = Align8(codec::kCompressedHeaderSize + name.size());
  const std::vector<std::uint8_t> pairs = RunList::Encode({});
  std::vector<std::uint8_t> out(Align8(pairsAt + pairs.size()));
  // Starts from the old header, so type, name length and start VCN carry over, and changes just
  // what the new form needs. The last VCN before the start marks an empty allocation, as in
  // StoreRuns.
  codec::AttributeHeader n = h;
  n.length = static_cast<std::uint32_t>(out.size());
  n.nameOffset = static_cast<std::uint16_t>(codec::kCompressedHeaderSize);
  n.flags = static_cast<std::uint16_t>(h.flags | codec::kAttributeSparse);
  n.mappingPairsOffset = static_cast<std::uint16_t>(pairsAt);
  n.compressionUnit = 0;
  n.lastVcn = n.startVcn - 1;
  n.allocatedSize = n.dataSize = n.initializedSize = n.compressedSize = 0;
  codec::EncodeAttributeHeader(n, out);
  if (!name.empty()) std::memcpy(out.data() + n.nameOffset, name.data(), name.size());
  std::memcpy(out.data() + pairsAt, pairs.data(), pairs.size());
  bool resized = out.size() == h.length;
  for (int round = 0; round < kRoomRounds && !resized; ++round) {
    resized = record_.ResizeAttributeRecord(first.header_, static_cast<std::uint32_t>(out.size()), true);
  }
  if (!resized) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  // Making room may have moved the attribute into another record, which
  // numbers it anew: its attribute list names the id it has now.
  Head(out.data()).SetId(codec::DecodeAttributeHeader(first.header_).id);
  std::memcpy(first.header_.data(), out.data(), out.size());
  // The object takes up its header again, because the flags and the offsets of name and pairs have
  // changed underneath it.
  first.SetHeader(first.header_);
  record_.Flush();
}

// Writes the dirty cached clusters of a range to the device. Holes, clusters not in the cache and
// clean ones are skipped. An error does not stop the loop: the other clusters still get their
// chance, and the first error is raised at the end.
void NonresAttribute::WriteThrough(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  const std::uint64_t cb = driver_.ClusterBytes();
  const std::uint64_t spc = driver_.SectorsPerCluster();
  Common::Error first;
  // The end is found from the last byte of the range: 4096 bytes at offset 4096 touch VCN 1 and
  // not VCN 2. A length of 0 would wrap here, hence the early return.
  for (std::uint64_t vcn = offset / cb; vcn <= (offset + length - 1) / cb; ++vcn) {
    NonresAttribute* extent = nullptr;
    std::size_t index = 0;
    if (!FirstExtent().FindVcn(vcn, extent, index)) break;
    const Run& run = extent->runs_.Runs()[index];
    if (run.IsSparse()) continue;
    const std::uint64_t sector = (static_cast<std::uint64_t>(run.lcn) + vcn - run.vcn) * spc;
    // Asked first, so that no cluster is brought into the cache just to find it clean.
    if (!driver_.IsCached(sector)) continue;
    FileSystemDriver::Buffer buffer = driver_.GetBuffer(sector, spc);
    if (!buffer.Dirty()) continue;
    Common::Error e = driver_.WriteBuffer(buffer.Header());
    if (e.HasError() && !first.HasError()) first = e;
  }
  if (first.HasError()) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError, first);
}

// ---------------------------------------------------------------------------
// Compressed

void NonresAttribute::ClearCompression() {
  // The flags are stored in every extent's header, so the whole chain is changed. Headers keep
  // their length and layout; mapping pairs stay where they are.
  for (NonresAttribute* e = &FirstExtent(); e; e = e->NextExtent()) {
    std::uint8_t* h = e->header_.data();
    const std::uint16_t flags = codec::DecodeAttributeHeader(e->header_).flags;
    Head(h).SetFlags(static_cast<std::uint16_t>(flags & ~(codec::kAttributeCompressionMask | codec::kAttributeSparse)));
    NonResident(h).SetCompressionUnit(0);
  }
}

void CompressedAttribute::MakePlainHeader() { ClearCompression(); }

// Copies the decompressed data into new clusters and then points the attribute at them. The
// reading comes first, while the header still describes the compressed form. Once plain_ is set
// the attribute stays plain, and further calls return at once.
void CompressedAttribute::Decompress() {
  if (plain_) return;
  driver_.PrepareLogFile();
  const std::uint64_t cb = driver_.ClusterBytes();
  const std::uint64_t size = Size();
  const std::uint64_t clusters = (size + cb - 1) / cb;
  const std::uint64_t unit = GetCompressedUnitSizeC();
  // New clusters for the whole data; when they are not there nothing changes.
  const std::vector<Run> fresh = AllocateRuns(driver_, 0, clusters);
  try {
    // Reads several units at a time where units are small: a unit of 4 clusters gives steps of 16,
    // which is 65536 bytes with 4096-byte clusters.
    const std::uint64_t step = std::max<std::uint64_t>(unit, 16) * cb;
    std::vector<std::uint8_t> piece(step);
    for (std::uint64_t at = 0; at < size; at += step) {
      const std::uint64_t n = std::min(step, size - at);
      if (Read(at, n, piece.data()) != n) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
      WriteRunsThroughCache(driver_, fresh, at, piece.data(), n, false);
    }
  } catch (const Common::Error&) {
    FreeRunClusters(driver_, fresh);
    throw;
  }
  // The copy is complete here, and from this line on the attribute itself changes. An error before
  // it frees the new clusters and leaves the old mapping in use.
  MakePlainHeader();
  plain_ = true;
  ReplaceAllocation(fresh);
  // The copy covered the whole data size, so all of it counts as initialized.
  SetSizes(std::nullopt, std::nullopt, size);
  record_.ClearFileAttributeBits(kFileCompressed | kSparseFileAttribute);
  record_.Flush();
}

// An empty write returns before Decompress, so it does not cost the attribute its compression.
std::uint64_t CompressedAttribute::Write(std::uint64_t offset, std::uint64_t length, const void* buffer) {
  if (length == 0) return 0;
  Decompress();
  return NonresAttribute::Write(offset, length, buffer);
}

std::uint64_t CompressedAttribute::WriteNoCache(std::uint64_t offset, std::uint64_t length, const void* buffer) {
  if (length == 0) return 0;
  // Checked before Decompress, so a misaligned request fails without converting the attribute.
  CheckAligned(driver_, offset, length, buffer);
  Decompress();
  return NonresAttribute::WriteNoCache(offset, length, buffer);
}

// Any new size but 0 decompresses the data first, even when it shrinks. For 0 there is no data to
// save: the header is made plain and the clusters are freed without reading them.
std::uint64_t CompressedAttribute::SetSize(std::uint64_t size, bool makeRoom) {
  if (plain_) return NonresAttribute::SetSize(size, makeRoom);
  if (size != 0) {
    Decompress();
    return NonresAttribute::SetSize(size, makeRoom);
  }
  driver_.PrepareLogFile();
  MakePlainHeader();
  plain_ = true;
  NonresAttribute::SetSize(0, makeRoom);
  record_.ClearFileAttributeBits(kFileCompressed | kSparseFileAttribute);
  record_.Flush();
  return 0;
}

}  // namespace ntfs
