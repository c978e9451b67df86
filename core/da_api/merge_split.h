// The façade's merge and split commands (properties 90 to 93 and 107 to
// 112): a merge moves every file of a source partition into the current one
// and deletes the source; a split cuts a new partition out of the current one
// and moves chosen files into it. The commands own the operation object,
// check their preconditions, pass parameters and paths to it and, by the
// context's state, let it check (temporary mode), plan its result into the
// model (planning and ordinary edits) or commit it (immediate mode).
//
// The operations themselves live a layer up (core/da_api/operation) and are
// reached through the DaFileOperation interface and a factory that the
// program installs; without one, creating an operation fails with
// "Split/merge: Unknown error.".
//
// Parameter blocks are length-prefixed (a 32-bit total length, then the
// contents). Blocks handed to a command stay the caller's; blocks the
// commands return are made with new[] and freed by the caller with delete[].
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/da_api/engine.h"

struct DaContext;

// The lengths of the operations' parameter blocks, length word included:
// the merge's measure (GetParams, taken back by SetResult) and its check
// results (GetCheckParams, SetCheckParams), the split's three layouts and its
// check results.
inline constexpr std::uint32_t kMergeParamsBlockBytes = 13;
inline constexpr std::uint32_t kMergeCheckBlockBytes = 41;
inline constexpr std::uint32_t kSplitParamsBlockBytes = 77;
inline constexpr std::uint32_t kSplitCheckBlockBytes = 58;

// The length of the block a merge or split command takes by address
// (merge_params, merge_start, split_init, split_params, split_start); 0 for
// a command that takes none.
std::uint32_t DaParameterBlockBytes(std::uint32_t number);

// What the operation counted among the files it gathered.
struct DaFileOperationCounts {
  std::uint32_t sparse = 0;
  std::uint32_t links = 0;  // symbolic links and reparse points
  std::uint32_t encrypted = 0;
  std::uint32_t compressed = 0;
};

class DaFileOperation {
 public:
  virtual ~DaFileOperation() = default;

  // The reason the operation cannot run (none when it can); `first` for the
  // check of the first call.
  virtual Common::Error Check(bool first) = 0;
  // The result of the operation shown in the model; 0 when it failed.
  virtual std::uint64_t Plan() = 0;
  // The operation carried out on the disks; 0 when it failed.
  virtual std::uint64_t Commit() = 0;
  // What made the last commit fail, in the operation's own words; none when
  // it has nothing to say.
  virtual Common::Error Failure() { return {}; }
  // The planned work, for the planned-operation list.
  virtual std::uint64_t GetResult() = 0;
  virtual std::uint8_t* GetParams() = 0;
  virtual void SetResult(const std::uint8_t* block) = 0;
  virtual std::uint8_t* GetCheckParams() = 0;
  virtual void SetCheckParams(const std::uint8_t* block) = 0;
  virtual DaFileOperationCounts GetCounts() = 0;
  // Sectors in use after the operation: of the partition that stays (the
  // merge's destination, the split's shrunk partition), and of the split's
  // new partition.
  virtual std::uint64_t UsedSectorsAfter() = 0;
  virtual std::uint64_t NewPartitionUsedSectors() = 0;

  virtual void AddPath(const std::u16string& path) = 0;
  virtual void AddExclusion(const std::u16string& path) = 0;
  virtual void SetDestinationFolder(const std::u16string& path) = 0;
  // Merge: the partition whose files move and which is deleted.
  virtual void SetSource(std::uint64_t holderId) = 0;
  virtual std::uint64_t SourceId() const = 0;
  // Split: the share of the partition's space that the new partition takes.
  virtual void SetFraction(float fraction) = 0;
};

enum class DaFileOperationKind { kMerge, kSplit };
// Makes an operation of that kind over the current partition (null when it
// cannot); `progress` is the façade's progress hook.
using DaFileOperationFactory = std::unique_ptr<DaFileOperation> (*)(DaFileOperationKind kind,
                                                                   DaProgressHook progress);
void DaSetFileOperationFactory(DaFileOperationFactory factory);

// The commands. Each leaves its failure as the last error; the result is
// the set call's result.
std::uint64_t DaMergeInit(DaContext& ctx, std::uint64_t sourceId);
void DaMergeSetParams(DaContext& ctx, const std::uint8_t* block);
void DaMergeSetPath(DaContext& ctx, const std::u16string& folder);
std::uint64_t DaMergeStart(DaContext& ctx, const std::uint8_t* block);
std::uint64_t DaMergeGetParams(DaContext& ctx);
std::uint64_t DaSplitInit(DaContext& ctx, const std::uint8_t* block);
void DaSplitAddPath(DaContext& ctx, const std::u16string& path);
void DaSplitDelPath(DaContext& ctx, const std::u16string& path);
void DaSplitSetParams(DaContext& ctx, const std::uint8_t* block);
void DaSplitSetPercent(DaContext& ctx, std::uint64_t hundredths);
std::uint64_t DaSplitStart(DaContext& ctx, const std::uint8_t* block);
std::uint64_t DaSplitGetParams(DaContext& ctx);

// Set while an operation plans its result into the model.
bool DaPlanRunning();
// Destroys the operations still held (context reset).
void DaDropFileOperations();
