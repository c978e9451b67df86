// The disks of an emulated computer (a computer read from a backup archive or
// made up by a test): the reader interface through which the emulated
// computer lists its disks and their parameters, and the sector device of
// one such disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/fdisk/ver2/snapshot_volume.h"
#include "core/include/fdisk/ver2/simpdisk.h"

namespace VirtualDisks {

// What an emulated disk copies into its identity.
struct VirtualDiskParameters {
  // The disk number in the low half, a second key in the high half.
  std::uint64_t diskId = 0;
  char idText[32] = {};  // NUL-padded
  std::uint32_t biosNumber = 0;  // only the low byte counts
  std::uint32_t busType = 0;
  std::uint32_t address[3] = {};
  char model[64] = {};  // NUL-padded
  std::uint32_t alignmentOffset = 0;
  std::uint32_t physicalSectorSize = 0;

  std::uint32_t DiskNumber() const { return static_cast<std::uint32_t>(diskId); }
  std::uint32_t SecondKey() const { return static_cast<std::uint32_t>(diskId >> 32); }
  // The id text up to its first NUL.
  std::string IdText() const;
};

inline constexpr std::uint64_t MakeVirtualDiskId(std::uint32_t number, std::uint32_t key) {
  return std::uint64_t{number} | std::uint64_t{key} << 32;
}

// The sector device of an emulated disk.
class VirtualMachineDisk : public Fdisk::SimpleDisk {
 public:
  // The disk's tracking name (empty: the disk tracks no changes).
  virtual std::string GetName() const = 0;
  // The ranges changed since the state named `since`, inside `range`.
  virtual Common::Error GetChangedSectors(const std::string& since, Fdisk::SectorRange range,
                                          std::vector<Fdisk::SectorRange>& changed) = 0;
  virtual std::uint32_t GetBusType() const = 0;
  // A new object over the same data, which the caller owns.
  virtual std::unique_ptr<VirtualMachineDisk> Copy() const = 0;
};

// Called when the reader's disks change.
using RefreshHandler = void (*)(void* context);

class EmulatedComputerReader {
 public:
  virtual ~EmulatedComputerReader() = default;
  // Disk indexes run from 1 to this count.
  virtual std::uint32_t GetDiskCount() const = 0;
  // The lookups hand out a new disk object that the caller owns; one already
  // in `disk` is replaced. A lookup that finds nothing leaves `disk` alone.
  virtual Common::Error GetDisk(std::uint32_t index, std::unique_ptr<VirtualMachineDisk>& disk) = 0;
  virtual Common::Error GetDiskById(std::uint64_t id, std::unique_ptr<VirtualMachineDisk>& disk) = 0;
  virtual Common::Error GetDiskByStrId(const std::string& id, std::unique_ptr<VirtualMachineDisk>& disk) = 0;
  virtual Common::Error GetDiskParameters(std::uint32_t index, VirtualDiskParameters& parameters) = 0;
  virtual Common::Error GetDiskParametersById(std::uint64_t id, VirtualDiskParameters& parameters) = 0;
  virtual Common::Error GetDiskParametersByStrId(const std::string& id, VirtualDiskParameters& parameters) = 0;
  virtual Common::Error GetFirmwareType(std::uint32_t& type) = 0;
  virtual std::string GetName() const = 0;
  virtual void RegisterRefreshHandler(RefreshHandler handler, void* context) = 0;
  virtual void UnregisterRefreshHandler(RefreshHandler handler, void* context) = 0;
  // Whether the reader is still usable.
  virtual Common::Error CheckState() = 0;
};

// A reader over a fixed list of disks, each with its parameter record: the
// lookups of every reader whose disks do not change.
class ListedDisksReader : public EmulatedComputerReader {
 public:
  std::uint32_t GetDiskCount() const override { return static_cast<std::uint32_t>(disks_.size()); }
  Common::Error GetDisk(std::uint32_t index, std::unique_ptr<VirtualMachineDisk>& disk) override;
  Common::Error GetDiskById(std::uint64_t id, std::unique_ptr<VirtualMachineDisk>& disk) override;
  Common::Error GetDiskByStrId(const std::string& id, std::unique_ptr<VirtualMachineDisk>& disk) override;
  Common::Error GetDiskParameters(std::uint32_t index, VirtualDiskParameters& parameters) override;
  Common::Error GetDiskParametersById(std::uint64_t id, VirtualDiskParameters& parameters) override;
  Common::Error GetDiskParametersByStrId(const std::string& id, VirtualDiskParameters& parameters) override;
  // No firmware variables are emulated: type 0.
  Common::Error GetFirmwareType(std::uint32_t& type) override {
    type = 0;
    return {};
  }
  std::string GetName() const override { return name_; }
  // The disks never change, so a handler is never called.
  void RegisterRefreshHandler(RefreshHandler, void*) override {}
  void UnregisterRefreshHandler(RefreshHandler, void*) override {}
  Common::Error CheckState() override { return {}; }

 protected:
  struct Listed {
    std::shared_ptr<VirtualMachineDisk> disk;
    VirtualDiskParameters parameters;
  };
  // The place of the disk in the list; none when no disk matches.
  const Listed* ByIndex(std::uint32_t index) const;
  const Listed* ById(std::uint64_t id) const;
  const Listed* ByStrId(const std::string& id) const;

  std::vector<Listed> disks_;
  std::string name_;
};

}  // namespace VirtualDisks
