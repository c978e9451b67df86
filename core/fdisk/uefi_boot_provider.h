// What the local computer uses of the firmware boot variables: load options
// that describe a partition, the boot entries that point at it, and new
// entries. The boot-store layer above the disk model implements these and
// installs its provider at start-up; without one the computer has no
// firmware boot variables.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace UefiBoot {

// One EFI load option.
class LoadOptions {
 public:
  virtual ~LoadOptions() = default;
  virtual Common::Error GetDescription(std::u16string& out) = 0;
  // Fails when the option names no file.
  virtual Common::Error GetPath(std::u16string& out) = 0;
  virtual Common::Error SetDescription(const std::u16string& description) = 0;
  virtual Common::Error SetPath(const std::u16string& path) = 0;
  // The partition: GPT form (the partition's GUID as the 16 bytes of its
  // table entry) or MBR form (the disk's signature), whichever is set first,
  // then number, first sector and sector count.
  virtual Common::Error SetPartitionGUID(const std::array<std::uint8_t, 16>& guid) = 0;
  virtual Common::Error SetNtSignature(std::uint32_t signature) = 0;
  virtual Common::Error SetPartitionNumber(std::uint32_t number) = 0;
  virtual Common::Error SetPartitionStart(std::uint64_t start) = 0;
  virtual Common::Error SetPartitionSize(std::uint64_t size) = 0;
};

// One firmware boot entry (Boot####).
class BootEntry {
 public:
  virtual ~BootEntry() = default;
  // The entry's own load option: changes through it change the entry.
  virtual Common::Error GetLoadOptions(std::shared_ptr<LoadOptions>& out) = 0;
  // The entry's load option becomes a copy of the given one.
  virtual Common::Error SetLoadOptions(const std::shared_ptr<LoadOptions>& options) = 0;
  virtual Common::Error GetAdditionalInfo(std::vector<std::uint8_t>& out) = 0;
  virtual Common::Error SetAdditionalInfo(const std::vector<std::uint8_t>& info) = 0;
  // Checks the load option and writes the entry's variable.
  virtual Common::Error Commit() = 0;
};

// The list of the firmware's boot entries.
class BootEntriesEnumerator {
 public:
  virtual ~BootEntriesEnumerator() = default;
  // A new entry with the smallest number no entry has; written on Commit.
  virtual Common::Error CreateNew(std::shared_ptr<BootEntry>& entry) = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // True when the firmware's BootOrder variable can be read.
  virtual bool IsUefiBootAvailable() = 0;
  // A new load option (active, no description, no device path).
  virtual Common::Error CreateLoadOptions(std::shared_ptr<LoadOptions>& out) = 0;
  // Appends, in the firmware's order, the entries whose load option points
  // at the partition the template describes.
  virtual Common::Error FindBootEntriesByLoadOptionsTemplate(const std::shared_ptr<LoadOptions>& templateOptions,
                                                             std::vector<std::shared_ptr<BootEntry>>& out) = 0;
  virtual Common::Error CreateBootEntriesEnumerator(std::shared_ptr<BootEntriesEnumerator>& out) = 0;
};

// Installs the provider (null: none); the caller keeps it alive.
void SetProvider(Provider* provider);
Provider* GetProvider();

}  // namespace UefiBoot
