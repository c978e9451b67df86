// Linux systems started by an installed GRUB or ELILO loader: the loader's
// configuration file is read, every menu entry's root device text (the
// "root=" argument of its kernel or module line; ELILO's root line) is
// resolved to a partition of a partition set, and each resolved root
// becomes one Linux description (type 34) with the loader's disk and boot
// partition, the configuration path and the set's swap partitions. A menu
// that names no partition that resolves lists the partitions holding
// etc/issue instead.
//
// This unit also installs what the GRUB detectors of the OS enumeration use
// (os_detect.h): the loader readers of the GRUB code and this enumerator.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/grub_parser/config.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"
#include "core/products/zarn/os_enum/os_info.h"
#include "core/products/zarn/os_enum/partition_set.h"

namespace zarn {

class GrubOsEnumerator {
 public:
  virtual ~GrubOsEnumerator() = default;
  // Reads the configuration anew at every call. Never fails: a loader
  // without configuration or boot partition gives an empty iterator, a
  // configuration that is missing or does not parse an empty iterator and
  // one error at trace level 3.
  virtual std::shared_ptr<os_iterator> Enumerate() = 0;
};

class GrubOsEnumeratorImpl final : public GrubOsEnumerator {
 public:
  static std::shared_ptr<GrubOsEnumerator> Create(std::shared_ptr<GrubLoader> loader,
                                                  std::shared_ptr<PartitionSet> partitions);
  GrubOsEnumeratorImpl(std::shared_ptr<GrubLoader> loader, std::shared_ptr<PartitionSet> partitions)
      : loader_(std::move(loader)), partitions_(std::move(partitions)) {}
  std::shared_ptr<os_iterator> Enumerate() override;

 private:
  std::shared_ptr<GrubLoader> loader_;
  std::shared_ptr<PartitionSet> partitions_;
};

// The root device text of a menu entry: the first "module" line, else the
// kernel line ("kernel", "linux", "image", then "linux16", "linuxefi"), gives
// the text after "root=" of its first argument that starts with it (exactly
// so: "ROOT=" is no root); ELILO (dialect 2) takes the entry's root line,
// which must be there. Empty when the entry has neither line, or (traced)
// when no argument names a root. Throws what the entry's reads raise.
std::string GetRootParameter(int dialect, Grub::MenuEntry& entry);

// "LABEL=", "UUID=", "/dev/disk/by-uuid/" and "/dev/" are tried in this
// order; the first the text starts with decides the lookup (label, UUID,
// UUID, device name) and takes the rest of the text. Empty (traced) when no
// prefix matches or nothing is found.
std::shared_ptr<partition_info> ResolveRootPartition(PartitionSet& partitions, const std::string& root);

// Every description the loader's enumerator yields over `partitions`.
std::vector<std::shared_ptr<os_info>> ListGrubSystems(const std::shared_ptr<GrubLoader>& loader,
                                                      const std::shared_ptr<PartitionSet>& partitions);

// Gives the OS enumeration's GRUB detectors the GRUB loader code and this
// enumerator; the program calls it at start-up.
void InstallGrubOsDetection();

}  // namespace zarn
