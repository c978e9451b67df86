// Fuzz target: the StrID reader. The input is a UTF-16 text (two bytes a
// unit); every component is extracted and read with every keyword's field
// reader, then resolved against an empty model.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/da_api/strid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < size && text.size() < kMaxStrIdUnits; i += 2) {
    text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  for (int level = 1; level <= 3; ++level) {
    bool more = false;
    const auto component = GetStrIdComponent(text, level, &more);
    if (!component) continue;
    for (const char* keyword : {"archpit", "hd_gpt", "hd_partsn", "vol_guid"}) {
      (void)ParseHexStrIdField(*component, keyword);
    }
    (void)ParseHexStrIdField(*component, "part_sn", "start");
  }
  StrIdResolution r;
  (void)FindPartitionByStrId(nullptr, text, r);
  return 0;
}
