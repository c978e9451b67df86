// The byte record of a BCD device element (application device, OS device,
// SDI device of ramdisk options): which disk and partition a boot file lives
// on. Little-endian; the basic record is 88 bytes:
//   0 options object GUID (16)   16 device type (8)   24 length - 16 (4)
//  28 reserved, 0 (4)            32 partition identifier (16)
//  48 disk kind (4)              52 partition style, 0 GPT / 1 MBR (4)
//  56 disk identifier (16)       72 zero (16)
// Device types: 2 partition by number, 5 boot device, 6 qualified partition,
// 8 locate-ex, 0x100000000 recovery. A locate-ex record of at least 190 bytes
// carries a whole basic record at 102 (the long form; shorter ones are the
// short form), a recovery record of at least 140 bytes one at 52; reading and
// rewriting such a record works on the nested one.
#pragma once

#include <cstdint>
#include <vector>

#include "core/common/error.h"
#include "core/products/zarn/cfg_os/nt_boot.h"

namespace zarn::Bcd {

inline constexpr std::uint64_t kDevicePartitionNumber = 2;
inline constexpr std::uint64_t kDeviceBoot = 5;
inline constexpr std::uint64_t kDeviceQualifiedPartition = 6;
inline constexpr std::uint64_t kDeviceLocateEx = 8;
inline constexpr std::uint64_t kDeviceRecovery = 0x100000000ull;

inline constexpr std::uint32_t kStyleGpt = 0;
inline constexpr std::uint32_t kStyleMbr = 1;

inline constexpr std::size_t kBasicRecordSize = 88;
inline constexpr std::size_t kLongLocateSize = 190;
inline constexpr std::size_t kLocateNestedAt = 102;
inline constexpr std::size_t kRecoverySize = 140;
inline constexpr std::size_t kRecoveryNestedAt = 52;

class ElementDeviceData {
 public:
  ElementDeviceData() = default;
  explicit ElementDeviceData(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  void Assign(const std::vector<std::uint8_t>& bytes) { bytes_ = bytes; }
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

  // At least 32 bytes, the length field agrees, the reserved field is 0.
  bool IsValid() const;
  std::uint64_t Type() const;

  // A fresh basic record of type 2 or 6 with every identifier zero; another
  // type gives 0x390030 and leaves the record.
  Common::Error SetType(std::uint64_t type, std::uint32_t diskKind, std::uint32_t style);
  void GetKinds(nt_boot_device_kinds& kinds) const;
  void GetParameters(nt_boot_parameters& parameters) const;
  // Writes the present fields into the record. On an error the record is
  // left as it was.
  Common::Error SetParameters(const nt_boot_parameters& parameters);

 private:
  Common::Error SetNested(std::size_t at, const nt_boot_parameters& parameters);
  Common::Error SetPartitionParameters(const nt_boot_parameters& parameters);
  Common::Error SetQualifiedPartitionParameters(const nt_boot_parameters& parameters);

  std::vector<std::uint8_t> bytes_;
};

}  // namespace zarn::Bcd
