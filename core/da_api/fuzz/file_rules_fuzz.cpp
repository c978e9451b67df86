// Fuzz target: the file filter's rules text and its wildcard match. The input
// is a filter description block (32-bit length, then UTF-16 text). Partition
// identities are resolved by the façade, whose StrID reader has its own
// target, so '$' is turned into another character here: every rule stays a
// name rule. Each pair of rules is then matched against each other with every
// flag combination, as rule and text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/da_api/exclude_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> block(data, data + size);
  for (std::size_t i = 4; i + 1 < block.size(); i += 2)
    if (block[i] == '$' && block[i + 1] == 0) block[i] = '%';
  ExcludeFileFilter filter;
  if (!filter.SetRulesFromDescription(std::span<const std::uint8_t>(block.data(), block.size()))) return 0;

  std::vector<std::u16string> texts = filter.NameRules();
  for (const auto& entry : filter.VolumeMap()) texts.push_back(entry.second);
  if (texts.size() > 8) texts.resize(8);
  for (const std::u16string& rule : texts) {
    for (const std::u16string& text : texts) {
      for (std::uint32_t flags = 0; flags < 4; ++flags) (void)MatchWildcard(rule, text, flags);
      (void)MatchPartitionRule(rule, text);
    }
  }
  return 0;
}
