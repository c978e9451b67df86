// CRC-64/NVME (polynomial 0xAD93D23594C93659, reflected, initial value and
// final XOR all ones), with which ReFS protects its metadata. One call covers
// one whole buffer.
#pragma once

#include <cstdint>
#include <span>

namespace Codec {

std::uint64_t Crc64(std::span<const std::uint8_t> data);

}  // namespace Codec
