// ExcludeFileFilter: the rule-based file filter of a filtered partition copy.
// The resizer's directory walk asks it once per file or directory whether the
// copy leaves the item out. Its rules come as one UTF-16 text:
//
//   rule;rule;...#Kpath;Kpath;...
//
// Before the '#' stand the exclusion rules. A rule without '$' is a name rule,
// matched against the item's own name (e.g. "*.tmp"). A rule with '$' is a
// partition rule: the text before the first '$' names a partition by its
// string identity, the rest is a wildcard path on that partition (e.g.
// "\local\hd_sign(1A2B3C4D)\part_type(07)num(1)$\Windows\Temp"). After the
// '#' stands the volume map: each entry's first character is a holder id,
// the rest a host directory that stands for that partition's volume.
//
// The filter looks at the item itself to learn whether it is a file or a
// directory: through the volume map, else through the mount probe (or an
// installed volume-root opener). A path through the volume map opens only
// what lies below the mapped host directory: a ".." component, a rest that
// starts with a second separator or a drive ("C:"), and a symbolic link that
// leads out of it make the item one that cannot be examined.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/resizer/library/file_filter.h"

class i_dir;

// Wildcard match flags.
inline constexpr std::uint32_t kWildcardIgnoreCase = 0x1;
// A rule that names a directory also matches everything below it.
inline constexpr std::uint32_t kWildcardDirectoryPrefix = 0x2;

// Matches `text` against the wildcard `rule`: '*' is any run of characters
// within one path component, '?' one character that is not a separator, '\'
// and '/' are equal. A rule that ends with a separator matches everything
// below that directory. An empty rule or text never matches. Runs in time
// proportional to the product of the two lengths, whatever the rule.
bool MatchWildcard(std::u16string_view rule, std::u16string_view text, std::uint32_t flags);

// Whether a stored partition rule (16-bit holder id, then "$" and a wildcard
// path) matches an item's key (16-bit holder id, "$", its path, and a
// separator after a directory). The ids must be equal; the paths match
// without regard to case, and a rule naming a directory matches what lies
// below it.
bool MatchPartitionRule(std::u16string_view rule, std::u16string_view key);

// Opens the root directory of the volume of the partition with holder id
// `holderId`; mode 0 takes the operating system's own access where the volume
// has it, else the program's own driver. A new object owned by the caller, or
// null when neither works.
using VolumeRootOpener = std::function<i_dir*(std::uint64_t holderId, std::uint32_t mode)>;
// Installs the opener (an empty one removes it). Without one, volumes are
// opened through the mount probe.
void SetVolumeRootOpener(VolumeRootOpener opener);

class ExcludeFileFilter : public BackupFileFilter {
 public:
  ExcludeFileFilter();

  // Replaces the rules and the volume map with those of `lengthBytes` bytes of
  // UTF-16 text (an odd last byte is ignored). Partition identities are
  // resolved through the façade to holder ids; a rule whose partition the
  // façade does not know is dropped, so that it can never match a file of
  // another partition.
  void SetRules(const char16_t* text, std::size_t lengthBytes);
  // The same from a filter description block: a 32-bit little-endian total
  // length (these four bytes included) and the UTF-16 text. False, with the
  // rules left empty, when the length does not fit the block.
  bool SetRulesFromDescription(std::span<const std::uint8_t> block);

  // The decision for "<holder id in decimal>/<path on the volume>": a
  // resizer::kFilter* value (never kFilterLeaveOutButDescend).
  std::int32_t Filter(const char16_t* path) override;

  // What SetRules kept (a partition rule starts with its 16-bit holder id).
  const std::vector<std::u16string>& PartitionRules() const { return partitionRules_; }
  const std::vector<std::u16string>& NameRules() const { return nameRules_; }
  const std::map<char16_t, std::u16string>& VolumeMap() const { return volumeMap_; }

 private:
  std::vector<std::u16string> partitionRules_;
  std::vector<std::u16string> nameRules_;
  std::map<char16_t, std::u16string> volumeMap_;
  char16_t separator_;
};
