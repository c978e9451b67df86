// Columns and the plexes without parity: a column (SubDiskUnion) turns a
// column sector range into transfers on its sub-disks and marks a failing
// sub-disk missing; a simple plex passes everything to its one column; a
// striped plex deals chunks out over its columns in turn.
#pragma once

#include <cstdint>
#include <utility>

#include "core/fdisk/ver2c/devicemapper/device_mapper.h"
#include "core/include/fdisk/ver2/named_vars.h"

namespace Fdisk::DM {

class SubDiskUnion : public SubIO {
 public:
  SubDiskUnion(VolumeLayoutInfo* owner, SubDiskList* subdisks, const DiskMap* disks, std::uint32_t column)
      : owner_(owner), subdisks_(subdisks), disks_(disks), column_(column) {}

  // {sector inside the sub-disk, index of its record in the plex list};
  // throws 0x102C01 for a sector past the column's end.
  std::pair<std::uint64_t, std::size_t> GetPosition(std::uint64_t sector) const;
  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override;
  // The column's length: the sum of its sub-disks' sizes.
  std::uint64_t Length() const;
  std::uint32_t Column() const { return column_; }

 private:
  VolumeLayoutInfo* owner_;
  SubDiskList* subdisks_;
  const DiskMap* disks_;
  std::uint32_t column_;
};

class SimplePlexIO : public PlexIO {
 public:
  SimplePlexIO(const NamedVars::Bag& description, ColumnMap* columns, std::uint32_t plexId);
  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override;
  void Accept(PlexIoVisitor& visitor) override { visitor.VisitSimple(*this); }
  PlexType GetType() const override { return PlexType::Simple; }
  std::uint64_t Granularity() const override { return 1; }
};

class Raid0PlexIO : public PlexIO {
 public:
  // Throws 0x102C07 for a chunk size of 0.
  Raid0PlexIO(const NamedVars::Bag& description, ColumnMap* columns, std::uint32_t plexId);
  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override;
  void Accept(PlexIoVisitor& visitor) override { visitor.VisitRaid0(*this); }
  PlexType GetType() const override { return PlexType::Striped; }
  std::uint64_t Granularity() const override { return chunk_; }

 private:
  std::uint64_t chunk_;
};

// The description's settings with their defaults.
PlexStatus PlexStatusOf(const NamedVars::Bag& description);
std::uint64_t ChunkSizeOf(const NamedVars::Bag& description);  // 128 when absent

}  // namespace Fdisk::DM
