// The partition-table record of a disk: which scheme the disk has and the top
// holders of that scheme. Each disk keeps a current and a saved record.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "core/fdisk/parttypes.h"

class holder;

// Scheme codes beyond the MBR type bytes that mark a protective MBR.
enum SchemeCode : std::uint32_t {
  kSchemeNone = 0,
  kSchemeUnrecognised = 0x1001,
  kSchemeUnreadable = 0x1002,
  kSchemeInvalid = 0x1003,
  kSchemeUnsupported = 0x1004,
  kSchemeSecurityLocked = 0x1008,
};

// The disk's advanced-boot record, kept in the MBR's hidden-type area: the
// boot code starts the boot sector at `sector` of BIOS disk `biosDisk`.
struct AdvBootRecord {
  std::uint32_t sector = 0;
  std::uint8_t biosDisk = 0;  // bit 7: valid
  std::uint8_t flags = 0;
  std::uint8_t reserved = 0;
  std::uint8_t writeBootCode = 0;  // the next MBR write puts our boot code in
  bool operator==(const AdvBootRecord&) const = default;
};

struct PartitionTableRecord {
  Common::Error error;             // the first read error met
  holder* mbrHolder = nullptr;     // the MBR table holder
  holder* schemeHolder = nullptr;  // the top holder of the scheme behind or instead of the MBR
  std::uint32_t tableKind = 0;     // 1 raw, 2 MBR, 8 GPT, 0x8000 unsupported
  std::uint32_t schemeCode = 0;
  AdvBootRecord area;
  bool areaPresent = false;
  GuidBytes diskGuid{};
  bool hybrid = false;

  bool HasHolder() const { return mbrHolder || schemeHolder; }
  // Copies everything but the holders.
  void CopyFrom(const PartitionTableRecord& other) {
    error = other.error;
    tableKind = other.tableKind;
    schemeCode = other.schemeCode;
    area = other.area;
    areaPresent = other.areaPresent;
    diskGuid = other.diskGuid;
    hybrid = other.hybrid;
  }
  // Equal scheme: holders and error are not compared.
  bool SameScheme(const PartitionTableRecord& other) const {
    return tableKind == other.tableKind && schemeCode == other.schemeCode && diskGuid == other.diskGuid &&
           hybrid == other.hybrid;
  }
};
