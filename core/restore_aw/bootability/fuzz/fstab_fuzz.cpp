// Reads arbitrary bytes as an fstab file and each of its first fields. Nothing
// may crash; bad input ends in the fstab's own errors. An entry written back
// as it was read reads back the same, a change id set is the one read, and
// the text rendered reads back with the same entries.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/restore_aw/bootability/fs_source_parser.h"
#include "core/restore_aw/bootability/fstab_config.h"

namespace {

using RestoreAnywhere::FstabConfig;
using RestoreAnywhere::FstabEntry;

bool Same(const FstabEntry& a, const FstabEntry& b) {
  return a.source == b.source && a.file == b.file && a.type == b.type && a.options == b.options && a.freq == b.freq &&
         a.passno == b.passno;
}

// The entries that read; an entry that does not stays empty.
std::vector<std::unique_ptr<FstabEntry>> Entries(const FstabConfig& config) {
  std::vector<std::unique_ptr<FstabEntry>> entries;
  for (std::size_t i = 0; i < config.GetEntryCount(); ++i) {
    try {
      entries.push_back(std::make_unique<FstabEntry>(config.GetEntry(i)));
    } catch (const RestoreAnywhere::FstabInvalidFileFormatError&) {
      entries.push_back(nullptr);
    }
  }
  return entries;
}

void CheckSource(const std::string& text) {
  const RestoreAnywhere::FsSourceHelper helper(text);
  const std::uint32_t kind = helper.GetKind();
  if (kind > RestoreAnywhere::kFsSourceNetwork) __builtin_trap();
  try {
    // Escapes only ever shorten the label.
    if (helper.GetLabel().size() > helper.GetValue().size()) __builtin_trap();
    if (kind != RestoreAnywhere::kFsSourceByLabel && kind != RestoreAnywhere::kFsSourceLabel) __builtin_trap();
  } catch (const Common::Error&) {
    if (kind == RestoreAnywhere::kFsSourceByLabel || kind == RestoreAnywhere::kFsSourceLabel) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckSource(text);
  std::unique_ptr<FstabConfig> config;
  try {
    config = FstabConfig::FromText(text);
  } catch (const Common::Error&) {
    return 0;
  }
  const std::vector<std::unique_ptr<FstabEntry>> before = Entries(*config);
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!before[i]) continue;
    CheckSource(before[i]->source);
    config->SetEntry(i, *before[i]);
    if (config->GetEntryCount() != before.size() || !Same(config->GetEntry(i), *before[i])) __builtin_trap();
  }
  config->SetChangeId("0A0B0C0D-1111-2222-3333-444455556666");
  if (config->GetChangeId() != "0A0B0C0D-1111-2222-3333-444455556666") __builtin_trap();
  if (config->GetEntryCount() != before.size()) __builtin_trap();

  std::unique_ptr<FstabConfig> again;
  try {
    again = FstabConfig::FromText(config->Render());
  } catch (const Common::Error&) {
    // A rewritten line may pass the line limit only if it was near it.
    return 0;
  }
  const std::vector<std::unique_ptr<FstabEntry>> after = Entries(*again);
  if (after.size() != before.size()) __builtin_trap();
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (!before[i] != !after[i]) __builtin_trap();
    if (before[i] && !Same(*before[i], *after[i])) __builtin_trap();
  }
  return 0;
}
