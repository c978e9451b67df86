// A boot store's device element (application device, OS device, SDI device
// of ramdisk options): which disk and partition a boot file lives on. The
// bytes are kept as read and read and rewritten through the record's views
// (core/codec/bcd); reading and rewriting a locate-ex or recovery record
// works on the basic record nested in it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/codec/bcd/bcd_codec.h"
#include "core/common/error.h"
#include "core/products/zarn/cfg_os/nt_boot.h"

namespace zarn::Bcd {

using Codec::Bcd::kDeviceBoot;
using Codec::Bcd::kDeviceLocateEx;
using Codec::Bcd::kDevicePartitionNumber;
using Codec::Bcd::kDeviceQualifiedPartition;
using Codec::Bcd::kDeviceRecovery;
using Codec::Bcd::kStyleGpt;
using Codec::Bcd::kStyleMbr;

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
