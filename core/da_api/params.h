// The working parameters of the partition being prepared: the parameter
// initialisation (`Init`), the refresh that places the partition on its disk
// and computes the limits that 244 to 391 report, and the flush that turns
// the working copy into an operation (recorded while the journal is
// replayed, carried out by the commit). The property rows that read and edit
// them are in property_parameters.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/da_api/context.h"
#include "core/da_api/facade_state.h"
#include "core/da_api/planned_ops.h"
#include "core/fdisk/align.h"
#include "core/fdisk/parttypes.h"
#include "core/resizer/generic/partition_parameters.h"

class holder;
class stddisk;
class thinned_fs;

// Initialisation kinds.
inline constexpr std::uint32_t kInitEdit = 11;
inline constexpr std::uint32_t kInitCopy = 14;
inline constexpr std::uint32_t kInitCopyNoFs = 15;
inline constexpr std::uint32_t kInitCreate = 17;
inline constexpr std::uint32_t kInitDiskCopy = 60;
// The lock kind that planning takes on the partitions it edits.
inline constexpr std::uint32_t kDaLockPlanning = 2;
// Operation kinds the flush turns an initialisation into.
inline constexpr std::uint32_t kOpFormatKind = 128;
inline constexpr std::uint32_t kOpCreateModeKind = 168;

// Alignment-mode requests of 126 (80 none chosen, 81 like the reference
// disk, 87 as detected).
inline constexpr std::uint32_t kAlignRequestNone = 80;
inline constexpr std::uint32_t kAlignRequestLikeReference = 81;
inline constexpr std::uint32_t kAlignRequestDetected = 87;

struct DaParamState {
  std::uint32_t targetDisk = 0;
  // The requested placement (131, 167); the flags tell whether one was asked.
  std::uint64_t plannedBegin = 0;
  std::uint64_t plannedSize = 0;
  bool beginSet = false;
  bool sizeSet = false;
  std::uint32_t plannedHidden = 0;
  bool plannedActive = false;
  std::uint32_t plannedIndex = 0;
  std::uint8_t plannedLetter = 0;
  DaHolderRef sourcePartition;  // the source of a copy
  DaHolderRef copyTarget;
  DaHolderRef secondLock;

  // Limits (244 to 391) with their valid flags.
  std::uint64_t unallocBegin = 0, unallocSize = 0;
  bool unallocValid = false;
  std::uint64_t maximum = 0, minimum = 0;
  bool limitsValid = false;
  std::uint64_t fullBegin = 0, fullSize = 0;
  bool fullValid = false;
  bool primaryLocked = true;
  bool filled = false;

  bool primary = false;       // 164
  bool tableVariant = false;  // the logical-partition slot was the one found
  bool again = false;
  std::uint64_t plannedOffset = 0;

  // Alignment: the requests (125, 126) and what is in effect.
  std::uint64_t alignRequest = 0;
  std::uint32_t alignModeRequest = kAlignRequestNone;
  AlignmentSetting alignment{0, kAlignMegabyte};
  std::uint32_t detectedAlign = kAlignRequestNone;
  std::uint32_t referenceDisk = 0;

  // The last placement the refresh applied (alignment applies when it changes).
  bool placementApplied = false;
  std::uint32_t lastDisk = 0;
  std::uint64_t lastBegin = 0, lastSize = 0;
  bool lastBeginSet = false, lastSizeSet = false;
  bool lastOffsetZero = true;

  bool limitsState = false;  // a limits computation asks for the smallest file system
  bool noFs = false;         // the edit dropped the file system (128, 13 on a partition without one)
  bool createMode = false;
  bool inPlaceCandidate = false;
  bool holderReplaced = false;
  std::uint8_t bigend = 0, block128 = 0, full = 0, nofit = 0, retain = 0, clone = 0;
  std::uint32_t flagMask = 0, flagBits = 0;  // 141 to 147 chosen bits
  std::uint16_t boot = 0;
  std::uint8_t fats = 0;
  std::uint32_t inodeBytes = 0;
  std::uint32_t rootUnits = 0;  // root entries in units of 16
  std::uint32_t undelete = 0;
  std::uint32_t block = 0;
  GuidBytes typeGuid{};
  std::uint8_t typeByte = 0;

  // The parameters the resizer computed for the planned placement.
  resizer::PartitionParameters computed;
  // The thinned file system of a filtered disk copy (owned by the list of
  // thinned file systems); null when there is none.
  thinned_fs* copyFs = nullptr;
  // The partition before the edit, for the estimate of the flush.
  std::unique_ptr<DaHolderSnapshot> pending;
  Common::Error operationError;

  // Store-resizes mode (217) records 123 to 169.
  bool storeResizes = false;
  bool stored[47] = {};
  std::uint64_t storedValue[47] = {};
};

DaParamState& DaParams();
// Back to nothing (the context's reset).
void DaResetParamState();

// Initialises the working parameters for `kind` (last error on failure);
// returns the kind in effect.
std::uint32_t DaContextInit(DaContext& ctx, std::uint32_t kind);
// Builds the thinned file system of the parameter data's file system for a
// copy to disk `diskNumber` through the context's copy filter, and takes its
// figures as the copy's parameters; 0 drops it. The last error on failure.
void DaUpdateCopyParams(DaContext& ctx, std::uint32_t diskNumber);
// Sets the context's copy filter to the rules text `rules` (see
// ExcludeFileFilter); an empty text removes it.
void DaSetCopyFilter(DaContext& ctx, std::u16string_view rules);
// The context's copy filter description, or one without rules when it holds
// none; whether it has any rules.
std::span<const std::uint8_t> DaCopyFilterDescription(DaContext& ctx);
bool DaCopyFilterHasRules(DaContext& ctx);

// Runs the refresh until it asks for no further pass.
void DaRefreshParameters(DaContext& ctx);
// Works out the alignment in effect from the requests and the disks.
AlignmentSetting DaChooseAlignment(DaContext& ctx);

// The flush of the working parameters (5.107) and the flush command (23):
// flushes, restores the saved free space of the placed extent, drops the
// parameter data and rescans every computer. The result is 0.
void DaFlushParameters(DaContext& ctx);
std::uint64_t DaFlush(DaContext& ctx);

// The operation kind the flush makes of the working parameters (244).
std::uint32_t DaOperationKind(DaContext& ctx);
// The bit of the file-system flag word that a number (141 to 163, 370 to
// 374) stands for; 0 for the numbers that map to no bit.
std::uint32_t DaFsFlagBit(std::uint32_t number);
// Entry rules of DaSetProperty: store-resizes recording and the
// initialisation that precedes 125 to 168.
void DaRecordStoredResize(std::uint32_t number, std::uint64_t value);
