// The local computer of the running system over the disk access library: it
// starts and stops the library, opens the library's drives and volumes as
// model objects, forwards the model's change notifications to the library and
// turns the library's notifications (on a thread of the library) into change
// records of the computer.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/disk_ev.h"
#include "core/platform/drvgate/drvgate.h"

// State words of the platform part.
enum WindowsComputerState : std::uint32_t {
  kWinStateNone = 0,
  kWinStateStarting = 1,
  kWinStateLibraryReady = 2,
  kWinStateFlagsApplied = 3,
  kWinStateNotifying = 4,
};

class LocalComputerWithWindowsImpl : public local_computer {
 public:
  LocalComputerWithWindowsImpl();
  ~LocalComputerWithWindowsImpl() override;

  Common::Error RefreshStartupFlags(std::uint32_t options) override;
  Common::Error PlatformCleanup();
  bool RefreshDiskList(std::uint32_t argument) override;
  Common::Error SbGetDiskCnt(std::uint32_t& count) override;
  Common::Error SbOpenDisk(std::uint32_t driveNumber, stddisk*& disk) override;
  Common::Error SbGetVolumeCnt(std::uint32_t& count) override;
  Common::Error SbGetVolIndexByDir(const char16_t* directory, std::uint32_t& index) override;
  Common::Error SbOpenVolume(std::uint32_t index, vol_handler*& volume) override;
  // The model's free-letter mask: bit 0 for C. The library counts from A;
  // this is the one place that converts.
  Common::Error SbGetFreeLetters(std::uint32_t& mask) override;
  vol_handler* CreateVolumeHandler() override;
  disk_easy_vol* CreateEasyVolumeDisk(const std::string& name, std::uint32_t kind) override;
  stddisk* FindDiskOfVolume(vol_handler* volume) override;
  Common::Error SbNotifyDisks() override;
  Common::Error SbNotifyVolumes() override;
  Common::Error SbNotifyDisk(std::uint32_t driveNumber, std::uint64_t firstSector, std::uint64_t count) override;
  Common::Error SbNotifyDiskByNumber(std::uint32_t driveNumber) override;
  Common::Error SbNotifyVolume(std::uint32_t volumeIndex) override;

  // Set from bit 0 of the library's status flags at start-up (1 when clear).
  std::uint8_t StatusByte() const { return statusByte_; }

 private:
  std::uint8_t statusByte_ = 0;
};

class holder;

class WindowsComputer {
 public:
  // The platform's factory of the local computer (null when it cannot be made).
  static local_computer* Create();
};

// The function registered with the library for its change notifications.
void SbEventCallback(const drvgate::EventRecord* event);

// Process-wide values of the library's start-up.
std::uint16_t DiskLibraryVersion();
bool AutopartMode();
std::uint32_t OfflineDriveMask();
// Sets the local computer's pending-change byte (when it is a Windows one).
void SetLocalPendingChange();
// Back to the state before the first start-up (tests only).
void ResetWindowsComputerGlobalsForTest();

// The disk of the computer whose library drive number is `id`.
stddisk* FindDiskById(da_computer* computer, std::uint32_t id);

// Waits (up to 40 passes a second apart) until the library shows the volume
// of a new partition holder, then attaches it to the holder.
Common::Error AwaitHolderVolume(da_computer* computer, holder* partition);

// The easy-volume disk of the local computer: like the base one, and it can
// wait for the library to show the volume of a partition made on it.
class win_disk_easy_vol : public disk_easy_vol {
 public:
  using disk_easy_vol::disk_easy_vol;
  Common::Error Await(holder* partition) { return AwaitHolderVolume(GetComputer(), partition); }
};
