/*
 * Implements the newest boot information layout, whose prefix is a module inside the decompressed
 * part of the core image. FindCompressedData finds the compressed part by a marker and takes its
 * sizes from the header; the caller then hands the unpacked bytes to SetDecompressedData. From
 * then on the prefix calls locate the module through FindPrefixModule, which walks the module
 * area, and edit it in place. The position found is kept until other decompressed bytes are set.
 */
#include "core/products/zarn/cfg_os/grub_supp/grub2_v200_internal.h"

#include <algorithm>
#include <cstring>

#include "core/codec/grub2_bios_codec.h"
#include "core/common/message_catalog.h"
#include "messages/core_file.h"

namespace zarn::Grub2 {

namespace G = Codec::Grub2;
using Codec::ViewOver;

// The answer is an offset from bytes, and the first match wins.
std::optional<std::size_t> FindV3Marker(const std::uint8_t* bytes, std::size_t length) {
  const std::uint8_t* end = bytes + length;
  const std::uint8_t* at = std::search(bytes, end, std::begin(G::kV3Marker), std::end(G::kV3Marker));
  if (at == end) return std::nullopt;
  return static_cast<std::size_t>(at - bytes);
}

std::optional<ModuleData> FindPrefixModule(const std::uint8_t* bytes, std::size_t length) {
  // The module area: the first 4-byte aligned head whose total size fits.
  std::size_t area = 0;
  std::size_t areaSize = 0;
  bool found = false;
  // The length test guards the subtraction: with fewer bytes than one info head, length - kSize
  // would wrap and the loop would read past the end.
  for (std::size_t at = 0; length >= G::ModuleInfoView::kSize && at <= length - G::ModuleInfoView::kSize; at += 4) {
    const auto info = ViewOver<G::ConstModuleInfoView>(bytes + at);
    // The magic alone could occur by chance in code, so the head size and a total size that fits
    // the remaining bytes are required too.
    if (info.Magic() == G::kModuleInfoMagic && info.HeadSize() == G::ModuleInfoView::kSize &&
        info.TotalSize() >= G::ModuleInfoView::kSize && info.TotalSize() <= length - at) {
      area = at;
      areaSize = info.TotalSize();
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  // The modules: each head's size leads to the next one, inside the area.
  const std::size_t end = area + areaSize;
  std::size_t at = area + G::ModuleInfoView::kSize;
  while (end - at >= G::ModuleHeadView::kSize) {
    const auto head = ViewOver<G::ConstModuleHeadView>(bytes + at);
    const std::size_t size = head.Size();
    // A size smaller than the head would stall or misalign the walk, and a size of 0 would repeat
    // it forever. Stopping here also keeps at from passing end, so end - at cannot wrap.
    if (size < G::ModuleHeadView::kSize || size > end - at) break;
    // The result leaves out the module's head: offset and length cover only the text and its
    // padding.
    if (head.Type() == G::kPrefixModule) return ModuleData{at + G::ModuleHeadView::kSize, size - G::ModuleHeadView::kSize};
    at += size;
  }
  return std::nullopt;
}

namespace {

class BootInformationVer3 : public BootInformation {
 public:
  BootInformationVer3(std::uint8_t* bytes, std::size_t length, bool copy) { header_.Hold(bytes, length, copy); }
  // This layout has no install partition field, so the getter gives -1 and the setter does
  // nothing.
  std::int32_t GetInstallPartition() override { return -1; }
  void SetInstallPartition(std::int32_t) override {}
  bool SetPrefix(const std::string& prefix) override {
    const std::optional<ModuleData> module = Module();
    if (!module) return false;
    if (prefix == GetPrefix()) return true;
    // The module cannot grow, as the next one follows directly; a longer prefix is refused before
    // anything is written.
    if (module->length < prefix.size()) return false;
    std::uint8_t* data = decompressed_.data() + module->offset;
    std::memset(data, 0, module->length);
    std::memcpy(data, prefix.data(), prefix.size());
    // Reached only when the text really changed; a prefix that was already there leaves the header
    // as it is.
    View().SetRedundancy(0);
    return true;
  }
  std::string GetPrefix() override {
    const std::optional<ModuleData> module = Module();
    if (!module) return {};
    return TextUpToZero(decompressed_.data() + module->offset, module->length);
  }
  bool IsCompressed() override { return true; }
  CompressedPart FindCompressedData(const std::uint8_t* bytes, std::size_t length) override {
    const std::optional<std::size_t> marker = FindV3Marker(bytes, length);
    if (!marker) {
      throw Common::Error(CORVANE_HERE, Msg::Id::FileNotSupported, Common::LocalizeText(Msg::FileNotSupported));
    }
    CompressedPart part;
    part.offset = G::V3CompressedAt(*marker);
    part.compressedSize = View().CompressedSize();
    part.uncompressedSize = View().UncompressedSize();
    // The sizes come from the image, so they are checked before a caller can allocate by them. A
    // compressed size of 5000 with an uncompressed size of 4000 is refused.
    if (part.compressedSize == 0 || part.uncompressedSize < part.compressedSize ||
        part.uncompressedSize > kMaxDecompressedSize) {
      throw Common::Error(CORVANE_HERE, Msg::Id::FileCorrupted, Common::LocalizeText(Msg::FileCorrupted));
    }
    return part;
  }
  void SetDecompressedData(std::uint8_t* bytes, std::size_t length, bool copy) override {
    decompressed_.Hold(bytes, length, copy);
    // The cached offset belongs to the previous bytes; without this reset the prefix would be
    // written at a stale place.
    searched_ = false;
  }
  void SetCompressedSize(std::uint32_t size) override { View().SetCompressedSize(size); }
  bool NeedsPrefixDevice() override { return true; }
  int GetDeviceNameFlags() override { return kDeviceMapperNames | kRaidNames | kNewNameForms | kMdUuidNames; }

 private:
  G::BootInfoV3View View() const { return ViewOver<G::BootInfoV3View>(header_.data()); }
  // The module area is looked for once per decompressed part.
  std::optional<ModuleData> Module() {
    if (decompressed_.empty()) return std::nullopt;
    if (!searched_) {
      module_ = FindPrefixModule(decompressed_.data(), decompressed_.size());
      // Set even when no module was found, so a failed search is not repeated either.
      searched_ = true;
    }
    return module_;
  }

  HeldBytes header_;
  HeldBytes decompressed_;
  bool searched_ = false;
  std::optional<ModuleData> module_;
};

}  // namespace

std::shared_ptr<BootInformation> CreateBootInformationVer3(std::uint8_t* bytes, std::size_t length, bool copy) {
  return std::make_shared<BootInformationVer3>(bytes, length, copy);
}

}  // namespace zarn::Grub2
