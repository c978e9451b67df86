// The activation file's header, the loader identification of a boot record
// and the boot record template.
//
// The header (the first 37 bytes of "wakg.bin") records the geometry the
// loader was built for (sector and block size) and where the content area
// and the stage file lie inside the file; re-activation reads it and never
// writes it. The identification (type, version, check byte) sits right after
// the boot record's near jump.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/codec/loader/loader_codec.h"
#include "core/common/error.h"

namespace LoaderActivator {

class ActivatorHeader {
 public:
  static constexpr std::size_t kSize = Codec::Loader::ActivationHeaderView::kSize;

  // A new header image: signature and version, nothing else.
  ActivatorHeader();
  bool IsValid() const { return Codec::Loader::IsValidHeader(View()); }

  std::span<std::uint8_t, kSize> Bytes() { return bytes_; }
  Codec::Loader::ConstActivationHeaderView View() const {
    return Codec::Loader::ConstActivationHeaderView(std::span<const std::uint8_t, kSize>(bytes_));
  }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

struct LoaderIdentification {
  std::uint32_t type = 0;     // 0: none; only the low byte is written
  std::uint32_t version = 0;  // only the low 16 bits are written
};

// Writes the identification into a boot-record block: bytes 3 to 6 (type,
// version, 8-bit sum of the three), all zero but the type when the type is 0.
// A block shorter than 7 bytes is left alone: 0x5F0037.
Common::Error WriteBiosLoaderIdentification(std::span<std::uint8_t> block, std::uint32_t blockSize,
                                            const LoaderIdentification& identification);

// The 512 bytes of our boot record program before it is patched.
std::span<const std::uint8_t> BootRecordTemplate();

}  // namespace LoaderActivator
