/*
 * Checks and seals the loader's checksummed records and finds the patch record in a boot record.
 * Sealing and checking share one 8-bit sum, which must come to 0 over the whole record, checksum
 * byte included.
 */
#include "core/codec/loader/loader_codec.h"

#include <algorithm>

namespace Codec::Loader {

std::uint8_t ByteSum(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  return sum;
}

bool IsValidHeader(ConstActivationHeaderView header) {
  const auto signature = header.Signature();
  return std::equal(signature.begin(), signature.end(), std::begin(kHeaderSignature)) &&
         header.Version() == kHeaderVersion && ByteSum(header.Bytes()) == 0;
}

void SealHeader(ActivationHeaderView header) {
  header.SetChecksum(0);
  // The old checksum must be zeroed first or it would count in the sum. A sum of 0x53 stores 0xAD;
  // a sum of 0 gives 0x100, which the cast turns into 0.
  header.SetChecksum(static_cast<std::uint8_t>(0x100 - ByteSum(header.Bytes())));
}

bool IsLoaderMbr(std::span<const std::uint8_t> mbr, bool acceptFlagged) {
  if (mbr.size() < 512) return false;
  if (LoadField<std::uint16_t, ByteOrder::kLittle>(mbr.data() + kMbrSignatureAt) != kMbrSignature) return false;
  const ConstMbrRecordView record = ViewOver<ConstMbrRecordView>(mbr.data() + kMbrRecordAt);
  if (record.Length() != kMbrRecordLength || ByteSum(record.Bytes()) != 0) return false;
  // An accepted flag skips the sector and drive tests, but not the length and sum.
  if (acceptFlagged && (record.Flags() & kMbrRecordFlagged) != 0) return true;
  return record.BootRecordSector() != 0 && (record.BiosDrive() & 0x80) != 0;
}

void SealMbrRecord(MbrRecordView record) {
  record.SetChecksum(0);
  record.SetChecksum(static_cast<std::uint8_t>(0x100 - ByteSum(record.Bytes())));
}

std::size_t PatchFieldsPosition(std::span<const std::uint8_t> bootRecord) {
  if (bootRecord.size() < 2 || bootRecord[1] <= 16) return 0;
  // A byte of 90 gives 75, so the record covers bytes 3 to 86.
  return static_cast<std::size_t>(bootRecord[1]) - 15;
}

}  // namespace Codec::Loader
