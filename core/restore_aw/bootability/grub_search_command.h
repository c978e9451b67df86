// A GRUB 2 "search" command as the boot repair reads and rewrites it: which
// key it searches by (file-system label, file-system UUID or a file), the
// key, and the variable it sets. Fixing it up puts the label or UUID of the
// restored partition that had the key in place of the key, so the loader
// finds that partition again at boot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/grub_parser/config.h"
#include "core/include/zarn/disk_model.h"

namespace zarn {
class GrubLayout;
}

namespace RestoreAnywhere {

class PartitionInfo;
class PartitionMapping;

class GrubSearchCommand {
 public:
  enum SearchKind : int { kNone = 0, kLabel = 1, kUuid = 2, kFile = 3 };

  virtual ~GrubSearchCommand() = default;
  // The restored partition that had the key (label and UUID searches only).
  virtual std::shared_ptr<PartitionInfo> FindMappedPartition(PartitionMapping& mapping) = 0;
  // The partition of the layout that carries the key (label and UUID only).
  virtual std::shared_ptr<zarn::partition_info> FindLayoutPartition(zarn::GrubLayout& layout) = 0;
  // Rewrites the key to the mapped partition's label or lower-case UUID;
  // 0x600003 when no restored partition had the key.
  [[nodiscard]] virtual Common::Error Fixup(PartitionMapping& mapping) = 0;
  virtual int GetSearchKind() = 0;
  // Empty without a key.
  virtual std::string GetSpecString() = 0;
  // Empty without "--set"/"-s"; "root" when no name was given.
  virtual std::string GetVariableName() = 0;
  // 0x1D033F without a key or with an empty new key; the same key changes
  // nothing.
  [[nodiscard]] virtual Common::Error SetSpecString(const std::string& key) = 0;
};

// The search command of a GRUB 2 configuration (`dialect` 1) whose words
// parse; null for other dialects, other commands and words that do not parse
// (an unknown option, an empty word, an option missing its value, no key, or
// none of file, label and UUID).
std::shared_ptr<GrubSearchCommand> CreateGrubSearchCommand(const std::shared_ptr<Grub::Command>& command,
                                                           int dialect);

}  // namespace RestoreAnywhere
