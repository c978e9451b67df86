// The façade's backup: disks and partitions carry backup marks, the
// planned-operation list can show what a backup of the marks would do, and a
// commit hands every marked disk, volume group and partition, in the order of
// one walk over the model, to a backup image builder of the host and asks it
// to write the image. The builder is the host's; the façade only describes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/da_api/archive_records.h"
#include "core/fdisk/descriptor.h"
#include "core/fdisk/holder_bootvars.h"
#include "core/fdisk/queries.h"
#include "core/resizer/generic/partition_parameters.h"

struct DaContext;
class stddisk;
class smart_op_disk;
class file_object;
class ResizerCallback;

// Backup modes of a disk (175) and of a partition (178).
inline constexpr std::uint32_t kBackupModeNone = 0;
inline constexpr std::uint32_t kBackupModePlain = 1;
inline constexpr std::uint32_t kBackupModeWhole = 2;  // whole-partition copies
inline constexpr std::uint32_t kBackupModeGaps = 3;   // disk: with the areas outside partitions; partition: excluded
inline constexpr std::uint32_t kBackupModeDisk = 4;   // disk: one region over the whole disk
inline constexpr std::uint32_t kBackupModeFiles = 5;  // partition: its files (local computer)

// The mode that counts for a partition, from its disk's mode and its own.
std::uint32_t DaEffectiveBackupMode(std::uint32_t diskMode, std::uint32_t partitionMode);

// What the builder calls back during its commit: type 0 announces the disk
// part, 1 a partition, 2 the file part; the worker value goes to the edit hook.
class DaBackupCommitCallback {
 public:
  virtual ~DaBackupCommitCallback() = default;
  virtual void OnCommitStep(std::uint32_t type, std::uint32_t worker) = 0;
};

// The host's image builder. The add calls' answers are not examined: the
// builder reports its trouble through Commit. A partition comes with its
// file-system record's parameters (for a partition seen through a disk of
// scheme 0xEE, moved onto that disk) and its descriptor.
class DaBackupImageBuilder {
 public:
  virtual ~DaBackupImageBuilder() = default;
  // The host's parameter block (as stored through 177), before anything is added.
  virtual void SetParameters(std::span<const std::uint8_t> parameters) = 0;
  // `regions` is null when the disk passes no region list.
  virtual void AddDisk(std::uint32_t diskNumber, stddisk* disk, const DaDiskRecord& record,
                       const std::vector<DiskRegion>* regions, bool location) = 0;
  virtual void AddGroupDisks(const DaGroupRecord& record) = 0;
  // `snapshotParameters` is the text stored through 224 (null when none was
  // stored): how the host is to take the source's snapshot.
  virtual void AddPartitionFromSource(std::uint32_t id, smart_op_disk* source, const resizer::PartitionParameters& params,
                                      const PartitionDescriptor& descriptor, bool location,
                                      const std::u16string* snapshotParameters) = 0;
  virtual void AddPartition(std::uint32_t id, const resizer::PartitionParameters& params,
                            const PartitionDescriptor& descriptor, bool location) = 0;
  virtual void AddPartitionFiles(std::uint32_t id, const resizer::PartitionParameters& params,
                                 const PartitionDescriptor& descriptor) = 0;
  // Writes the image. `cancel` stays valid during the call and is set when
  // the client asks to stop; `progress` is null without a progress hook.
  virtual Common::Error Commit(const std::uint8_t* cancel, DaBackupCommitCallback& callback,
                               ResizerCallback* progress) = 0;
  // Where the image goes (null: nowhere the model knows), and whether the
  // partition it lies on must be left out.
  virtual file_object* GetLocation() = 0;
  virtual bool ExcludesLocation() = 0;
  // The firmware boot entries that point at a partition passed before.
  virtual Common::Error AddBootVariables(std::uint32_t id, const std::vector<BootEntryInformation>& entries) = 0;
};

// The marks.
void DaSetPartitionBackupMode(std::uint32_t holderId, std::uint32_t mode);
std::uint32_t DaPartitionBackupMode(std::uint32_t holderId);
// Whether any partition would be passed to a builder.
bool DaBackupAnythingMarked();
// Clears every mark and the stored parameters, and gives back the volume
// locks the backup took.
void DaDiscardBackup(DaContext& ctx);
// Empties the planned-operation list and, for `on`, fills it with the
// backup's entries; stores the op mode.
void DaSetBackupOpMode(bool on);
bool DaBackupOpMode();
// Stored values: the host's parameter block (177: the address of a block that
// begins with its own 32-bit size, copied; 0 drops it), the snapshot
// parameters (224: a text, copied) and the auto-close setting (173). A block
// that is too short or too large is refused (false).
bool DaSetBackupParameters(std::uint64_t address);
// The stored copy's address (0 for none).
std::uint64_t DaBackupParameters();
bool DaSetSnapshotParameters(std::uint64_t address);
void DaSetBackupAutoClose(bool on);
bool DaBackupAutoClose();
// Hands the marked objects to the builder and commits it; the marks are
// cleared afterwards whatever the outcome. Failures are the last error.
void DaCommitBackup(DaContext& ctx, DaBackupImageBuilder* builder);
// Everything back to the start (the engine's reset).
void DaResetBackup(DaContext& ctx);
