// The classic model's way to the partition-scheme engine. The engine sits
// above this model, so the model declares what it needs of it here and the
// engine installs an implementation; without one the model runs alone (a
// computer then never uses the engine, whatever its refresh argument says).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/common/error.h"
#include "core/fdisk/parttypes.h"

class da_computer;
class plain_computer;
class stddisk;

// A volume of the engine's head layer that the dynamic-disk layer owns: a
// dynamic-disk partition of a GPT disk (kind 8) or a dynamic-disk volume
// (kind 0x10) with its 16-byte identifier and, for the latter, its name.
struct SchemeDetectedVolume {
  std::uint32_t kind = 0;
  GuidBytes identifier{};
  std::string name;
  std::uint64_t portionId = 0;  // the head-layer portion it was found in
};

class SchemeEngineLink {
 public:
  virtual ~SchemeEngineLink() = default;
  // Gives the computer a counterpart in the engine's current stage.
  virtual void Attach(plain_computer* computer) = 0;
  // Removes the counterpart and gives up the computer's use of the engine.
  virtual void Detach(plain_computer* computer) = 0;
  // The computer has a counterpart in the engine.
  virtual bool HasEngineComputer(da_computer* computer) = 0;
  // "OldDiskList" of the counterpart: emptied, one disk offered (the engine
  // takes it only when it is usable and not special), one disk removed.
  virtual void ResetOldDiskList(da_computer* computer) = 0;
  virtual void OfferOldDisk(da_computer* computer, stddisk* disk) = 0;
  virtual void RemoveOldDisk(da_computer* computer, stddisk* disk) = 0;
  // Rebuilds the counterpart from the listed disks; what the engine throws
  // comes back as the error.
  virtual Common::Error RefreshEngineComputer(da_computer* computer) = 0;
  // Calls `visit` for every portion of the counterpart's head layer, in the
  // engine's portion order, with what an easy-volume detector recorded there
  // (kind 0 when nothing).
  using DetectedVisit = std::function<void(const SchemeDetectedVolume&)>;
  virtual void ForEachHeadPortion(da_computer* computer, const DetectedVisit& visit) = 0;
  // Lets the engine describe the detected volume on the easy-volume disk
  // that stands for it (the dynamic-disk layer's holders); nothing when the
  // engine has no such layer.
  virtual void PortionFillGuid(da_computer* computer, const SchemeDetectedVolume& detected, stddisk* easyDisk) {
    (void)computer, (void)detected, (void)easyDisk;
  }
};

void SetSchemeEngineLink(SchemeEngineLink* link);
SchemeEngineLink* GetSchemeEngineLink();
