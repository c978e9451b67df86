// The façade's file-replacement list: files of partitions to be replaced by
// other files of the same volume (a driver that is swapped at the commit, a
// configuration file written beside the one in use). Property 77 names the
// file to replace on the current partition, 78 the file that takes its
// place, and 22 applies the list: during planning it queues one planned
// operation, in immediate mode (the commit, which replays 77 and 78 first)
// it replaces the files on the volumes.
//
// A replacement never leaves the volume without the target: the old target
// is renamed aside, the new file renamed in, and only then the aside copy
// removed; when the new file cannot be renamed in, the old one is put back.
// A failed entry goes to the error hook and the next entry is processed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/error.h"

struct DaContext;
class da_computer;
class rio_dir;
class holder;

struct DaFileReplacement {
  std::uint32_t partitionId = 0;
  std::u16string target;  // the file replaced, on the partition's volume
  std::u16string source;  // the file that takes its place; empty: the target is removed
};

// Property 77: a new entry for the current partition.
void DaAddFileReplacement(DaContext& ctx, const std::u16string& target);
// Property 78: the source of the newest entry, unless it has one already.
void DaSetFileReplacementSource(DaContext& ctx, const std::u16string& source);
// Property 22.
void DaApplyFileReplacements(DaContext& ctx);

// Replaces one entry's target below `root`; the failures in the order they
// happened, none on success.
std::vector<Common::Error> DaReplaceFile(rio_dir& root, const DaFileReplacement& entry);

// The first holder of the computer, in model order, whose volume reports
// the system-volume flag; null when none does.
holder* DaFindSystemVolumeHolder(da_computer* computer);
