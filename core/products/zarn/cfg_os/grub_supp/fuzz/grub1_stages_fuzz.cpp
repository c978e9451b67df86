// Reads arbitrary bytes as GRUB legacy's boot code: sector 0 as stage1, the
// rest as a stage image (first sector with its block list, then the stage
// header). Recognition, the header's texts and device field, a
// configuration path written back, the block list read, checked and laid
// out again. Nothing may crash or touch bytes outside the header or the
// list area, and what is written must read back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/products/zarn/cfg_os/grub_supp/grub1.h"

namespace {

namespace Grub1 = zarn::Grub1;
constexpr std::size_t kSector = 512;

void Header(std::vector<std::uint8_t>& stage) {
  const Grub1::HeaderBytes header(stage.data() + Codec::Grub1::kStageHeaderAt, Codec::Grub1::StageHeaderView::kSize);
  (void)Grub1::ReadStage2ConfigText(header);
  (void)Grub1::ReadStage1_5Stage2Path(header);
  const std::size_t field = Grub1::Stage1_5DeviceFieldOffset(header);
  if (field != 0 && field + 4 > header.size()) __builtin_trap();
  const std::vector<std::uint8_t> before = stage;
  const std::string path = "(,2)/boot/grub/menu.lst";
  try {
    Grub1::WriteStageConfigPath(header, path);
  } catch (const Common::Error&) {
    if (stage != before) __builtin_trap();  // refused: nothing written
    return;
  }
  if (Grub1::ReadStage2ConfigText(header) != path) __builtin_trap();
  // Only the header changed.
  if (!std::equal(stage.begin(), stage.begin() + Codec::Grub1::kStageHeaderAt, before.begin())) __builtin_trap();
}

void BlockList(std::vector<std::uint8_t>& stage) {
  std::span<std::uint8_t> first(stage.data(), kSector);
  const std::vector<Grub1::StageBlockListEntry> read = Grub1::ReadStageBlockList(first);
  if (read.size() > Codec::Grub1::kBlockListSlots) __builtin_trap();
  std::vector<Grub1::StageBlockListEntry> list = {{1, 1, 0x800}};
  list.insert(list.end(), read.begin(), read.end());
  (void)Grub1::IsValidStageBlockList(list, kSector);
  (void)Grub1::IsValidStageBlockList(read, 4096);
  const std::vector<std::uint8_t> before = stage;
  try {
    Grub1::WriteStageBlockList(first, list);
  } catch (const Common::Error&) {
    if (stage != before) __builtin_trap();
    return;
  }
  // The entries read back; nothing but the list area changed, and that lies
  // in the first sector's slots.
  if (Grub1::ReadStageBlockList(first) != read) __builtin_trap();
  std::size_t low = kSector;
  for (std::size_t i = 0; i < kSector; ++i) {
    if (stage[i] != before[i]) low = std::min(low, i);
  }
  if (low < kSector && (kSector - low) > 8 * Codec::Grub1::kBlockListSlots) __builtin_trap();
  if (!std::equal(stage.begin() + kSector, stage.end(), before.begin() + kSector)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kSector) return 0;
  (void)Grub1::IsGrub1Stage1(std::span<const std::uint8_t>(data, kSector));
  std::vector<std::uint8_t> stage(data + kSector, data + size);
  const Grub1::StageKind kind = Grub1::KindOfStage(stage);
  if (stage.size() < Codec::Grub1::kMinStageSize) {
    if (kind != Grub1::StageKind::kNone) __builtin_trap();
    return 0;
  }
  Header(stage);
  BlockList(stage);
  return 0;
}
