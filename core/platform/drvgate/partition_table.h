// The partition tables the library reads to find a drive's volumes (MBR with
// its EBR chain, GPT) and the few edits it makes itself (initialise a drive,
// add, delete or extend a partition). Every field read from the disk is checked
// before it is trusted: a table that fails a check is treated as absent.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/codec/gpt_codec.h"
#include "core/platform/drvgate/drvgate.h"

namespace drvgate::detail {

struct Partition {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::uint32_t number = 0;        // MBR 1-4 primary, 5.. logical; GPT entry index + 1
  bool gpt = false;
  std::uint8_t mbrType = 0;
  std::uint8_t typeGuid[16] = {};
  std::uint8_t uniqueGuid[16] = {};
  std::uint64_t attributes = 0;
  char16_t name[36] = {};
  std::uint64_t ebrSector = 0;     // logical partitions: the EBR holding the entry
};

struct PartitionTable {
  enum Style { kRaw, kMbr, kGpt } style = kRaw;
  std::uint32_t mbrSignature = 0;
  std::uint8_t diskGuid[16] = {};
  std::vector<Partition> partitions;
  // MBR extended partitions: no volumes, but the kernel lists them too.
  std::vector<Partition> containers;
  // GPT: the header of the copy that was read and the entry array, for
  // rewriting both copies.
  Codec::GptHeader gptHeader;
  std::vector<std::uint8_t> gptEntries;
  std::uint64_t backupHeaderLba = 0;
  std::uint64_t backupEntriesLba = 0;
  std::uint64_t primaryEntriesLba = 0;
};

using SectorRead = std::function<Status(std::uint64_t sector, std::uint32_t count, void* buffer)>;
using SectorWrite = std::function<Status(std::uint64_t sector, std::uint32_t count, const void* buffer)>;

struct Disk {
  std::uint32_t sectorSize = 512;
  std::uint64_t sectorCount = 0;
  SectorRead read;
  SectorWrite write;
};

// Reads the table; an unreadable or damaged table gives style kRaw.
PartitionTable ReadPartitionTable(const Disk& disk);

// Writes an empty MBR (with the signature) or an empty GPT with `entries` entries.
Status WriteEmptyMbr(const Disk& disk, std::uint32_t signature);
Status WriteEmptyGpt(const Disk& disk, const std::uint8_t diskGuid[16], std::uint32_t entries);

// Table edits; `table` is what ReadPartitionTable gave for the disk.
Status AddPartition(const Disk& disk, const PartitionTable& table, const CreateVolume& create);
Status DeletePartition(const Disk& disk, const PartitionTable& table, std::uint32_t number);
Status ResizePartition(const Disk& disk, const PartitionTable& table, std::uint32_t number,
                       std::uint64_t newCount);

// Partition types the system gives a drive letter to.
bool TakesLetter(const Partition& partition);

}  // namespace drvgate::detail
