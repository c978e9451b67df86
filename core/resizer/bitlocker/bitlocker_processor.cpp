/*
 * Recognises a BitLocker volume by comparing 16 bytes at offset 0xA0 with a fixed identifier, and
 * throws InvalidFileSystem if they differ.
 */
#include "core/resizer/bitlocker/bitlocker_processor.h"

#include <cstring>

#include "core/resizer/generic/header_bytes.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"

namespace resizer {

namespace {
constexpr std::uint64_t kIdentifierOffset = 0xA0;
// 4967D63B-2E29-4AD8-8399-F6A339E3D000 in GUID byte order; the last byte may
// also be 01.
constexpr std::uint8_t kIdentifier[15] = {0x3B, 0xD6, 0x67, 0x49, 0x29, 0x2E, 0xD8, 0x4A,
                                          0x83, 0x99, 0xF6, 0xA3, 0x39, 0xE3, 0xD0};
}  // namespace

void RegisterBitLockerProcessor() { RegisterProcessorClass<BitlockerProcessor>(kFSBitLocker); }

void BitlockerProcessor::ReadSuperblock() {
  const HeaderBytes header = ReadHeaderBytes(*this, kIdentifierOffset, 16);
  // The sixteenth byte is tested apart from the table because two values pass: 0 and 1 are
  // accepted, 2 and above refused.
  if (std::memcmp(header.at, kIdentifier, sizeof kIdentifier) != 0 || header.at[15] > 1)
    throw InvalidFileSystem(CORVANE_HERE);
}

}  // namespace resizer
