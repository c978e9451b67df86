// Reads the input as every NTFS structure the codec decodes: a boot sector, a
// file record with its attributes (values, names, attribute lists, mapping
// pairs, index roots), an index block and the head of $LogFile, the way a
// reader does: the update sequence and the layout are checked before the
// parts are looked at.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/codec/ntfs/ntfs_clean.h"
#include "core/codec/ntfs/ntfs_codec.h"

namespace {

using namespace Codec::Ntfs;

std::vector<std::uint8_t> Padded(const std::uint8_t* data, std::size_t size, std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  if (size) std::memcpy(out.data(), data, std::min(size, bytes));
  return out;
}

void Attribute(std::span<const std::uint8_t> attribute) {
  const AttributeHeader h = DecodeAttributeHeader(attribute);
  (void)AttributeName(attribute);
  if (h.nonResident) {
    MappingPairsDecoder decoder(MappingPairs(attribute), 0xFFFFFFFFull);
    Run run;
    while (decoder.Next(run) == MappingPairsDecoder::Step::Run) {
    }
    return;
  }
  const auto value = ResidentValue(attribute);
  switch (h.type) {
    case kFileName:
      (void)DecodeFileName(value);
      break;
    case kAttributeList:
      (void)WalkAttributeList(value, [&](std::size_t at) {
        (void)AttributeListEntryName(value.subspan(at));
        return true;
      });
      break;
    case kVolumeInformation:
      (void)IsVolumeDirty(value);
      break;
    case kIndexRoot:
      if (value.size() >= kIndexRootMinimum) {
        const IndexRootValue root = DecodeIndexRoot(value);
        (void)WalkIndexNode(value.subspan(kIndexRootHeaderOffset),
                            static_cast<std::uint32_t>(value.size() - kIndexRootHeaderOffset),
                            std::max<std::uint32_t>(1, root.clustersPerBlock),
                            [](std::size_t, const IndexEntry&) { return true; });
      }
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Boot sector.
  auto boot = Padded(data, size, kBootSectorSize);
  const BootSector decoded = DecodeBootSector(boot);
  BootGeometry geometry;
  (void)CheckBootSector(decoded, 512, geometry);
  (void)CheckBootSector(decoded, 4096, geometry);
  auto again = boot;
  EncodeBootSector(decoded, again);
  if (again != boot) __builtin_trap();  // the fields round-trip exactly

  // File record of 1024 bytes.
  auto record = Padded(data, size, 1024);
  if (RemoveFixups(record, kRecordUsaMinimum) && CheckFileRecordLayout(record) == RecordProblem::None) {
    AttributeWalker walker(record);
    while (auto at = walker.Next()) {
      const std::uint32_t length = DecodeAttributeHeader(std::span<const std::uint8_t>(record).subspan(*at)).length;
      Attribute(std::span<const std::uint8_t>(record).subspan(*at, length));
    }
    // Writing the record again and reading it back gives the same bytes but
    // for the update sequence number.
    auto written = record;
    if (!ApplyFixups(written) || !RemoveFixups(written, kRecordUsaMinimum)) __builtin_trap();
    const std::size_t usn = DecodeFileRecordHeader(record).usaOffset;
    std::memcpy(written.data() + usn, record.data() + usn, 2);
    if (written != record) __builtin_trap();
  }

  // Index block of 4096 bytes.
  auto block = Padded(data, size, 4096);
  if (RemoveFixups(block, kIndexUsaMinimum)) {
    const IndexBlockHeader h = DecodeIndexBlockHeader(block);
    (void)h;
    (void)WalkIndexNode(std::span<const std::uint8_t>(block).subspan(kIndexBlockHeaderOffset), 4096 - 24, 8,
                        [](std::size_t, const IndexEntry&) { return true; });
  }

  // Head of $LogFile and the whole decision.
  const std::span<const std::uint8_t> input(data, size);
  (void)DecideLogState(input);
  CleanFacts facts;
  facts.volumeInformation = input.first(std::min<std::size_t>(size, 12));
  facts.hibernationHead = input.first(std::min<std::size_t>(size, 4));
  facts.logHead = input;
  (void)DecideClean(facts);
  return 0;
}
