// Reads arbitrary bytes as a GRUB 2 BIOS core image (first sector, then the
// boot information): the layout test, the compressed part's search and
// sizes, its decoding under the size cap, and the module walk that finds the
// prefix. Nothing may crash or read outside the bytes, and a prefix that is
// stored must read back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/products/zarn/cfg_os/grub_supp/grub2.h"
#include "core/products/zarn/cfg_os/grub_supp/grub2_internal.h"
#include "core/products/zarn/cfg_os/grub_supp/grub2_v200_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kSector = 512;
  std::vector<std::uint8_t> image(data, data + size);
  // The module walk on the raw bytes.
  if (auto module = zarn::Grub2::FindPrefixModule(image.data(), image.size())) {
    if (module->offset + module->length > image.size()) __builtin_trap();
  }
  if (image.size() <= kSector) return 0;
  std::shared_ptr<zarn::Grub2::BootInformation> record;
  try {
    record = zarn::Grub2::BootInformation::Create(image.data() + kSector, image.size() - kSector > kSector
                                                                               ? kSector
                                                                               : image.size() - kSector,
                                                  true);
  } catch (const Common::Error&) {
    return 0;
  }
  std::vector<std::uint8_t> payload;
  if (record->IsCompressed()) {
    try {
      const zarn::Grub2::CompressedPart part = record->FindCompressedData(image.data() + kSector, image.size() - kSector);
      if (part.uncompressedSize > zarn::Grub2::kMaxDecompressedSize) __builtin_trap();
      payload = zarn::Grub2::DecompressGrub2Data(image, kSector + part.offset, part.compressedSize,
                                                 part.uncompressedSize);
    } catch (const Common::Error&) {
      return 0;
    }
    record->SetDecompressedData(payload.data(), payload.size(), false);
  }
  (void)record->GetInstallPartition();
  (void)record->GetPrefix();
  const std::string next = "(,2)/boot/grub";
  if (record->SetPrefix(next) && record->GetPrefix() != next) __builtin_trap();
  record->SetInstallPartition(-2);
  return 0;
}
