// The façade's one process-wide state: the selection (computer, disk,
// partition), the working modes, the parameter data of the partition being
// prepared, the settings stack and the last error. Callers never hold
// handles: they select with set calls and then read or edit the selection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/da_api/facade_state.h"
#include "core/da_api/file_replacement.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/holder_ref.h"
#include "core/da_api/journal.h"
#include "core/fdisk/parttypes.h"
#include "core/resizer/generic/partition_parameters.h"

class da_computer;
class holder;
class stddisk;

// Scheme codes of the disk model (`stddisk::GetSchemeCode`).
inline constexpr std::uint32_t kDaSchemeMbr = 0;
inline constexpr std::uint32_t kDaSchemeDynamic = 0x42;
inline constexpr std::uint32_t kDaSchemeGptOwned = 0xEE;

// Whether the disk model knows the partitions of a disk of this scheme: MBR,
// dynamic or GPT. Other disks are handled as one run of sectors.
inline bool DaSchemeHasPartitions(std::uint32_t scheme) {
  return scheme == kDaSchemeMbr || scheme == kDaSchemeDynamic || scheme == kDaSchemeGptOwned;
}

// Bits of the context flags word.
inline constexpr std::uint32_t kDaFlagDeployPlanned = 0x200;

// A record of the settings stack.
struct DaStackRecord {
  std::uint32_t number = 0;  // kStackMark for a marker
  std::uint64_t value = 0;
  DaHolderRef holder;  // for 84: the saved selection
};

struct DaContext {
  resizer::TargetParameters target;
  std::uint32_t suppress = 0;
  bool tmp = false;
  bool immediate = false;
  std::uint32_t diskNumber = 0;
  DaHolderRef partition;
  std::uint32_t computerId = 0;
  std::uint64_t pool = 0;
  std::uint8_t cancel = 0;
  std::uint32_t engineFlags = 0;
  bool consistency = false;
  std::int32_t archiveIndex = -1;
  bool includeDynamic = false;
  bool opMode = false;
  std::int64_t opCursor = -1;  // index into the planned-operation list, -1 none
  bool opPart = false;
  bool original = false;
  DaHolderRef paramPartition;
  std::shared_ptr<virt_fs> data;
  resizer::PartitionParameters source;
  bool paramsEdited = false;
  DaHolderRef paramsHolder;
  resizer::PartitionParameters working;
  std::uint32_t initKind = 0;

  // Stored values of the property table.
  std::uint64_t userProperty = 0;
  // The id of the journal entry being replayed (the user-property hooks get it).
  std::uint32_t replayEntryId = 0;
  std::uint32_t restoreMode = 0;
  // Where an archive restore counts its progress.
  std::uint64_t restoreProgress = 0;
  std::uint32_t snapCopyFlags = 0;
  std::uint32_t traceDisk = 0;
  std::uint64_t traceSector = 0;
  std::uint32_t deactPart = 0;
  std::uint32_t computerOs = 0;
  // The partition of the last disk copy whose disk's boot record started code
  // inside it (0: none).
  std::uint32_t advBootPartition = 0;
  bool gptNoMsr = false;
  bool useBareMetal = false;
  bool noRelock = false;
  bool storeResizes = false;
  bool batchLoading = false;
  bool restoreFiles = false;
  std::uint64_t copyDataTotal = 0;
  // The running commit was given a boot-restore step.
  bool bootRestore = false;
  std::uint32_t flags = 0;
  GuidBytes defaultGroup{};
  bool hasDefaultGroup = false;

  // The filter description of filtered disk copies (copy_ex): a 32-bit
  // little-endian total length, then the UTF-16 rules text that
  // ExcludeFileFilter reads. Empty: nothing is left out.
  std::vector<std::uint8_t> copyFilter;

  // Properties 77, 78 and 22, oldest entry first.
  std::vector<DaFileReplacement> fileReplacements;

  std::map<std::uint32_t, DaDiskState> disks;
  std::vector<DaStackRecord> stack;

  // Texts and records whose address a read hands out until the next read.
  GuidBytes scratchGuid{};
  std::u16string scratchText;

  Common::Error lastError;
};

DaContext& DaCtx();
// The change journal of the process.
DaChangeJournal& DaJournal();

// The selection, looked up again on every use.
da_computer* DaCurrentComputer(const DaContext& ctx);
stddisk* DaCurrentDisk(const DaContext& ctx);
holder* DaCurrentHolder(DaContext& ctx);
holder* DaParameterHolder(const DaContext& ctx);

// Selection setters: a disk also selects its computer, a partition its disk.
void DaSelectComputer(DaContext& ctx, da_computer* computer);
void DaSelectDisk(DaContext& ctx, stddisk* disk);
void DaSelectPartition(DaContext& ctx, holder* h);

// The context's working modes: immediate flag and suppression count; unless
// `keepSelection`, the selection goes back to the first computer and the
// parameter data is dropped.
void DaSetModes(DaContext& ctx, bool immediate, std::uint32_t suppression, bool keepSelection);
void DaDropParameterData(DaContext& ctx);

// The last error.
void DaSetLastError(DaContext& ctx, Common::Error error);
// Whether the disk's walk counts it (dynamic disks only with flag 76).
bool DaDiskWalkable(const DaContext& ctx, stddisk* disk);
// Bit of a drive letter ('A' to 'Z') in a computer's free-letter mask: C is
// bit 0, Z bit 23, A and B bits 30 and 31.
inline std::uint32_t DaFreeLetterBit(std::uint8_t letter) { return 1u << ((letter - 67u) & 31u); }

// A text handed to the caller: a NUL-terminated copy made with new[], which
// the caller frees with delete[].
char16_t* DaNewWideText(const std::u16string& text);
char* DaNewNarrowText(const std::string& text);
