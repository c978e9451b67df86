// The layout rebuild that ends every edit: the disks are walked again
// (writing changed tables when asked), free-space holders are recomputed
// between the occupied ranges and the alignment-check switches refreshed.
#pragma once

#include <cstdint>

#include "core/fdisk/align.h"

class da_computer;
class stddisk;
class holder;

// RebuildHolderLists with mode 2 when `write` and 1 when `collapse` is 1.
// Returns the failure flag (a table write failed).
bool RescanHoldersWithFlags(da_computer* computer, bool write, stddisk* disk, int collapse, bool* failed);
// Rebuilds the present disks of the computer (or only `disk` without a
// computer); false when the computer refuses (absent or in error).
bool RebuildHolderLists(da_computer* computer, std::uint32_t mode, stddisk* disk, bool* failed);
// Rebuilds the computer's disks without writing (collapsing empty EBRs when
// `fromSaved`); a disk of no computer is rebuilt on its own.
void RescanChangedDisks(da_computer* computer, bool fromSaved, stddisk* diskWithoutComputer = nullptr);
// Turns on the disk's alignment-check switches that its table layout allows.
void RefreshDiskAlignmentState(stddisk* disk);
// Releases every placeholder of the computer's present disks (giving kept
// letters back to the saved free-letter mask) and rebuilds when any was held.
void ReleasePlaceholders(da_computer* computer);

// Whether a partition placed in this free-space holder keeps the alignment
// rules of `mode` (0, 1, 2) and the setting.
bool CheckAlignment(holder* h, int mode, const AlignmentSetting& setting);
// 3 megabyte, 1 CHS, 2 mixed, 0 none; 80 without a holder or disk.
int DetectAlignment(holder* h);

// Rewrites the type bytes of visible FAT partitions (0x0B, or the FAT-type
// hook's choice for FAT12/16) and extended links (0x05); with `useLba` the
// ones that scheme-3 systems can reach only past the CHS boundary get the LBA
// types again. Null filters mean every computer or disk. Answers the result
// of the closing rebuild.
bool NormalizePartitionTypes(da_computer* computer, bool useLba, stddisk* disk, bool markChanged);
