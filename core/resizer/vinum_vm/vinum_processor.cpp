#include "core/resizer/vinum_vm/vinum_processor.h"

#include <cstring>

#include "core/common/checksum.h"
#include "core/codec/le.h"
#include "core/resizer/generic/header_bytes.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"

namespace resizer {

namespace {
constexpr std::uint64_t kHeaderOffset = 4096;
constexpr std::size_t kHeaderBytes = 120;
constexpr std::uint64_t kMaxConfigCount = 1000000;
constexpr std::size_t kNameBytes = 32;

std::uint64_t LoadBe64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// One header layout: magic, the checks of its numbers, where the drive name
// lies and how many header bytes make its identity.
struct Layout {
  const char* magic;  // 7 characters and a zero byte
  bool bigEndian64;   // 64-bit numbers, big-endian; else little-endian
  bool words32;       // the oldest layout: 32-bit numbers at 0x50 and 0x58
  std::size_t nameAt;
  std::size_t identityBytes;
};
constexpr Layout kLayouts[] = {
    {"VINUM-1", true, false, 0x30, 120},
    {"IN VINO", false, false, 0x30, 120},
    {"IN VINO", false, true, 0x2C, 100},
};

bool Fits(const Layout& layout, const std::uint8_t* h) {
  if (std::memcmp(h, layout.magic, 8) != 0) return false;  // the literal's zero byte included
  if (layout.words32)
    return Codec::LoadLe32(h + 0x50) < kMaxConfigCount && Codec::LoadLe32(h + 0x58) < kMaxConfigCount;
  auto load = [&](std::size_t at) { return layout.bigEndian64 ? LoadBe64(h + at) : Codec::LoadLe64(h + at); };
  return load(8) <= 0xFFFFFFFFu && load(0x58) < kMaxConfigCount && load(0x68) < kMaxConfigCount;
}

}  // namespace

void RegisterVinumProcessor() { RegisterProcessorClass<VinumVmProcessor>(kFSVinum); }

void VinumVmProcessor::ReadSuperblock() {
  const HeaderBytes header = ReadHeaderBytes(*this, kHeaderOffset, kHeaderBytes);
  const std::uint8_t* h = header.at;
  for (const Layout& layout : kLayouts) {
    if (!Fits(layout, h)) continue;
    std::memset(label_, 0, sizeof label_);
    for (std::size_t i = 0; i < kNameBytes; ++i) label_[i] = h[layout.nameAt + i];
    Common::Md5 md5;
    md5.Init();
    md5.Update(h, layout.identityBytes);
    md5.Final(volumeId_);
    blockCount_ = SaturateTo32(fsSectors_);
    return;
  }
  throw InvalidFileSystem(CORVANE_HERE);
}

}  // namespace resizer
