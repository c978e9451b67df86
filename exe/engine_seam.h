// What the main function needs of the disk-administrator façade and of the
// operations processor, and nothing more: the property calls, the start-up
// routine, the increase operation with the calls the main function makes on
// it, holders for the façade's selection and the release of references. The
// program's engine implements it over the façade and the processor; tests
// implement it over an in-memory list of disks.
#pragma once

#include <cstdint>
#include <vector>

#include "core/common/error.h"
#include "properties/property_ids.h"

namespace OmbrikSize {

// Façade property numbers the main function uses, under the names it uses
// them by (the numbers are the property table's, core/da_api/properties.txt).
namespace Prop {
inline constexpr std::uint32_t kDiskNumber = DaProp::kCurDisk;         // get: current disk (0: none); set: select (0: before the first)
inline constexpr std::uint32_t kNextDisk = DaProp::kDiskNext;          // set: move to the next disk
inline constexpr std::uint32_t kBusType = DaProp::kDiskIfaceType;      // get: bus of the current disk
inline constexpr std::uint32_t kEntry = DaProp::kHolder;               // get: current entry (0: none); set 0: before the first
inline constexpr std::uint32_t kNextEntry = DaProp::kNextDisk;         // set: move to the next entry of the current disk
inline constexpr std::uint32_t kIsPartition = DaProp::kIsPartition;    // get: non-zero for a partition, 0 for free space
inline constexpr std::uint32_t kLabel = DaProp::kLabel;                // get: address of the UTF-16 volume label, 0 when none
inline constexpr std::uint32_t kPartitionId = DaProp::kId;             // get: identifier; set: select the partition
inline constexpr std::uint32_t kSectorSize = DaProp::kSectorSize;      // get: bytes per sector of the current disk
inline constexpr std::uint32_t kLengthSectors = DaProp::kSize;         // get: length of the current partition
inline constexpr std::uint32_t kFsSectors = DaProp::kFsSize;           // get: length of its file system (0: unknown)
inline constexpr std::uint32_t kPushSetting = DaProp::kPush;           // set: save the setting whose number is the value
inline constexpr std::uint32_t kPopSetting = DaProp::kPop;             // set: restore it
inline constexpr std::uint32_t kJournalOff = DaProp::kTmp;             // set: selections are not journalled while non-zero
inline constexpr std::uint32_t kLockVolumes = DaProp::kDiskLock;       // set 1: lock every volume of the current disk; 1 when all were
inline constexpr std::uint32_t kDiskName = DaProp::kDiskDevname;       // get: address of the disk's UTF-16 path, or 0
inline constexpr std::uint32_t kDiskModel = DaProp::kDiskModel;        // get: address of its narrow model name, or 0
}  // namespace Prop

inline constexpr std::uint64_t kBusUsb = 7;

// A processor holder for the façade's selection (opaque here).
struct Holder;

// The increase operation: its own calls and those of its bases, in the
// order the main function makes them.
class SizeOperation {
 public:
  virtual bool LoadDisks() = 0;
  virtual bool SetTarget(Holder* holder) = 0;
  virtual bool AddSource(Holder* holder) = 0;
  virtual bool SetSize(std::uint64_t bytes) = 0;
  virtual bool Prepare(int flags) = 0;
  virtual int Run(int flags) = 0;
  virtual void Finish() = 0;
  // Why the latest LoadDisks, Prepare or Run failed, as the engine's error
  // chain; empty when it did not fail or gave no reason.
  virtual Common::Error FailureCause() = 0;

 protected:
  ~SizeOperation() = default;  // released through Engine::Release
};

// Calls may throw Common::Error.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::uint64_t DaGetProperty(std::uint32_t number) = 0;
  virtual std::uint64_t DaSetProperty(std::uint32_t number, std::uint64_t value) = 0;
  virtual void DaProcessStartup() = 0;
  // One reference owned by the caller; null when the object could not be made.
  virtual SizeOperation* CreateIncreaseOperation() = 0;
  // A holder for the current selection (null when nothing is selected).
  virtual Holder* CreateHolderForSelection() = 0;
  // Give up one reference (null allowed).
  virtual void Release(SizeOperation* operation) = 0;
  virtual void Release(Holder* holder) = 0;
  // Asks a running commit to stop at its next safe point (no step is left
  // half-done); the run then fails. Called from a signal handler: it may
  // only do what is safe there.
  virtual void RequestStop() noexcept = 0;
  // The boot repairs of this run that failed (the run itself keeps its
  // result: a failed repair never fails it), oldest first; taken once.
  virtual std::vector<Common::Error> TakeFailedRepairs() { return {}; }
  // Why the file system of the selected partition could not be read (a boot
  // sector that counts more sectors than the partition holds, say); empty
  // when it was read or the engine does not tell.
  virtual Common::Error SelectedFileSystemFault() { return {}; }
  // The partition moves the latest run completed (their writes flushed)
  // before it ended: after a failure, the donor then stands in its new place
  // and a second run goes on from there.
  virtual std::uint32_t MovesDone() { return 0; }
};

}  // namespace OmbrikSize
