// The volumes of the running system: every platform operation of a volume
// goes to the disk access library through the volume's library handle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/fdisk/volume.h"
#include "core/platform/drvgate/drvgate.h"

class win_vol_handler : public vol_handler {
 public:
  // A handler for a volume still to be created (no handle, lock state 2).
  win_vol_handler();
  // A handler for an open library volume.
  win_vol_handler(drvgate::Handle handle, std::uint32_t index);
  ~win_vol_handler() override;

  da_computer* GetComputer() override;
  Common::Error GetName(const char16_t*& out) override;
  Common::Error GetAltName(const char16_t*& out) override;
  std::uint64_t GetLibraryHandle() override {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(handle_)));
  }
  std::uint32_t GetId() override { return index_; }
  Common::Error OpInt(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;

  Common::Error VolDelete() override;
  using vol_handler::VolExtend;
  Common::Error VolExtend(std::uint64_t newSectorCount);
  Common::Error VolGetFlags(std::uint32_t& flags) override;
  Common::Error VolGetGuid(GuidBytes& guid) override;
  Common::Error VolGetLetter(std::uint8_t& letter) override;
  Common::Error VolGetLocations(std::vector<HolderLocation>& locations, std::uint32_t& kind) override;
  Common::Error VolGetPaths(std::vector<std::u16string>& paths) override;
  Common::Error VolGetOpenFiles(std::u16string& text) override;
  Common::Error VolGetPath(std::u16string& path) override;
  Common::Error VolGetWriteCounter(std::uint64_t& counter) override;
  Common::Error VolLockFast() override;
  Common::Error VolLockFull() override;
  Common::Error VolSetLetter(std::uint8_t letter, std::uint8_t& pending) override;
  bool EnableSystemRestore(bool enable) override;
  bool IsSystemRestoreEnabled(std::uint8_t& enabled) override;
  Common::Error VolUmount() override;
  Common::Error VolUnhide() override;
  Common::Error VolUnlock() override;
  bool CanSnapshot() override;
  // An open library handle is the system's volume; a handler for a volume
  // still to be created has none.
  void* GetLiveVolume() override { return handle_ != 0 ? this : nullptr; }
  Fdisk::SnapshotVolume* CreateSnapshotVolume() override;
  Common::Error VolCreateInt(stddisk* disk, std::uint64_t firstSector, std::uint64_t count,
                             std::uint8_t letter) override;
  Common::Error VolCreateExInt(stddisk* disk, std::uint8_t letter, const VolumeCreateRecord& record) override;

  // The sector count the library reports (0 without handle or on failure).
  std::uint64_t QuerySectorCount();
  // The narrow device name widened; null when there is none.
  Common::Error GetDevName(const char16_t*& out);
  // "X: (device)" or what of it is known; failures are traced.
  std::u16string GetDisplayName();
  // Takes sector size and size from the library's volume information.
  void ApplyInfo(const drvgate::VolumeInfo& info);

  drvgate::Handle Handle() const { return handle_; }
  // The library numbers volumes by their place in its list, which changes
  // when volumes come or go: takes the volume's current index from its path.
  // False when the library no longer knows the volume.
  bool RefreshIndex();
  bool Created() const { return created_; }

 private:
  Common::Error VolGetGuidInt(GuidBytes& guid);

  drvgate::Handle handle_ = 0;
  bool guidKnown_ = false;
  GuidBytes guid_{};
  std::uint32_t index_ = 0;
  char16_t path_[256] = {};
  std::u16string devName_;
  bool created_ = false;
};
