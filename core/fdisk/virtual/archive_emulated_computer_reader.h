// The disks of an archive computer that is already loaded, presented as an
// emulated computer: each archive disk becomes a virtual disk that reads the
// disk's stored data.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/fdisk/virtual/emulated_reader.h"

class stddisk;

namespace VirtualDisks {

// A disk of an archive: reads go to the data the archive stored for it.
class ArchiveVirtualMachineDisk : public VirtualMachineDisk {
 public:
  // Copies the source disk's shape and identity into the parameter record
  // under `number` (from 1); the data source is the stored data of the first
  // holder of the source disk's current list.
  ArchiveVirtualMachineDisk(stddisk& source, std::uint32_t number);

  // Forwarded to the data source; a disk without one fails with 0x1000E2.
  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
  // Archive disks track no changes: an empty name.
  std::string GetName() const override { return {}; }
  // Not offered for archive disks: 0x100401.
  Common::Error GetChangedSectors(const std::string& since, Fdisk::SectorRange range,
                                  std::vector<Fdisk::SectorRange>& changed) override;
  std::uint32_t GetBusType() const override { return parameters_.busType; }
  std::unique_ptr<VirtualMachineDisk> Copy() const override;

  const VirtualDiskParameters& Parameters() const { return parameters_; }
  const std::shared_ptr<Fdisk::SimpleDisk>& DataSource() const { return source_; }

 private:
  ArchiveVirtualMachineDisk() = default;
  std::shared_ptr<Fdisk::SimpleDisk> source_;
  VirtualDiskParameters parameters_;
};

class ArchiveEmulatedComputerReader : public ListedDisksReader {
 public:
  // One virtual disk per source disk, numbered from 1 in list order.
  ArchiveEmulatedComputerReader(const std::vector<stddisk*>& sources, std::string name);
};

}  // namespace VirtualDisks
