// One FILE record from outside: the first input byte picks the record size
// (1024 or 4096 bytes), the rest is the record. The driver's record check
// runs first; a record that passes has its attributes walked, the run list of
// every non-resident one decoded and a resident attribute list parsed. Every
// failure must be one of the driver's errors.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/common/error.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "core/file/filesys/ntfs/ntfs_runlist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t recordSize = (data[0] & 1) ? 4096 : 1024;
  std::vector<std::uint8_t> record(recordSize);
  std::memcpy(record.data(), data + 1, std::min<std::size_t>(size - 1, recordSize));
  try {
    ntfs::CheckFileRecord(record, recordSize);
  } catch (const Common::Error&) {
    return 0;
  }
  Codec::Ntfs::AttributeWalker walker(record);
  while (auto offset = walker.Next()) {
    const std::span<const std::uint8_t> rest(record.data() + *offset, record.size() - *offset);
    const auto header = Codec::Ntfs::DecodeAttributeHeader(rest);
    const auto attribute = rest.first(header.length);
    try {
      if (header.nonResident) {
        (void)ntfs::RunList::FromAttribute(attribute, 0xFFFFFFFFFFull);
      } else if (header.type == Codec::Ntfs::kAttributeList) {
        ntfs::AttributeList list;
        list.Parse(Codec::Ntfs::ResidentValue(attribute));
      }
    } catch (const Common::Error&) {
      // A damaged run list or list: refused, as it should be.
    }
  }
  return 0;
}
