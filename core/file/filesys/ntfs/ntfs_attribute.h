// Attribute objects: one per attribute record a file record hands out, over
// the record's bytes. Resident values are read from the record; non-resident
// ones through their run lists (extent after extent) and the driver's sector
// buffer cache; holes and bytes past the initialized size read as zeros.
// Attributes with a compression method are read compression unit by unit,
// LZNT1 units decompressed; sparse-only attributes are read as stored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/file/filesys/ntfs/ntfs_runlist.h"

namespace ntfs {

class BaseFileRecord;
class NTFSDriver;

// GetPhysLocation's first sector for bytes that have no clusters.
inline constexpr std::uint64_t kNoSector = ~std::uint64_t{0};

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
  std::uint64_t Read(std::uint64_t offset, std::uint64_t length, void* buffer) override;
  std::uint64_t ReadNoCache(std::uint64_t offset, std::uint64_t length, void* buffer) override;
  std::uint64_t Size() override;
  std::uint64_t SizeOnDisk() override;

 private:
  std::span<const std::uint8_t> Value() const;
};

class NonresAttribute : public Attribute {
 public:
  NonresAttribute(NTFSDriver& driver, BaseFileRecord& record, std::span<std::uint8_t> attribute);
  ~NonresAttribute() override;

  std::uint64_t Read(std::uint64_t offset, std::uint64_t length, void* buffer) override;
  std::uint64_t ReadNoCache(std::uint64_t offset, std::uint64_t length, void* buffer) override;
  std::uint64_t Size() override;
  std::uint64_t SizeOnDisk() override;
  std::uint64_t InitedSize();
  void GetPhysLocation(std::uint64_t offset, std::uint64_t& firstSector, std::uint64_t& count) override;
  std::uint64_t GetFirstSector() override;
  std::uint64_t GetAllocationMap(std::uint64_t offset, std::uint64_t length,
                                 std::map<std::uint64_t, std::uint64_t>& map) override;
  void SetHeader(std::span<std::uint8_t> attribute) override;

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

 private:
  void ReadCompressionUnit(std::span<std::uint8_t> out, const std::vector<Run>& pieces, std::uint64_t dataClusters);
};

}  // namespace ntfs
