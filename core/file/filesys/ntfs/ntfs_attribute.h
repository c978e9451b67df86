// Attribute objects: one per attribute record a file record hands out, over
// the record's bytes. Resident values are read from the record; non-resident
// ones through their run lists (extent after extent) and the driver's sector
// buffer cache; holes and bytes past the initialized size read as zeros.
// Attributes with a compression method are read compression unit by unit,
// LZNT1 units decompressed; sparse-only attributes are read as stored.
//
// Writing: values are written through the cache (or straight to the device
// for the uncached forms) after the driver's write gate; a write past the end
// grows the value first. Resident values that outgrow their record turn
// non-resident (the resident object then forwards to its non-resident
// delegate). Non-resident growth takes clusters from the volume's allocator
// and stores further runs in new extent records when the record is full;
// shrinking gives them back. The initialized size never rises over bytes
// that were not written: reads past it give zeros. A write into a hole of a
// sparse attribute allocates the hole's clusters, and growing one adds a
// hole, no clusters; the first change of a compressed attribute stores it
// uncompressed in new clusters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/file/filesys/ntfs/ntfs_runlist.h"

namespace ntfs {

class BaseFileRecord;
class NTFSDriver;

// The file attribute bit of a file with a sparse stream.
inline constexpr std::uint32_t kSparseFileAttribute = 0x200;

// GetPhysLocation's first sector for bytes that have no clusters.
inline constexpr std::uint64_t kNoSector = ~std::uint64_t{0};

// Writes `length` bytes (zeros for a null source) at byte `offset` of the
// data that `runs` hold (no holes), cluster by cluster through the cache,
// after the driver's write gate. A cluster the write covers whole, or whose
// bytes past the write lie past the data (`withinData` clear), is not read
// first; its bytes outside the write are zeroed.
void WriteRunsThroughCache(NTFSDriver& driver, std::span<const Run> runs, std::uint64_t offset,
                           const std::uint8_t* source, std::uint64_t length, bool withinData);

// A non-resident attribute record of `type` for the runs of VCNs
// [startVcn, lastVcn]: name (UTF-16 bytes) at 64, mapping pairs behind it,
// the flags given, id and sizes 0.
std::vector<std::uint8_t> MakeNonresidentRecord(std::uint32_t type, std::span<const std::uint8_t> name,
                                                std::uint16_t flags, std::span<const Run> runs, std::uint64_t startVcn,
                                                std::uint64_t lastVcn);

class Attribute {
 public:
  // The object for a checked attribute record (the attribute's bytes inside
  // its record buffer): resident, non-resident, or compressed (any
  // compression method).
  static std::unique_ptr<Attribute> Create(NTFSDriver& driver, BaseFileRecord& record,
                                           std::span<std::uint8_t> attribute);
  virtual ~Attribute() = default;
  Attribute(const Attribute&) = delete;
  Attribute& operator=(const Attribute&) = delete;

  std::span<const std::uint8_t> GetHeader() const { return header_; }
  std::uint32_t Type() const;
  std::u16string Name() const;
  bool IsResident() const;
  std::uint16_t Flags() const;

  // Up to `length` bytes at `offset`; the count delivered. Non-resident reads
  // run to the end of the allocation, not of the data (callers cut at Size).
  virtual std::uint64_t Read(std::uint64_t offset, std::uint64_t length, void* buffer) = 0;
  // As Read, for sector-aligned offsets and lengths (0x40001 otherwise); the
  // count is cut at the data size.
  virtual std::uint64_t ReadNoCache(std::uint64_t offset, std::uint64_t length, void* buffer) = 0;
  virtual std::uint64_t Size() = 0;
  virtual std::uint64_t SizeOnDisk() = 0;
  // Writes `length` bytes at `offset` (zeros for a null source), growing the
  // value when the write passes its end; the count written.
  virtual std::uint64_t Write(std::uint64_t offset, std::uint64_t length, const void* buffer) = 0;
  // As Write, for sector-aligned offsets, lengths and buffers (0x40003
  // otherwise); non-resident data goes straight to the device.
  virtual std::uint64_t WriteNoCache(std::uint64_t offset, std::uint64_t length, const void* buffer) = 0;
  // Sets the value's size; the size reached. `makeRoom` lets the record move
  // other attributes to make room.
  virtual std::uint64_t SetSize(std::uint64_t size, bool makeRoom = true) = 0;
  // Writes the cached sectors of [offset, offset + length) to the device now;
  // raises the first failure. Resident values go with their record.
  virtual void WriteThrough(std::uint64_t, std::uint64_t) {}
  // The volume sectors that hold `offset`: the first (kNoSector for bytes
  // without clusters) and how many follow in one piece.
  virtual void GetPhysLocation(std::uint64_t offset, std::uint64_t& firstSector, std::uint64_t& count);
  // The first sector of the data, 0 when it has none.
  virtual std::uint64_t GetFirstSector() { return 0; }
  // Clears `map` and fills it with the allocated byte ranges (start -> length)
  // of [offset, offset + length) within the data; returns the bytes covered.
  virtual std::uint64_t GetAllocationMap(std::uint64_t offset, std::uint64_t length,
                                         std::map<std::uint64_t, std::uint64_t>& map);
  // The record moved or reloaded the attribute record.
  virtual void SetHeader(std::span<std::uint8_t> attribute) { header_ = attribute; }
  // Turns an empty value (size 0, no clusters) into a sparse non-resident one:
  // from then on growth adds holes and writes take only the clusters they
  // touch. Nothing to do for one that is sparse already; 0x4000E for a type
  // that stays resident or a compressed or encrypted value, 0x4001F for a
  // value that is not empty.
  virtual void MakeSparse();

 protected:
  Attribute(NTFSDriver& driver, BaseFileRecord& record, std::span<std::uint8_t> attribute)
      : driver_(driver), record_(record), header_(attribute) {}

  NTFSDriver& driver_;
  BaseFileRecord& record_;
  std::span<std::uint8_t> header_;
};

class ResAttribute : public Attribute {
 public:
  ResAttribute(NTFSDriver& driver, BaseFileRecord& record, std::span<std::uint8_t> attribute)
      : Attribute(driver, record, attribute) {}
  ~ResAttribute() override;
  std::uint64_t Read(std::uint64_t offset, std::uint64_t length, void* buffer) override;
  std::uint64_t ReadNoCache(std::uint64_t offset, std::uint64_t length, void* buffer) override;
  std::uint64_t Size() override;
  std::uint64_t SizeOnDisk() override;
  std::uint64_t Write(std::uint64_t offset, std::uint64_t length, const void* buffer) override;
  std::uint64_t WriteNoCache(std::uint64_t offset, std::uint64_t length, const void* buffer) override;
  std::uint64_t SetSize(std::uint64_t size, bool makeRoom = true) override;
  void WriteThrough(std::uint64_t offset, std::uint64_t length) override;
  void GetPhysLocation(std::uint64_t offset, std::uint64_t& firstSector, std::uint64_t& count) override;
  std::uint64_t GetFirstSector() override;
  std::uint64_t GetAllocationMap(std::uint64_t offset, std::uint64_t length,
                                 std::map<std::uint64_t, std::uint64_t>& map) override;
  void SetHeader(std::span<std::uint8_t> attribute) override;
  void MakeSparse() override;
  // The non-resident object the value moved to, or null.
  Attribute* Delegate() const { return delegate_.get(); }

 private:
  std::span<const std::uint8_t> Value() const;
  std::uint64_t DecreaseSize(std::uint64_t size);
  std::uint64_t IncreaseSize(std::uint64_t size, bool makeRoom);
  // Moves the value into clusters of its own; the delegate does the work
  // from then on.
  void MoveOutOfRecord(bool makeRoom);
  std::unique_ptr<Attribute> delegate_;
};

class NonresAttribute : public Attribute {
 public:
  NonresAttribute(NTFSDriver& driver, BaseFileRecord& record, std::span<std::uint8_t> attribute);
  ~NonresAttribute() override;

  std::uint64_t Read(std::uint64_t offset, std::uint64_t length, void* buffer) override;
  std::uint64_t ReadNoCache(std::uint64_t offset, std::uint64_t length, void* buffer) override;
  std::uint64_t Size() override;
  std::uint64_t SizeOnDisk() override;
  std::uint64_t Write(std::uint64_t offset, std::uint64_t length, const void* buffer) override;
  std::uint64_t WriteNoCache(std::uint64_t offset, std::uint64_t length, const void* buffer) override;
  std::uint64_t SetSize(std::uint64_t size, bool makeRoom = true) override;
  void WriteThrough(std::uint64_t offset, std::uint64_t length) override;
  std::uint64_t InitedSize();
  void GetPhysLocation(std::uint64_t offset, std::uint64_t& firstSector, std::uint64_t& count) override;
  std::uint64_t GetFirstSector() override;
  std::uint64_t GetAllocationMap(std::uint64_t offset, std::uint64_t length,
                                 std::map<std::uint64_t, std::uint64_t>& map) override;
  void SetHeader(std::span<std::uint8_t> attribute) override;
  void MakeSparse() override;
  // The sparse flag of the first extent.
  bool IsSparse();

  // The extent that follows this one, or null.
  NonresAttribute* NextExtent();
  const RunList& Runs() const { return runs_; }
  std::uint64_t StartVcn() const;
  std::uint64_t LastVcn() const;

  // The extent with start VCN 0 (0x4000D when the chain does not reach it).
  NonresAttribute& FirstExtent();
  // The extent and run that hold `vcn`, searching from this extent on; false
  // when the runs end first.
  bool FindVcn(std::uint64_t vcn, NonresAttribute*& extent, std::size_t& run);
  // Reads whole or partial clusters of one data run through the cache.
  void ReadClusters(std::int64_t lcn, std::uint64_t offsetInRun, std::uint64_t length, std::uint8_t* out);

  // A non-resident header for a resident attribute record whose value now
  // lies in newly allocated clusters. 0x40004 when the clusters are not there
  // (nothing is kept then).
  static std::vector<std::uint8_t> Convert(NTFSDriver& driver, std::span<const std::uint8_t> resident);
  // Adds clusters for `bytes` more at the end of the allocation, or gives
  // back `bytes` of it.
  void AllocateClusters(std::uint64_t bytes, bool makeRoom);
  void FreeClusters(std::uint64_t bytes);

 protected:
  std::uint64_t DecreaseSize(std::uint64_t size);
  std::uint64_t IncreaseSize(std::uint64_t size, bool makeRoom);
  // Appends runs (their VCNs continue the allocation) to the last extent and
  // then to new extent records; the first extent's allocated size follows.
  void AppendRuns(std::vector<Run> runs, bool makeRoom);
  // Writes bytes of the data through the cache, filling holes they touch
  // (zeros leave holes alone unless `fillHoles`).
  void WriteData(std::uint64_t offset, std::uint64_t length, const std::uint8_t* source, bool withinData,
                 bool fillHoles);
  // Zeros [from, to) after the initialized size, which then reaches `to`.
  void ZeroGap(std::uint64_t from, std::uint64_t to);
  // Gives the hole at `vcn` clusters for [vcn, vcn + count) within it.
  void FillHole(std::uint64_t vcn, std::uint64_t count);
  void SetSizes(std::optional<std::uint64_t> allocated, std::optional<std::uint64_t> data,
                std::optional<std::uint64_t> initialized);
  // Re-encodes this extent's mapping pairs from `runs` (the record already
  // holds the length) and takes them as its run list.
  void StoreRuns(const RunList& runs);
  NonresAttribute& LastExtent();
  // Keeps the compressed-size field of a sparse or compressed header in step
  // with the clusters the runs hold.
  void UpdateCompressedSize();
  // Drops the compression method and the sparse flag from every extent and
  // sets the compression unit to 0.
  void ClearCompression();
  // Gives every cluster of every extent back and makes `runs` (from VCN 0)
  // the whole allocation; the extents past the first are removed.
  void ReplaceAllocation(std::vector<Run> runs);

 private:
  RunList runs_;
  NonresAttribute* next_ = nullptr;
  NonresAttribute* previous_ = nullptr;
  bool nextLooked_ = false;
};

// An attribute whose flags carry a compression method: units of 2^n clusters,
// each stored (its data runs fill it), compressed (data runs, then a hole) or
// a hole.
class CompressedAttribute : public NonresAttribute {
 public:
  CompressedAttribute(NTFSDriver& driver, BaseFileRecord& record, std::span<std::uint8_t> attribute);

  std::uint64_t Read(std::uint64_t offset, std::uint64_t length, void* buffer) override;
  std::uint64_t ReadNoCache(std::uint64_t offset, std::uint64_t length, void* buffer) override;
  void GetPhysLocation(std::uint64_t offset, std::uint64_t& firstSector, std::uint64_t& count) override;
  std::uint64_t GetAllocationMap(std::uint64_t offset, std::uint64_t length,
                                 std::map<std::uint64_t, std::uint64_t>& map) override;

  // Unit size in clusters (0: none, the data is stored as is).
  std::uint64_t GetCompressedUnitSizeC();

  // The pieces of the unit at `unitVcn`, clipped to it, up to and including
  // the first hole; the data clusters among them.
  std::uint64_t BuildCompressionUnitRuns(std::vector<Run>& pieces, std::uint64_t unitVcn, std::uint64_t unitClusters);

  // The first write or resize (other than to 0) stores the data uncompressed
  // in new clusters; a resize to 0 gives every cluster back. Either way the
  // attribute is plain from then on: no compression method, unit 0, and the
  // file's compressed and sparse bits cleared.
  std::uint64_t Write(std::uint64_t offset, std::uint64_t length, const void* buffer) override;
  std::uint64_t WriteNoCache(std::uint64_t offset, std::uint64_t length, const void* buffer) override;
  std::uint64_t SetSize(std::uint64_t size, bool makeRoom = true) override;
  bool Plain() const { return plain_; }

 private:
  void Decompress();
  void MakePlainHeader();
  bool plain_ = false;
  void ReadCompressionUnit(std::span<std::uint8_t> out, const std::vector<Run>& pieces, std::uint64_t dataClusters);
};

}  // namespace ntfs
