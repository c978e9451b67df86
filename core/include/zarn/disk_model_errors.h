// Errors of the OS-side disk model (facility 0x60) and the constructors that
// every implementation of the model raises them with. Their texts are fixed
// English, built at the raising site, never taken from the catalogue.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/common/error.h"
#include "messages/core_products_zarn_ids.h"  // the model's error ids, Msg::Id::Zarn…

namespace zarn {

// Sector operation codes of the model's IoOp (those of Fdisk::SimpleDisk).
inline constexpr std::uint32_t kModelRead = 2;
inline constexpr std::uint32_t kModelWrite = 3;

// 0x600000 "Unsupported"; the raising site names the operation.
inline Common::Error UnsupportedError(const Common::ErrorLocation& where) {
  return Common::Error::ErrorA(where, Msg::Id::ZarnUnsupported, "Unsupported");
}

inline Common::Error InvalidBootsectorError(const Common::ErrorLocation& where) {
  return Common::Error::ErrorA(where, Msg::Id::ZarnInvalidBootsector, "Invalid bootsector");
}

// 0x600002 with its text (an activation without a BIOS number), or without
// one (a walk that has no workspace, computer, disk or iterator).
inline Common::Error NoBiosNumberError(const Common::ErrorLocation& where) {
  return Common::Error::ErrorA(where, Msg::Id::ZarnNoBiosNumber, "Disk doesn't have BIOS number");
}
inline Common::Error WalkError(const Common::ErrorLocation& where) {
  return Common::Error::ErrorNoText(where, Msg::Id::ZarnNoBiosNumber);
}

inline Common::Error NotFoundError(const Common::ErrorLocation& where) {
  return Common::Error::ErrorNoText(where, Msg::Id::ZarnNotFound);
}

inline Common::Error NoMatchError(const Common::ErrorLocation& where) {
  return Common::Error::ErrorNoText(where, Msg::Id::ZarnNoMatch);
}

// "Read error: disk 2 (local), partition 1, sector 4096" ("Write" for every
// operation but a read).
inline Common::Error SectorIoError(const Common::ErrorLocation& where, std::uint32_t operation, std::int32_t disk,
                                   bool local, std::int32_t partition, std::int64_t sector) {
  char text[128];
  std::snprintf(text, sizeof text, "%s error: disk %d (%s), partition %d, sector %lld",
                operation == kModelRead ? "Read" : "Write", disk, local ? "local" : "archive", partition,
                static_cast<long long>(sector));
  return Common::Error::ErrorA(where, Msg::Id::ZarnSectorIo, text);
}

// `position`: the engine disk's place in the engine's list of disks, from 1.
inline Common::Error DiskLockError(const Common::ErrorLocation& where, std::uint32_t position) {
  const std::string text = "Smart lock disk " + std::to_string(position) + " error";
  return Common::Error::ErrorA(where, Msg::Id::ZarnDiskLock, text.c_str());
}

inline Common::Error NoDiskObjectError(const Common::ErrorLocation& where, std::uint64_t diskNumber) {
  const std::string text = "Disk " + std::to_string(diskNumber) + " is not contain disk object";
  return Common::Error::ErrorA(where, Msg::Id::ZarnNoDiskObject, text.c_str());
}

// Each UTF-16 unit of the identifier is cut to its low byte.
inline Common::Error StridNotResolvedError(const Common::ErrorLocation& where, const std::u16string& strid) {
  std::string text = "Unable to resolve strid: ";
  for (char16_t c : strid) text += static_cast<char>(c & 0xFF);
  return Common::Error::ErrorA(where, Msg::Id::ZarnStridNotResolved, text.c_str());
}

inline Common::Error LabelNotSetError(const Common::ErrorLocation& where) {
  return Common::Error::ErrorNoText(where, Msg::Id::ZarnLabelNotSet);
}

}  // namespace zarn
