// Reads a sector as the recovery loader's records: MBR record, activation
// header, boot record's patch-record position and level-2 table head. A
// sealed header or record must check as valid.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/codec/loader/loader_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace L = Codec::Loader;
  std::vector<std::uint8_t> sector(512);
  if (size) std::memcpy(sector.data(), data, size < sector.size() ? size : sector.size());
  (void)L::IsLoaderMbr(sector, true);
  (void)L::IsLoaderMbr(sector, false);
  const std::size_t p = L::PatchFieldsPosition(std::span<const std::uint8_t>(data, size));
  if (p >= 74 && p + 12 <= sector.size()) (void)Codec::ViewOver<L::ConstPatchRecordView>(sector.data() + p - 72).Level2Sector();
  (void)Codec::ViewOver<L::ConstLevel2TableView>(sector.data()).MapIndexCluster(121);
  const L::ActivationHeaderView header = Codec::ViewOver<L::ActivationHeaderView>(sector.data());
  std::memcpy(header.Signature().data(), L::kHeaderSignature, 4);
  header.SetVersion(L::kHeaderVersion);
  L::SealHeader(header);
  if (!L::IsValidHeader(L::ConstActivationHeaderView(header.Bytes()))) __builtin_trap();
  return 0;
}
