// The partition-table work of turning a basic disk into a dynamic one and
// back: searches over a disk's GPT partitions, the Microsoft reserved area
// of a GPT disk, the LDM partitions a converted disk gets (MBR type 0x42, or
// the GPT LDM metadata and data partitions) and their removal. Every edit
// goes to the MBR and GPT drivers below the LDM layer and stays in their
// memory until the conversion commits them, once, after everything was
// planned and the private region written.
#pragma once

#include <cstdint>
#include <optional>

#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ps_driver.h"

namespace Fdisk {

class PSMbrDriver;
class PSGptDriver;

inline constexpr std::int32_t kLdmMbrPartitionType = 0x42;
// Partitions of the disk makers' own (diagnostics, utilities, hibernation)
// that never become volumes: 0x12, 0x84, 0xA0, 0xDE and 0xFE.
bool IsVendorMbrType(std::int32_t type);

// A request naming one portion by its id.
NamedVars::Bag LdmPortionRequest(ObjectId id);
// An MBR partition of `type` made through `driver` (aligned to the
// driver's rules only when `aligned`), then made the active one when
// `boot` is set; the new portion's id, or the driver's error.
Common::Result CreateLowerPartition(PSDriver& driver, ObjectId diskId, std::uint64_t start, std::uint64_t size,
                                    bool primary, bool boot, std::int32_t type, bool aligned);

// Conditions of FindGptPortion, combined freely. The start conditions are
// ignored while the filter's start is 0, the length ones while its length is.
enum LdmGptFilterFlags : std::uint32_t {
  kLdmStartsBefore = 0x01,
  kLdmStartsAfter = 0x02,
  kLdmLengthEquals = 0x04,
  kLdmShorter = 0x08,
  kLdmLonger = 0x10,
  kLdmTypeEquals = 0x20,
  kLdmIsFree = 0x40,
  kLdmIsNotFree = 0x80,
};

struct LdmGptPortionFilter {
  Guid type;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::uint32_t flags = 0;
};

// A portion of a driver's layer: its id and what it is.
struct LdmFoundPortion {
  ObjectId id = 0;
  LdmLowerPortion what;
};

// The first portion of `layer`, in map order, that is a GPT partition or
// free range of `diskId` and meets every condition of the filter.
std::optional<LdmFoundPortion> FindGptPortion(const PortionMap& layer, ObjectId diskId,
                                              const LdmGptPortionFilter& filter);

// The MBR and GPT drivers of a factory (either may be absent).
struct LdmTableDrivers {
  PSMbrDriver* mbr = nullptr;
  PSGptDriver* gpt = nullptr;
};
LdmTableDrivers FindTableDrivers(PSDriverFactory& factory);
// Reads every table below the LDM layer from the disks again: edits that
// were not committed are dropped.
void ReloadTableDrivers(PSDriverFactory& factory);
// The layer right below the LDM layer as the drivers now show it.
const PortionMap& LayerBelowLdm(PSDriverFactory& factory);

// The reserved area TryCreateMSReservedArea chose: the start of the disk's
// first GPT portion, the area [start, end) and the GPT driver of the disk.
struct LdmReservedArea {
  std::uint64_t firstStart = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  PSGptDriver* driver = nullptr;
};

// Chooses the Microsoft reserved area of a GPT disk without one: 32 MiB (on
// disks below 16 GiB) or 128 MiB at the start of a free first portion, else
// up to that much at the end of a free last portion of at least `minimum`
// sectors; an area longer than `minimum` gets its reserved partition (in the
// driver's memory). 0x10901C when there is no such region.
Common::Error TryCreateMSReservedArea(const LdmDisk& disk, PSDriverFactory& factory, std::uint64_t minimum,
                                      LdmReservedArea& out);

// A GPT partition of the reserved, LDM metadata or LDM data type over
// exactly [start, start + length), made in the driver's memory. The range
// must lie inside one free portion of the disk, else `noRoom` is returned
// and nothing is made.
Common::Error CreateGptSystemPartition(PSGptDriver& driver, ObjectId diskId, std::uint64_t start,
                                       std::uint64_t length, bool metadata, bool reserved, Common::MessageId noRoom);

// Deletes the disk's LDM data and metadata partitions in the GPT driver's
// memory; the first failure is returned.
Common::Error RemoveLdmGptPartitions(const LdmDisk& disk, PSDriverFactory& factory);
// Deletes the disk's MBR partitions of type 0x42 and writes the table, then
// clears sector 6 and both PRIVHEAD copies of the private region. The table
// is written first: when it cannot be, the disk keeps its headers and stays a
// whole dynamic disk, and the failure is returned. `tableWritten` (when
// given) tells the caller whether the table was written, that is whether a
// failure came from clearing a PRIVHEAD copy of a disk no longer dynamic.
Common::Error RemoveMbrPartitionsAndPrivHeads(LdmDisk& disk, PSDriverFactory& factory, bool* tableWritten = nullptr);

}  // namespace Fdisk
