// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum of ext4
// metadata and of other formats' records: the processor's CRC-32C
// instruction when it has one, else a slicing-by-8 table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Codec {

// The finished form: start with 0; a result passed in again continues over
// more data.
std::uint32_t Crc32cUpdate(const void* data, std::size_t length, std::uint32_t crc);
// The table path alone, for tests that check it against the instruction.
std::uint32_t Crc32cUpdateSoftware(const void* data, std::size_t length, std::uint32_t crc);

}  // namespace Codec
