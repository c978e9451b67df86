// Names of partitions, volumes and file systems as the holders and the
// commit's progress texts show them.
#pragma once

#include <cstdint>

#include "processor/utils/string.h"

namespace DaProcessor {

using Processor::String;

// The catalogue name of a file-system kind; kind 14 reads "FAT12" with width
// 12, "FAT16" otherwise.
String FileSystemKindName(std::int32_t kind, std::int32_t fatWidth);
// "0x07 (NTFS)": the type byte in hexadecimal and its name ("Unknown").
String PartitionTypeText(std::uint8_t type);
// The kind's name when the type fits it ("FAT32 (LBA)"), else
// "FS: {0} Partition: {1}", else the type text.
String FileSystemAndTypeText(std::uint8_t type, std::int32_t kind);
// The label of the façade's current partition (empty when none).
String SelectedPartitionLabel();
// Device-style names of a partition (0: the current selection): style 0 the
// display name, 1 "d(n)p(m)", 2 the system or "hd"/"sd" name. False for
// other styles.
bool PartitionDeviceName(String& out, std::int32_t style, std::uint64_t objectId);
// The name in "Locking partition {0}...": the drive letter and ":", or disk
// and partition number ("1-3").
bool PartitionDisplayName(String& out, std::uint64_t objectId);
// The shell's name of its special folder; the program has no shell, so the
// text stays as it is.
bool ShellSpecialFolderName(String& out);
// A whole percentage; 0 reads "less than 1".
String PercentText(std::uint64_t percent);

}  // namespace DaProcessor
