// Simulated sector faults: a disk of a computer can be put behind a simulator
// whose regions make reads or writes fail, or succeed with damaged data,
// always or in about half of the operations. Every layer above the disk
// (tables, file systems, resizers) meets the faults.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "core/fdisk/ver2c/disk.h"
#include "core/include/fdisk/ver2c/simple_disk_restricted.h"

namespace Fdisk::ErrorSimulation {

class SequenceGenerator {
 public:
  virtual int Next() = 0;
  virtual ~SequenceGenerator() = default;
};

// Draws of the process-wide generator (0 to 32767), modulo N.
class RandomGenerator : public SequenceGenerator {
 public:
  explicit RandomGenerator(int n) : n_(n) {}
  int Next() override;

 private:
  int n_;
};

class ErrorDescription {
 public:
  virtual Common::Error SimulateIO(int op, std::uint64_t firstSector, void* buffer, std::uint64_t count) = 0;
  virtual ~ErrorDescription() = default;
};

// Every operation fails with 0x102801 "Error.".
class AbortedErrorDescription : public ErrorDescription {
 public:
  explicit AbortedErrorDescription(std::uint16_t value) : value_(value) {}
  Common::Error SimulateIO(int op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;

 private:
  std::uint16_t value_;
};

// Succeeds with damaged data: mode 1 zeroes, mode 2 replaces about one word in
// 1024 by a draw, mode 3 replaces every word; other modes leave the data.
class NotAbortedErrorDescription : public ErrorDescription {
 public:
  NotAbortedErrorDescription(int mode, std::uint32_t sectorSize) : mode_(mode), sectorSize_(sectorSize) {}
  Common::Error SimulateIO(int op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;

 private:
  int mode_;
  std::uint32_t sectorSize_;
};

// One of two descriptions by a draw: zero the first, anything else the second.
class TwoComposeErrorDescription : public ErrorDescription {
 public:
  TwoComposeErrorDescription(std::unique_ptr<ErrorDescription> first, std::unique_ptr<ErrorDescription> second,
                             std::unique_ptr<SequenceGenerator> generator)
      : first_(std::move(first)), second_(std::move(second)), generator_(std::move(generator)) {}
  Common::Error SimulateIO(int op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;

 private:
  std::unique_ptr<ErrorDescription> first_, second_;
  std::unique_ptr<SequenceGenerator> generator_;
};

// A sector device over another that maps regions of sectors, per operation,
// to error descriptions.
class SimpleDiskErrorMapper : public SimpleDisk {
 public:
  explicit SimpleDiskErrorMapper(SimpleDisk* wrapped);
  // Regions of one operation never overlap, and a last region stays below
  // the device's highest sector. The description is owned from here on,
  // also when the region is refused (0x102801, thrown).
  void AddRegion(int op, std::uint64_t first, std::uint64_t count, std::unique_ptr<ErrorDescription> description);
  // Reads: the device's data with the regions' damage laid over it, or the
  // first region's failure. Writes: the caller's data outside the regions,
  // inside them the data as the description damaged a copy of it; the
  // caller's buffer is never changed. A failing region ends the write.
  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;

 private:
  struct MappedRegion {
    int op;
    std::uint64_t first;
    std::uint64_t count;
    std::unique_ptr<ErrorDescription> description;
  };
  std::vector<MappedRegion>::iterator Find(int op, std::uint64_t sector);

  SimpleDisk* wrapped_;
  std::vector<MappedRegion> regions_;
};

// The engine disk put in place of a real one: same id and properties, sector
// I/O through the mapper, every other operation handed to the real disk.
class DiskErrorSimulator : public Disk {
 public:
  explicit DiskErrorSimulator(std::unique_ptr<Disk> wrapped);
  ~DiskErrorSimulator() override;

  void Accept(DiskVisitor& visitor) override;
  SimpleDisk* GetSimpleDisk() override { return window_.get(); }
  Common::Error Lock() override;
  Common::Error Unlock() override;
  Common::Error Invalidate() override;

  SimpleDiskErrorMapper& Mapper() { return mapper_; }
  Disk& Wrapped() { return *wrapped_; }

 private:
  void MirrorDown();

  std::unique_ptr<Disk> wrapped_;
  SimpleDiskErrorMapper mapper_;
  std::unique_ptr<SimpleDiskRestricted> window_;
};

// Where a disk sits: its interface type, host, bus and target.
struct DiskInterfaceAddress {
  HDInterfaceType type = HDInterfaceType::Unknown;
  std::uint32_t host = 0;
  std::uint32_t bus = 0;
  std::uint32_t target = 0;

  bool operator<(const DiskInterfaceAddress& o) const {
    return std::make_tuple(static_cast<std::int32_t>(type), host, bus, target) <
           std::make_tuple(static_cast<std::int32_t>(o.type), o.host, o.bus, o.target);
  }
  bool operator==(const DiskInterfaceAddress&) const = default;
};

// The address a disk's properties give it.
DiskInterfaceAddress AddressOf(const Disk& disk);

// One simulated fault area. Kind 0: every operation fails; 1: about half
// fail; 2: every operation is damaged by `mode`; 3: about half are damaged.
struct ErrorRegion {
  int op = kIoRead;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  int mode = 0;
  int kind = 0;
  std::uint16_t value = 0;
};

using ErrorSimulationTable = std::map<DiskInterfaceAddress, std::list<ErrorRegion>>;

// Puts the disk behind a simulator with the regions (kinds outside 0 to 3
// are skipped); a refused region is thrown.
std::unique_ptr<Disk> WrapInSimulator(std::unique_ptr<Disk> disk, const std::list<ErrorRegion>& regions);

}  // namespace Fdisk::ErrorSimulation
