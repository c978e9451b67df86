// Decodes an MBR/EBR sector and every CHS triple in it, in both layouts.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/codec/mbr_codec.h"

// Fits input of any length to one sector, cut or zero-padded, so even an empty input runs every
// step below.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> sector(Codec::kMbrSize);
  if (size) std::memcpy(sector.data(), data, size < sector.size() ? size : sector.size());
  auto mbr = Codec::DecodeMbrSector(sector.data());
  // Starts zeroed, not as a copy of the input, so a nonzero byte the encoder leaves out fails the
  // comparison.
  std::vector<std::uint8_t> again(Codec::kMbrSize);
  Codec::EncodeMbrSector(mbr, again.data());
  if (again != sector) __builtin_trap();  // the layout must round-trip exactly
  for (const auto& e : mbr.entries) {
    for (bool standard : {true, false}) {
      auto first = Codec::DecodeChsTriple(e.chsFirst.data(), standard);
      auto last = Codec::DecodeChsTriple(e.chsLast.data(), standard);
      (void)Codec::ChsToLba(first, 254, 63);
      (void)Codec::ChsToLba(last, 254, 63);
    }
    std::uint8_t triple[3];
    // The triple is not compared with anything; this only runs the conversion on whatever start
    // sector the input holds.
    Codec::EncodeChsTriple(Codec::LbaToChs(e.firstLba, 254, 63), 254, 63, triple);
  }
  return 0;
}
