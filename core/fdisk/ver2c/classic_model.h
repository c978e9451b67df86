// The classic disk model as the engine sees it: the engine's access to the
// classic disks (`stddisk`) and the classic model's way into the engine
// (attaching computers, "OldDiskList", refresh, the head layer's volumes).
#pragma once

#include "core/fdisk/scheme_link.h"
#include "core/fdisk/ver2c/local_computer.h"

namespace Fdisk {

// ClassicDiskAccess over the classic model's own disks.
class StdDiskAccess : public ClassicDiskAccess {
 public:
  SimpleDisk* SectorDevice(stddisk* disk) override;
  std::uint32_t Number(stddisk* disk) override;
  std::uint32_t Handle(stddisk* disk) override;
  bool IsUnavailable(stddisk* disk) override;
  std::uint32_t OpenFlags(stddisk* disk) override;
  InterfaceAddress Address(stddisk* disk) override;
  bool IsOnEmulatedComputer(stddisk* disk) override;
  std::uint32_t SchemeCode(stddisk* disk) override;
  void SetSchemeCode(stddisk* disk, std::uint8_t code) override;
  void SetSecondarySchemeCode(stddisk* disk, std::uint8_t code) override;
  void SetCorrupted(stddisk* disk, bool corrupted) override;
  Computer* EngineComputer(stddisk* disk) override;
  std::vector<HolderPlace> HolderPlaces(stddisk* disk) override;
  void RefreshHolders(stddisk* disk) override;
  std::vector<HolderPlace> DynamicHolderPlaces(stddisk* disk) override;
  void SetHolderId(stddisk* disk, std::uint32_t id, std::uint32_t newId) override;
};

// The engine's interface type for a storage bus type of the platform.
HDInterfaceType InterfaceTypeOfBus(std::uint32_t busType);

// SchemeEngineLink over the engine's master, stages and local computers.
class ClassicEngineLink : public SchemeEngineLink {
 public:
  void Attach(plain_computer* computer) override;
  void Detach(plain_computer* computer) override;
  bool HasEngineComputer(da_computer* computer) override;
  void ResetOldDiskList(da_computer* computer) override;
  void OfferOldDisk(da_computer* computer, stddisk* disk) override;
  void RemoveOldDisk(da_computer* computer, stddisk* disk) override;
  Common::Error RefreshEngineComputer(da_computer* computer) override;
  void ForEachHeadPortion(da_computer* computer, const DetectedVisit& visit) override;
  void PortionFillGuid(da_computer* computer, const SchemeDetectedVolume& detected, stddisk* easyDisk) override;
};

// What PortionFillGuid runs for a detected portion of the head layer; the
// dynamic-disk layer installs it (none: nothing is described).
using PortionFillHook = void (*)(Computer& engine, PSPortion& portion, stddisk* easyDisk);
void SetPortionFillHook(PortionFillHook hook);

// The engine computer of a classic computer (none when it has no counterpart).
Computer* GetVer2cComputer(da_computer* computer);

// Installs StdDiskAccess and ClassicEngineLink for the whole process; the
// engine start-up runs it once before the local computer is made.
void InstallClassicModel();
// Takes both out again (tests).
void UninstallClassicModel();

}  // namespace Fdisk
