// Firmware boot entries that point at a partition, as the engine exchanges
// them: what identifies an entry to the user and to the firmware, without the
// device path (that is rebuilt from the partition when an entry is made).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/error.h"

struct BootEntryInformation {
  std::u16string description;       // the load option's description
  std::u16string loaderPath;        // the file path of the load option
  std::vector<std::uint8_t> optionalData;  // the load option's optional data

  // Two records are equal when both texts and the optional data match.
  bool operator==(const BootEntryInformation&) const = default;
};

class holder;

// The boot entries that point at the holder, asked of the computer of its
// disk (0x101C06 without a disk, 0x101C05 without a computer).
Common::Error GetUefiBootVariables(holder* h, std::vector<BootEntryInformation>& entries);
