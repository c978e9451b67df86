// The local computer: the engine's mirror of the classic disk model's disks.
// The classic model lists its disks in "OldDiskList"; a refresh wraps each in
// an adapter disk, reads every scheme through the manager and writes back into
// the classic disks what it learnt (scheme code of dynamic GPT disks, the
// corrupted flag).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/fdisk/ver2c/computer.h"
#include "core/include/fdisk/ver2c/guid.h"
#include "core/include/fdisk/ver2c/simple_disk_restricted.h"

class stddisk;  // a disk of the classic model

namespace Fdisk {

// What the engine reads of and writes into a classic disk. The classic model
// installs its implementation; the engine never reaches into stddisk itself.
class ClassicDiskAccess {
 public:
  struct InterfaceAddress {
    HDInterfaceType type = HDInterfaceType::Unknown;
    std::uint32_t host = 0;
    std::uint32_t bus = 0;
    std::uint32_t target = 0;
  };

  virtual ~ClassicDiskAccess() = default;
  // The disk's sector interface; it outlives every adapter made over it.
  virtual SimpleDisk* SectorDevice(stddisk* disk) = 0;
  // The number the classic model gave the disk (the adapter's id).
  virtual std::uint32_t Number(stddisk* disk) = 0;
  virtual std::uint32_t Handle(stddisk* disk) = 0;
  virtual bool IsUnavailable(stddisk* disk) = 0;
  virtual std::uint32_t OpenFlags(stddisk* disk) = 0;
  virtual InterfaceAddress Address(stddisk* disk) = 0;
  virtual bool IsOnEmulatedComputer(stddisk* disk) = 0;
  virtual std::uint32_t SchemeCode(stddisk* disk) = 0;
  virtual void SetSchemeCode(stddisk* disk, std::uint8_t code) = 0;
  virtual void SetSecondarySchemeCode(stddisk* disk, std::uint8_t code) = 0;
  virtual void SetCorrupted(stddisk* disk, bool corrupted) = 0;

  // What a deploy of the dynamic-disk scheme needs of the classic model; a
  // classic model without it deploys nothing.
  // A holder that lies in exactly one place: its id and that place.
  struct HolderPlace {
    std::uint32_t id = 0;
    std::uint32_t diskNumber = 0;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
  };
  // The engine computer of the disk's classic computer.
  virtual Computer* EngineComputer(stddisk*) { return nullptr; }
  // The disk's holders that lie in one place.
  virtual std::vector<HolderPlace> HolderPlaces(stddisk*) { return {}; }
  // Reads the holders of the disk's computer again.
  virtual void RefreshHolders(stddisk*) {}
  // The holders in one place of the computer's dynamic disks whose current
  // table kind is 16 (dynamic volumes), in the computer's disk order.
  virtual std::vector<HolderPlace> DynamicHolderPlaces(stddisk*) { return {}; }
  // Gives the holder whose id is `id` the id `newId`.
  virtual void SetHolderId(stddisk*, std::uint32_t /*id*/, std::uint32_t /*newId*/) {}
  // Marks the disk's classic computer as needing a restart.
  virtual void SetRestartRequired(stddisk*) {}
};

void SetClassicDiskAccess(ClassicDiskAccess* access);
ClassicDiskAccess* GetClassicDiskAccess();

using OldDiskList = std::vector<stddisk*>;

void ClearOldDiskList(Computer& computer);
// Unavailable disks and special disks (open flags not 0) are not listed.
void AddOldDisk(Computer& computer, stddisk* disk);
void RemoveOldDisk(Computer& computer, stddisk* disk);

// An engine disk that presents a classic disk; its id is the classic disk's number.
class ClassicDiskAdapter : public Disk {
 public:
  explicit ClassicDiskAdapter(stddisk* disk);
  void Accept(DiskVisitor&) override {}
  SimpleDisk* GetSimpleDisk() override { return window_.get(); }
  Common::Error Lock() override { return Common::Error(); }
  Common::Error Unlock() override { return Common::Error(); }
  stddisk* Classic() const { return classic_; }

 private:
  stddisk* classic_;
  std::unique_ptr<SimpleDiskRestricted> window_;
};

std::unique_ptr<Disk> MakeClassicDiskAdapter(stddisk* disk);

class LocalComputer : public Computer {
 public:
  using Computer::Computer;
  // Throws what the adapters, the manager and the drivers throw; a missing
  // "OldDiskList" leaves the computer empty without refreshing the manager.
  // A disk whose tables could not be read keeps the tables the drivers read
  // or wrote of it before (the same classic disk, listed again) and takes
  // no edit until it is read again; the refresh then ends in full and
  // throws 0x100410 "The drive is not reachable." (UnreadDisks names them).
  void Refresh() override;
};

// The disks of the computer whose tables its last refresh or edit could not
// read: their first sector (raw layer) or a scheme driver's tables.
std::set<ObjectId> UnreadDisks(Computer& computer);

// 0x42 when a dynamic-disk portion of the head layer lies on the GPT disk with
// this number, else `code` unchanged.
std::uint8_t DetectLdmOnGptDisk(Computer* computer, std::uint8_t code, std::uint32_t diskNumber);
// The first disk group seen on the computer; zero GUID / empty text when none.
Guid GetDiskGroupGuid(Computer& computer);
std::string GetDiskGroupName(Computer& computer);
// Makes the classic disk a dynamic disk of the group `groupGuid` names (the
// computer's first group when it names none, a new one when there is none)
// through the dynamic-disk driver's Deploy, then re-reads the classic
// holders: a dynamic volume that lies where a former holder lay keeps that
// holder's id. "Machine restart is required." marks the classic computer
// and counts as success. The refresh's failures are thrown.
Common::Error DeployLdmOnClassicDisk(stddisk* disk, const Guid& groupGuid);

}  // namespace Fdisk
