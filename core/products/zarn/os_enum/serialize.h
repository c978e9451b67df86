// The list of operating systems that a backup archive stores with a computer:
// an XML document read into records whose partition references ("disk-
// partition" numbers) are resolved against the computer's disks, plus the
// case-insensitive comparisons the OS enumeration shares.
//
// Document: <any><oses><os>...</os>...</oses></any>. Children of "os" are
// looked up by name (first of each name); the required ones are "name",
// "boot_partition", "system_partition", "os_type", "is_server_os",
// "system_platform", "can_boot_from_bios" and "can_boot_from_uefi".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/file/file.h"
#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/os_enum/mounted_partition.h"
#include "core/products/zarn/zarn_da/partition_visitor.h"

namespace zarn {

struct OsSerializedInfo {
  std::u16string name;
  std::shared_ptr<partition_info> bootPartition;
  std::shared_ptr<partition_info> systemPartition;
  std::vector<std::shared_ptr<partition_info>> linuxSwapPartitions;
  std::u16string bootConfigPath;
  std::u16string systemRoot;
  std::int32_t osType = 0;
  MountedPartitions mountedPartitions;
  bool isServerOs = false;
  std::uint32_t systemPlatform = 0;
  bool canBootFromBios = false;
  bool canBootFromUefiSet = false;
  bool canBootFromUefi = false;
  std::shared_ptr<disk_info> disk;  // not part of the document
};

// Reads the list. 0x39002B when the text is not an XML document or has no
// "oses" element below its top-level element; 0x39002A when a record is
// incomplete or a required reference does not resolve. Records read before
// an error stay in `oses`.
Common::Error DeserializeOses(std::vector<OsSerializedInfo>& oses, const ComputerRef& computer,
                              const std::string& text);

// The partition a "disk-partition" reference names (numbers in decimal);
// 0x39002A when it does not parse or names nothing.
Common::Error StringToPartition(const ComputerRef& computer, const std::string& text,
                                std::shared_ptr<partition_info>& partition);

// A readable file over bytes in memory: copied into the file, or used in
// place (then they must outlive it). Reads never fail; past the end they
// give nothing.
class ByteBufferFile final : public ri_file {
 public:
  ByteBufferFile(const void* bytes, std::uint32_t length, bool copy);
  using i_file::Read;
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override;
  std::uint64_t SeekSet(std::int64_t offset) override;
  std::uint64_t SeekCurrent(std::int64_t offset) override;
  std::uint64_t SeekEnd(std::int64_t offset) override;
  std::uint64_t Rewind() override { return SeekSet(0); }
  std::uint64_t GetSize() override;

 private:
  std::vector<std::uint8_t> owned_;
  const std::uint8_t* bytes_;
  std::uint64_t position_ = 0;
  std::uint32_t length_;
};

// Case-insensitive equality: wide texts by UTF-16 unit (ASCII and Latin
// letters folded), narrow texts by byte (ASCII letters folded).
bool WideEqualsIgnoreCase(const std::u16string& a, const std::u16string& b);
bool NarrowEqualsIgnoreCase(const std::string& a, const std::string& b);
template <typename Named>
bool NameEqualsIgnoreCase(const Named& object, const std::u16string& name) {
  return WideEqualsIgnoreCase(object.name, name);
}

}  // namespace zarn
