// What the disk copy and clear of the façade need from the disk model: the
// copy marker of sector 7, the advanced-boot record kept consistent when
// partitions go, clearing a disk to a new empty layout, and range rebasing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/fdisk/table_record.h"

class stddisk;
class holder;
class vol_handler;
class da_computer;

// Zeroes the 8-byte "GATEPART" marker at the start of sector 7; a sector
// without the marker is not written.
Common::Error ClearPartitionMarkerSector(stddisk* disk);

// The advanced-boot record of a disk: the boot code starts `sector` of BIOS
// disk `biosDisk`.
class adv_boot {
 public:
  explicit adv_boot(bool flagsTwo = false) {
    if (flagsTwo) record_.flags = 2;
  }
  adv_boot(const adv_boot&) = delete;
  adv_boot& operator=(const adv_boot&) = delete;
  const AdvBootRecord& Record() const { return record_; }
  AdvBootRecord& Record() { return record_; }

 protected:
  AdvBootRecord record_;
};

class adv_boot_ext : public adv_boot {
 public:
  // mode 1: the record of the disk itself; 0: of the computer's first BIOS disk.
  explicit adv_boot_ext(int mode, bool flagsTwo = false) : adv_boot(flagsTwo), mode_(mode) {}
  virtual ~adv_boot_ext() = default;
  // Takes the target's record when it points into [start, start + length).
  void Capture(stddisk* disk, std::uint64_t start, std::uint64_t length, bool skipFirstBiosDisk);
  void CaptureForHolder(holder* h, bool skipFirstBiosDisk);
  // Stores the record in the target disk and, unless recordOnly, renders
  // sector 0 with it (into sectorCopy when given, else onto the disk).
  Common::Error Write(bool recordOnly, std::uint8_t* sectorCopy = nullptr);
  // Clears a captured record and writes it.
  Common::Error ClearAndWrite(bool recordOnly, bool flagsTwo);
  void SetTarget(stddisk* target) { target_ = target; }
  stddisk* Target() const { return target_; }

 private:
  int mode_;
  stddisk* target_ = nullptr;
};

// Clears the advanced-boot records that point into a partition that goes.
void ClearAdvBootRecordsFor(holder* h, bool recordOnly);

// What a cleared disk keeps: the old signature and the first holder's volume.
struct DiskClearKeeping {
  std::uint32_t oldSignature = 0;
  vol_handler* volume = nullptr;  // one reference
  ~DiskClearKeeping();
};

// First half of clearing a disk: takes the first holder's volume into the
// keeping record, wipes the table when asked and forgets the layout.
Common::Error ClearDiskHolders(stddisk* disk, DiskClearKeeping* keeping, bool runTableClear);
// Second half: the new empty layout of the style (1 raw, 2 MBR, 8 GPT,
// anything else unsupported), the kept volume on its first holder, and a
// rescan (writing when flags bit 0 is set). Flags bit 1 leaves the Microsoft
// reserved partition out of a new GPT.
Common::Error ClearDiskData(std::uint32_t style, stddisk* disk, DiskClearKeeping* keeping, std::uint32_t flags);

// A complete read-only walk that keeps its table record.
void WalkDiskOnce(stddisk* disk);

// True when walks over the disk's current and saved records stand on the
// same positions step by step, end together and read equal table records.
bool DiskLayoutUnchanged(stddisk* disk);

// Copies the holder tree walked from `startRecord` of `disk` into
// `targetRecord` (whose old holders are deleted), for `targetDisk` (the
// walked disk when none is given): every holder copies itself under the copy
// of its parent table, and the walk's record fields follow. The computer
// names where the copies belong; it is not otherwise used here. False, with
// the target record untouched, when the target disk has another sector size
// or is too small for a holder of the layout.
bool CopyHolderTree(da_computer* targetComputer, PartitionTableRecord* targetRecord, stddisk* disk,
                    PartitionTableRecord* startRecord, stddisk* targetDisk = nullptr);

// A counter of the façade with the saved values of its key table.
struct KeyedCounterTable {
  std::uint32_t counter = 0;
  std::uint32_t second = 0;
  std::map<std::u16string, std::uint32_t> saved;
};
// The façade's two counter tables (0 and 1), made on first use with the
// counter at 1; the third table is the holder id source.
KeyedCounterTable& FacadeCounterTable(int which);
// Each table's counter under, and back from, its key "Global" (a missing
// key leaves the counter).
void SaveGlobalCounters();
void RestoreGlobalCounters();
