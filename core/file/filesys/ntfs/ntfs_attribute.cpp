/*
 * Turns byte offsets in an attribute's value into bytes, sectors or allocated ranges. Create picks
 * the class from the record's header: resident values are copied out of the record, while
 * non-resident offsets become a VCN that FindVcn resolves to an extent and a run, which
 * ReadClusters then fetches. Extents are linked on demand by NextExtent, and the sizes come from
 * the extent at VCN 0, so a later extent must be linked back to it before its size can be asked.
 * The compressed class works in whole units on top of the same run look-up and falls back to the
 * plain code when the unit size is 0.
 */
#include "core/file/filesys/ntfs/ntfs_attribute.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/codec/ntfs/lznt1.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/file.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/ntfs/efs/encrypted_attribute.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"

namespace ntfs {

namespace codec = Codec::Ntfs;

namespace {

// Headers are decoded afresh on every call instead of being kept, so the accessors follow header_
// as soon as SetHeader points it at other bytes.
codec::AttributeHeader Decode(std::span<const std::uint8_t> header) { return codec::DecodeAttributeHeader(header); }

// Adds [start, start + length) to an allocation map, joining a range that ends
// where it starts.
void AddRange(std::map<std::uint64_t, std::uint64_t>& map, std::uint64_t start, std::uint64_t length) {
  // An empty range would otherwise leave a zero-length entry in the map.
  if (length == 0) return;
  if (!map.empty()) {
    auto last = std::prev(map.end());
    // Only the last range is tried, so callers must add ranges in ascending order. With {0: 4096}
    // in the map, adding 8192 bytes at 4096 gives {0: 12288}, while adding them at 8192 starts a
    // second entry.
    if (last->first + last->second == start) {
      last->second += length;
      return;
    }
  }
  map.emplace(start, length);
}

}  // namespace

// ---------------------------------------------------------------------------
// Attribute

std::unique_ptr<Attribute> Attribute::Create(NTFSDriver& driver, BaseFileRecord& record,
                                             std::span<std::uint8_t> attribute) {
  const codec::AttributeHeader h = Decode(attribute);
  // Residency is tested before the flags: a resident value lies in the record itself, so
  // compression or encryption bits do not change the class chosen for it.
  if (!h.nonResident) return std::make_unique<ResAttribute>(driver, record, attribute);
  // Encrypted data is read through the file's key, whatever else the flags say.
  if (h.flags & codec::kAttributeEncrypted) return std::make_unique<EncryptedAttribute>(driver, record, attribute);
  // Only a compression method makes units compressed; a sparse-only attribute
  // (which carries a compression unit too) is stored data with holes.
  if (h.flags & codec::kAttributeCompressionMask) return std::make_unique<CompressedAttribute>(driver, record, attribute);
  return std::make_unique<NonresAttribute>(driver, record, attribute);
}

std::uint32_t Attribute::Type() const { return Decode(header_).type; }
std::u16string Attribute::Name() const { return codec::AttributeName(header_); }
bool Attribute::IsResident() const { return Decode(header_).nonResident == 0; }
std::uint16_t Attribute::Flags() const { return Decode(header_).flags; }

void Attribute::MakeSparse() { filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported); }

void Attribute::GetPhysLocation(std::uint64_t, std::uint64_t&, std::uint64_t&) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}

std::uint64_t Attribute::GetAllocationMap(std::uint64_t offset, std::uint64_t length,
                                          std::map<std::uint64_t, std::uint64_t>& map) {
  map.clear();
  const std::uint64_t size = Size();
  if (offset >= size) return 0;
  // The early return above keeps size - offset from wrapping, and taking the minimum lets callers
  // pass the largest length for "to the end". Size 1000, offset 200 and length 2^64 - 1 give one
  // range of 800 bytes at 200.
  const std::uint64_t covered = std::min(length, size - offset);
  AddRange(map, offset, covered);
  return covered;
}

// ---------------------------------------------------------------------------
// Resident

std::span<const std::uint8_t> ResAttribute::Value() const { return codec::ResidentValue(std::span<const std::uint8_t>(header_)); }

std::uint64_t ResAttribute::Read(std::uint64_t offset, std::uint64_t length, void* buffer) {
  // Once the value has moved out of the record, the delegate holds it and header_ no longer
  // describes a resident value to read, so this test has to come first.
  if (delegate_) return delegate_->Read(offset, length, buffer);
  const auto value = Value();
  if (length == 0 || buffer == nullptr || offset >= value.size()) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(length, value.size() - offset);
  std::memcpy(buffer, value.data() + offset, n);
  return n;
}

std::uint64_t ResAttribute::ReadNoCache(std::uint64_t offset, std::uint64_t length, void* buffer) {
  if (delegate_) return delegate_->ReadNoCache(offset, length, buffer);
  const std::uint32_t sector = driver_.SectorSize();
  // Only the request must be aligned; the bytes still come from the record and the count may be
  // shorter than a sector. A 100-byte value read with length 512 returns 100.
  if (offset % sector != 0 || length % sector != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  return Read(offset, length, buffer);
}

std::uint64_t ResAttribute::Size() { return delegate_ ? delegate_->Size() : Value().size(); }

std::uint64_t ResAttribute::SizeOnDisk() {
  if (delegate_) return delegate_->SizeOnDisk();
  const codec::AttributeHeader h = Decode(header_);
  // Counts from the value's start to the end of the attribute record, so padding behind the value
  // is included. A record of 96 bytes with its value at 24 gives 72, even if the value is only 65
  // bytes long.
  return h.length - h.valueOffset;
}

// ---------------------------------------------------------------------------
// Non-resident

NonresAttribute::NonresAttribute(NTFSDriver& driver, BaseFileRecord& record, std::span<std::uint8_t> attribute)
    : Attribute(driver, record, attribute), runs_(RunList::FromAttribute(attribute, driver.ClusterCount())) {}

NonresAttribute::~NonresAttribute() {
  // An extent holds its successor and gives it back here; previous_ is only a back link and is not
  // released.
  if (next_) record_.ReleaseAttribute(next_);
}

void NonresAttribute::SetHeader(std::span<std::uint8_t> attribute) {
  // The new run list is built before anything is replaced, so if that raises, the object keeps its
  // old runs and header together.
  runs_ = RunList::FromAttribute(attribute, driver_.ClusterCount());
  header_ = attribute;
}

std::uint64_t NonresAttribute::StartVcn() const { return Decode(header_).startVcn; }
std::uint64_t NonresAttribute::LastVcn() const { return Decode(header_).lastVcn; }

NonresAttribute* NonresAttribute::NextExtent() {
  if (nextLooked_) return next_;
  // In NTFS the attribute list is what names the records that hold further extents, so the list
  // itself is taken as a single extent and not looked up through itself.
  if (Type() == codec::kAttributeList) {
    nextLooked_ = true;
    return nullptr;
  }
  // A failed look-up is raised again on the next call, never taken for the end.
  Attribute* found = record_.FindNextExtent(*this);
  nextLooked_ = true;
  if (found == nullptr) return nullptr;
  auto* extent = dynamic_cast<NonresAttribute*>(found);
  // Extents must join without a gap or overlap: after one whose last VCN is 99, only one that
  // starts at VCN 100 is accepted.
  if (extent == nullptr || extent == this || extent->StartVcn() != LastVcn() + 1) {
    // A resident or unrelated record where the next extent should be.
    record_.ReleaseAttribute(found);
    if (extent == this) return nullptr;
    filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  }
  // The back link is what lets FirstExtent, and with it the size methods, work when called on a
  // later extent.
  extent->previous_ = this;
  next_ = extent;
  return next_;
}

NonresAttribute& NonresAttribute::FirstExtent() {
  NonresAttribute* extent = this;
  while (extent->previous_) extent = extent->previous_;
  // An extent reached without its predecessors has no back link, so the walk ends on a non-zero
  // start VCN. Its size fields cannot be used for the whole value, and the call raises instead.
  if (extent->StartVcn() != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  return *extent;
}

// NTFS keeps the sizes of the whole value in the extent at VCN 0, so these three read that header
// and not their own.
std::uint64_t NonresAttribute::Size() { return Decode(FirstExtent().GetHeader()).dataSize; }
std::uint64_t NonresAttribute::SizeOnDisk() { return Decode(FirstExtent().GetHeader()).allocatedSize; }
std::uint64_t NonresAttribute::InitedSize() { return Decode(FirstExtent().GetHeader()).initializedSize; }

bool NonresAttribute::FindVcn(std::uint64_t vcn, NonresAttribute*& extent, std::size_t& run) {
  extent = this;
  while (extent) {
    // The search only goes forward through NextExtent, so a VCN before this extent is not found
    // even if an earlier extent holds it.
    if (vcn < extent->StartVcn()) return false;
    if (vcn <= extent->LastVcn()) {
      run = extent->runs_.FindRun(vcn);
      // FindRun's index is checked against the list because a VCN inside the header's range may
      // have no run. Callers must test the result before using extent or run: after a failed
      // search extent may be null and run out of range.
      return run < extent->runs_.Runs().size();
    }
    extent = extent->NextExtent();
  }
  return false;
}

void NonresAttribute::ReadClusters(std::int64_t lcn, std::uint64_t offsetInRun, std::uint64_t length,
                                   std::uint8_t* out) {
  const std::uint32_t clusterBytes = driver_.ClusterBytes();
  const std::uint32_t spc = driver_.SectorsPerCluster();
  // The offset may lie several clusters into the run. With 4096-byte clusters, LCN 100 and offset
  // 5000, reading starts in cluster 101 at byte 904. Nothing here checks the run's end, so callers
  // clip the length to it.
  std::uint64_t cluster = static_cast<std::uint64_t>(lcn) + offsetInRun / clusterBytes;
  std::uint64_t within = offsetInRun % clusterBytes;
  while (length > 0) {
    // Whole clusters in a long stretch go past the cache in one transfer
    // (cached sectors still win); partial clusters go through it.
    const std::uint64_t whole = within == 0 ? length / clusterBytes : 0;
    // From 16 whole clusters on, the stretch is moved in one transfer. What is left afterwards is
    // less than a cluster and takes the cached path below.
    if (whole >= 16) {
      driver_.ReadNoCache(out, cluster * spc, whole * spc, spc, 0);
      out += whole * clusterBytes;
      length -= whole * clusterBytes;
      cluster += whole;
      continue;
    }
    const std::uint64_t n = std::min<std::uint64_t>(length, clusterBytes - within);
    FileSystemDriver::Buffer buffer = driver_.GetBuffer(cluster * spc, spc);
    std::memcpy(out, buffer.Data() + within, n);
    out += n;
    length -= n;
    ++cluster;
    // Only the first cluster can start in the middle; from here on the position is aligned, so a
    // long remainder can still take the single transfer on the next pass.
    within = 0;
  }
}

std::uint64_t NonresAttribute::Read(std::uint64_t offset, std::uint64_t length, void* buffer) {
  if (length == 0 || buffer == nullptr) return 0;
  const std::uint64_t clusterBytes = driver_.ClusterBytes();
  const std::uint64_t inited = InitedSize();
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint64_t done = 0;
  // FindVcn cannot go back, so an offset before this extent is refused here rather than returned
  // as an empty read.
  if (offset / clusterBytes < StartVcn()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  while (done < length) {
    const std::uint64_t position = offset + done;
    if (position < offset) break;  // past 2^64
    const std::uint64_t vcn = position / clusterBytes;
    NonresAttribute* extent = nullptr;
    std::size_t index = 0;
    // The runs ending is not an error: the loop stops and the count delivered so far is returned.
    if (!FindVcn(vcn, extent, index)) break;
    const Run& run = extent->runs_.Runs()[index];
    const std::uint64_t inRun = (vcn - run.vcn) * clusterBytes + position % clusterBytes;
    // The byte count of a very long run is not computed when the run clearly outlasts the request,
    // which keeps the multiplication small. With 4096-byte clusters and 10000 bytes wanted the
    // limit is 3 clusters: a run with 5 left gives 10000, one with 3 left gives 12288 less the
    // offset within the cluster.
    const std::uint64_t runLeft = (run.EndVcn() - vcn) > (length - done) / clusterBytes + 1
                                      ? length - done
                                      : (run.EndVcn() - vcn) * clusterBytes - position % clusterBytes;
    std::uint64_t piece = std::min(length - done, runLeft);
    // Bytes before the initialized size come from the clusters; the rest are zeros.
    std::uint64_t stored = position < inited ? std::min(piece, inited - position) : 0;
    // A hole has no clusters to read, so its whole piece falls to the memset below. For a data run
    // with initialized size 6000, a piece of 8192 bytes at 4096 takes 1904 bytes from the clusters
    // and 6288 zeros.
    if (run.IsSparse()) stored = 0;
    if (stored) ReadClusters(run.lcn, inRun, stored, out + done);
    std::memset(out + done + stored, 0, piece - stored);
    done += piece;
  }
  return done;
}

std::uint64_t NonresAttribute::ReadNoCache(std::uint64_t offset, std::uint64_t length, void* buffer) {
  if (length == 0) return 0;
  const std::uint32_t sector = driver_.SectorSize();
  if (buffer == nullptr || offset % sector != 0 || length % sector != 0) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  }
  const std::uint64_t done = Read(offset, length, buffer);
  const std::uint64_t size = Size();
  if (offset >= size) return 0;
  // Read may run on to the end of the allocation, so the count is cut here, not the buffer. With
  // size 5000, reading 4096 bytes at 4096 fills the buffer but returns 904; an offset past the
  // size returns 0 after the buffer may have been written.
  return std::min(done, size - offset);
}

void NonresAttribute::GetPhysLocation(std::uint64_t offset, std::uint64_t& firstSector, std::uint64_t& count) {
  const std::uint64_t sector = driver_.SectorSize();
  const std::uint64_t size = Size();
  const std::uint64_t inited = InitedSize();
  // If the initialized size ends inside a sector and data follows, that sector mixes stored bytes
  // with bytes that must read as zeros, so no sector range could describe it.
  if (size > inited && inited % sector != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  if (offset >= size || offset % sector != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileEndOfFile);
  // Clusters may exist behind the initialized size, but their content is not the value's, so the
  // rest of the data is reported as having no sectors.
  if (offset >= inited) {
    firstSector = kNoSector;
    count = (size - offset + sector - 1) / sector;
    return;
  }
  const std::uint64_t clusterBytes = driver_.ClusterBytes();
  const std::uint64_t spc = driver_.SectorsPerCluster();
  NonresAttribute* extent = nullptr;
  std::size_t index = 0;
  if (!FindVcn(offset / clusterBytes, extent, index)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  const Run& run = extent->runs_.Runs()[index];
  // Sectors are counted from the run's start. With 8 sectors per cluster, 512-byte sectors and a
  // run at VCN 8 and LCN 1000, offset 40960 is sector 80 of the value, 16 into the run, and so
  // sector 8016.
  const std::uint64_t sectorInRun = offset / sector - run.vcn * spc;
  firstSector = run.IsSparse() ? kNoSector : static_cast<std::uint64_t>(run.lcn) * spc + sectorInRun;
  // The count stops at whichever comes first, the initialized size rounded up to a sector or the
  // end of the run; callers ask again from there for the next stretch.
  count = std::min((inited - offset + sector - 1) / sector, run.length * spc - sectorInRun);
}

std::uint64_t NonresAttribute::GetFirstSector() {
  for (NonresAttribute* extent = &FirstExtent(); extent; extent = extent->NextExtent()) {
    for (const Run& run : extent->runs_.Runs()) {
      // Leading holes are skipped, so the sector returned need not hold byte 0 of the value.
      if (!run.IsSparse()) return static_cast<std::uint64_t>(run.lcn) * driver_.SectorsPerCluster();
    }
  }
  return 0;
}

std::uint64_t NonresAttribute::GetAllocationMap(std::uint64_t offset, std::uint64_t length,
                                                std::map<std::uint64_t, std::uint64_t>& map) {
  map.clear();
  const std::uint64_t size = Size();
  if (offset >= size) return 0;
  const std::uint64_t end = offset + std::min(length, size - offset);
  const std::uint64_t clusterBytes = driver_.ClusterBytes();
  // Every run's clusters that hold data; holes stay out of the map.
  for (NonresAttribute* extent = &FirstExtent(); extent; extent = extent->NextExtent()) {
    for (const Run& run : extent->runs_.Runs()) {
      // Runs come in VCN order, so the first one at or past the rounded-up end finishes the walk
      // without looking up further extents. With 4096-byte clusters and end 10000 that is a run
      // starting at VCN 3 or later. The count returned includes holes, though the map leaves them
      // out.
      if (run.vcn >= (end + clusterBytes - 1) / clusterBytes) return end - offset;
      if (run.IsSparse()) continue;
      const std::uint64_t from = std::max(offset, run.vcn * clusterBytes);
      const std::uint64_t to = std::min(end, run.EndVcn() * clusterBytes);
      if (from < to) AddRange(map, from, to - from);
    }
  }
  return end - offset;
}

// ---------------------------------------------------------------------------
// Compressed

CompressedAttribute::CompressedAttribute(NTFSDriver& driver, BaseFileRecord& record, std::span<std::uint8_t> attribute)
    : NonresAttribute(driver, record, attribute) {}

std::uint64_t CompressedAttribute::GetCompressedUnitSizeC() {
  const std::uint8_t shift = Decode(FirstExtent().GetHeader()).compressionUnit;
  if (shift == 0) return 0;
  // A unit is at most 64 KiB: a larger one (or a shift that does not fit a
  // number) is damage, not a size to allocate.
  if (shift > 16 || (std::uint64_t{driver_.ClusterBytes()} << shift) > kMaxCompressionUnitBytes) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  }
  // The header stores a power of two: a shift of 4 means 16 clusters, or 64 KiB with 4096-byte
  // clusters.
  return std::uint64_t{1} << shift;
}

std::uint64_t CompressedAttribute::BuildCompressionUnitRuns(std::vector<Run>& pieces, std::uint64_t unitVcn,
                                                            std::uint64_t unitClusters) {
  pieces.clear();
  NonresAttribute* extent = nullptr;
  std::size_t index = 0;
  if (!FindVcn(unitVcn, extent, index)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  std::uint64_t vcn = unitVcn;
  std::uint64_t data = 0;
  while (vcn < unitVcn + unitClusters) {
    const Run& run = extent->Runs().Runs()[index];
    Run piece = run;
    piece.vcn = vcn;
    piece.length = std::min(run.EndVcn(), unitVcn + unitClusters) - vcn;
    // A clipped piece starts later in its run, so its LCN moves by the same number of clusters. A
    // hole keeps the run's LCN untouched, since it is not a place on the volume.
    if (!run.IsSparse()) piece.lcn = run.lcn + static_cast<std::int64_t>(vcn - run.vcn);
    pieces.push_back(piece);
    if (run.IsSparse()) break;  // the rest of the unit is a hole
    data += piece.length;
    vcn += piece.length;
    if (vcn >= unitVcn + unitClusters) break;
    // The search goes on from the current extent, so a unit may cross from one run or extent into
    // the next.
    if (!extent->FindVcn(vcn, extent, index)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  }
  // The count tells callers how the unit is kept. For a unit of 16 at VCN 32 with 5 data clusters
  // and then a hole, the pieces are 5 and 11 long and the result is 5, meaning compressed; 16
  // means stored as is.
  return data;
}

void CompressedAttribute::ReadCompressionUnit(std::span<std::uint8_t> out, const std::vector<Run>& pieces,
                                              std::uint64_t dataClusters) {
  const std::uint64_t clusterBytes = driver_.ClusterBytes();
  // The buffer is sized from dataClusters, which must be the count BuildCompressionUnitRuns
  // returned for these same pieces; a smaller number would let the loop write past its end.
  std::vector<std::uint8_t> stream(dataClusters * clusterBytes);
  std::uint64_t at = 0;
  for (const Run& piece : pieces) {
    if (piece.IsSparse()) break;
    ReadClusters(piece.lcn, 0, piece.length * clusterBytes, stream.data() + at);
    at += piece.length * clusterBytes;
  }
  // A unit that does not decompress is damage to report, not zeros to read.
  if (!Codec::Ntfs::Lznt1Decompress(out, stream)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
}

std::uint64_t CompressedAttribute::Read(std::uint64_t offset, std::uint64_t length, void* buffer) {
  const std::uint64_t unit = GetCompressedUnitSizeC();
  if (unit == 0) return NonresAttribute::Read(offset, length, buffer);
  const std::uint64_t clusterBytes = driver_.ClusterBytes();
  const std::uint64_t unitBytes = unit * clusterBytes;
  // The unit is the smallest thing that can be read, so its first cluster, not just the offset's,
  // must lie in this extent or a later one.
  if ((offset / clusterBytes) / unit * unit < StartVcn()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  if (length == 0 || buffer == nullptr) return 0;
  const std::uint64_t size = Size();
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::vector<std::uint8_t> scratch;
  std::vector<Run> pieces;
  std::uint64_t done = 0;
  while (done < length && offset + done < size) {
    const std::uint64_t position = offset + done;
    // Rounds down to the unit's first VCN. With 4096-byte clusters and units of 16, position
    // 200000 lies in VCN 48, which starts a unit, and inUnit is 3392.
    const std::uint64_t unitVcn = position / clusterBytes / unit * unit;
    const std::uint64_t inUnit = position - unitVcn * clusterBytes;
    const std::uint64_t wanted = std::min({unitBytes - inUnit, length - done, size - position});
    const std::uint64_t data = BuildCompressionUnitRuns(pieces, unitVcn, unit);
    std::uint8_t* target = out + done;
    // The first piece and the data count decide among three cases: a leading hole makes the whole
    // unit zeros, a full count means plain clusters, and anything between is an LZNT1 stream.
    if (pieces.front().IsSparse()) {
      std::memset(target, 0, wanted);
    } else if (data >= unit) {
      // Stored as is.
      std::uint64_t at = inUnit;
      std::uint64_t left = wanted;
      for (const Run& piece : pieces) {
        const std::uint64_t pieceBytes = piece.length * clusterBytes;
        // Pieces wholly before the wanted bytes are skipped, with the offset reduced to match. For
        // pieces of 10 and 6 clusters of 4096 bytes, an offset of 45056 skips the first and starts
        // at 4096 in the second.
        if (at >= pieceBytes) {
          at -= pieceBytes;
          continue;
        }
        const std::uint64_t n = std::min(left, pieceBytes - at);
        ReadClusters(piece.lcn, at, n, target + (wanted - left));
        left -= n;
        at = 0;
        if (left == 0) break;
      }
    } else if (inUnit == 0 && wanted == unitBytes) {
      // A whole unit is decompressed straight into the caller's buffer, which saves a copy.
      ReadCompressionUnit({target, unitBytes}, pieces, data);
    } else {
      // Decompression yields a full unit, so a partial request goes through scratch. A last unit
      // cut short by the data size comes this way too, even if the caller's buffer has room for
      // more.
      scratch.resize(unitBytes);
      ReadCompressionUnit(scratch, pieces, data);
      std::memcpy(target, scratch.data() + inUnit, wanted);
    }
    done += wanted;
  }
  return done;
}

std::uint64_t CompressedAttribute::ReadNoCache(std::uint64_t offset, std::uint64_t length, void* buffer) {
  const std::uint32_t sector = driver_.SectorSize();
  if (offset % sector != 0 || length % sector != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  return Read(offset, length, buffer);
}

void CompressedAttribute::GetPhysLocation(std::uint64_t offset, std::uint64_t& firstSector, std::uint64_t& count) {
  (void)FirstExtent();
  if (GetCompressedUnitSizeC() == 0) return NonresAttribute::GetPhysLocation(offset, firstSector, count);
  // Compressed bytes have no sectors of their own.
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}

std::uint64_t CompressedAttribute::GetAllocationMap(std::uint64_t offset, std::uint64_t length,
                                                    std::map<std::uint64_t, std::uint64_t>& map) {
  const std::uint64_t unit = GetCompressedUnitSizeC();
  if (unit == 0) return NonresAttribute::GetAllocationMap(offset, length, map);
  map.clear();
  const std::uint64_t size = Size();
  if (offset >= size) return 0;
  const std::uint64_t end = offset + std::min(length, size - offset);
  const std::uint64_t clusterBytes = driver_.ClusterBytes();
  const std::uint64_t unitBytes = unit * clusterBytes;
  std::vector<Run> pieces;
  // A unit with any data (stored or compressed) is allocated as a whole; a
  // unit that is one hole is not.
  for (std::uint64_t position = offset; position < end;) {
    const std::uint64_t unitVcn = position / clusterBytes / unit * unit;
    // The first step may start inside a unit and the last may end inside one; the steps between
    // cover whole units.
    std::uint64_t step = std::min(unitBytes - (position - unitVcn * clusterBytes), end - position);
    BuildCompressionUnitRuns(pieces, unitVcn, unit);
    if (!pieces.front().IsSparse()) {
      AddRange(map, position, step);
    } else {
      // A hole of many units is passed in one step.
      NonresAttribute* extent = nullptr;
      std::size_t index = 0;
      // The hole is looked up again because the pieces are clipped to the unit and do not show how
      // far the run goes on.
      if (FindVcn(unitVcn, extent, index)) {
        // Rounded down, so a unit the hole only partly covers is examined by itself. With units of
        // 16, a hole from VCN 32 to 100 is passed up to VCN 96.
        const std::uint64_t holeEnd = extent->Runs().Runs()[index].EndVcn() / unit * unit;
        // The second test keeps holeEnd * clusterBytes from overflowing for a huge hole; such a
        // hole is walked unit by unit instead.
        if (holeEnd > unitVcn + unit && holeEnd <= std::numeric_limits<std::uint64_t>::max() / clusterBytes) {
          step = std::max(step, std::min(holeEnd * clusterBytes, end) - position);
        }
      }
    }
    position += step;
  }
  return end - offset;
}

}  // namespace ntfs
