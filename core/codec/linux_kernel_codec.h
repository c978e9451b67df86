// Byte layout of the real-mode header at the start of a Linux/x86 kernel
// image (the boot protocol's setup header): the boot flag that closes the
// first sector, the "HdrS" signature, the protocol version and the pointer to
// the kernel's version text (its value plus 0x200 is the text's offset in
// the image). All little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/codec/record_view.h"

namespace Codec::LinuxKernel {

// The first 0x212 bytes of the image: enough for every field read here.
CODEC_RECORD(SetupHeader, 0x212, Little)
  CODEC_FIELD(BootFlag, std::uint16_t, 0x1FE)
  CODEC_BYTES(Signature, 0x202, 4)
  CODEC_FIELD(ProtocolVersion, std::uint16_t, 0x206)
  CODEC_FIELD(KernelVersionPointer, std::uint16_t, 0x20E)
  CODEC_FIELD(LoadFlags, std::uint8_t, 0x211)
CODEC_END(SetupHeader)
static_assert(SetupHeaderView::kLoadFlagsOffset + 1 == SetupHeaderView::kSize);

inline constexpr std::uint16_t kBootFlag = 0xAA55;
inline constexpr char kSignature[4] = {'H', 'd', 'r', 'S'};
// From this protocol version on the version pointer is there.
inline constexpr std::uint16_t kFirstProtocolWithVersion = 0x1FF;
// The version pointer counts from the second sector.
inline constexpr std::size_t kVersionPointerBase = 0x200;
// LoadFlags bit: the protected-mode code is loaded high (a bzImage).
inline constexpr std::uint8_t kLoadedHigh = 0x01;

}  // namespace Codec::LinuxKernel
