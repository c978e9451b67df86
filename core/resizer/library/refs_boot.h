// The two boot-sector rules of ReFS volumes that the drivers and the ReFS
// resizer share: the 16-bit boot checksum and the accepted cluster sizes.
#pragma once

#include <cstdint>
#include <span>

namespace resizer {

// The running 16-bit checksum over `bytes`: for each byte the value is rotated
// right by one bit and the byte added (mod 2^16), starting from `start`. An
// empty range returns `start`. The boot sector's checksum runs from 0 over
// bytes 3..21 and continues over bytes 24 up to the FSRS length.
std::uint16_t ReFSBootChecksum(std::uint16_t start, std::span<const std::uint8_t> bytes);

// Cluster sizes a ReFS volume may have: 4096 and 65536 bytes.
bool IsValidReFSClusterSize(std::uint64_t bytes);

}  // namespace resizer
