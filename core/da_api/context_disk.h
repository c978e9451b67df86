// The disk-wide commands of the façade: clearing a disk or giving it a new
// empty table, copying the master boot record and the sectors behind it or
// the CHS geometry from another disk, the conversion to a dynamic disk, the
// hybrid-MBR setting, the archive check and the copy of a whole disk. Each
// works on the current disk (the destination); a failure is left as the last
// error. Planning queues a planned operation, immediate mode writes at once.
#pragma once

#include <cstdint>

struct DaContext;

// Deletes every partition of the current disk and gives it the empty layout
// of `scheme` (1 raw, 2 MBR, 8 GPT, 0 the disk's current kind), overwriting
// the whole disk `passes` times first. The internal form (the disk copy)
// neither notifies nor queues.
void DaClearDisk(DaContext& ctx, std::uint32_t passes, bool internal, std::uint32_t scheme);

// Modes of the MBR copy (property numbers).
inline constexpr std::uint32_t kCopyMbrKeepOrSource = 62;
inline constexpr std::uint32_t kCopyMbrSourceSignature = 63;
inline constexpr std::uint32_t kCopyMbrOwnSignature = 64;
inline constexpr std::uint32_t kCopyMbrNewSignature = 65;
// Copies sector 0 (boot code, signature as the mode says, entries kept) and
// the sectors before the first partition from disk `source`.
void DaCopyMbr(DaContext& ctx, std::uint32_t source, std::uint32_t mode);
// Takes the sectors per track and heads of disk `source`.
void DaCopyGeometry(DaContext& ctx, std::uint32_t source);
// Converts the current disk to a dynamic disk of the context's disk group.
void DaDeploy(DaContext& ctx, std::uint64_t parameters);
// Stores the disk's hybrid-MBR setting.
void DaToggleBootcamp(DaContext& ctx, std::uint64_t value);
// The stored hybrid-MBR setting of a disk (0 when never set).
std::uint64_t DaBootcampSetting(std::uint32_t diskNumber);
// Checks the metadata of the archive behind the current computer, all of it
// or the points in time of `pitList` (a 32-bit count and that many 32-bit
// PIT indexes; null for none). The list stays the caller's.
void DaCheckArchive(DaContext& ctx, bool now, const std::uint8_t* pitList);
// The most points in time a PIT list may name.
inline constexpr std::uint32_t kDaMaxPitListEntries = 1u << 16;

// Reads the file systems of the current disk's partitions again; 0 when the
// cancel flag stopped it (and `honourCancel` was given), else 1.
std::uint64_t DaCheckDisk(DaContext& ctx, bool honourCancel);

// Copies disk `source` onto the current disk in copy mode `mode` (56 to 60):
// partition by partition for an MBR or GPT source, else sector by sector.
void DaCopyDisk(DaContext& ctx, std::uint32_t source, std::uint32_t mode);

// Copies the disk of the current partition onto disk `destination`, leaving
// out what the context's copy filter names; the destination gets a new
// signature when the source's differs from its own. A failure is left as the
// last error and writes nothing.
void DaCopyEx(DaContext& ctx, std::uint32_t destination);
