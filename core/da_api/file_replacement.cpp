#include "core/da_api/file_replacement.h"

#include <memory>
#include <utility>
#include <vector>

#include "core/da_api/command_guard.h"
#include "core/da_api/context.h"
#include "core/da_api/engine.h"
#include "core/da_api/planned_ops.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/volume.h"
#include "core/file/dir.h"
#include "core/file/filesys/mount/mount.h"
#include "messages/core_da_api.h"
#include "properties/property_ids.h"

namespace file_replacement {
namespace {

// The lock kind the façade's edits take on the volumes they change.
constexpr std::uint32_t kLockForChange = 2;
// The volume flag of the system volume.
constexpr std::uint32_t kSystemVolumeFlag = 0x2;
// Suffixes tried for the name the old target keeps while it is aside.
constexpr const char16_t* kAsideSuffixes[] = {u".old", u".old1", u".old2", u".old3", u".old4",
                                              u".old5", u".old6", u".old7", u".old8", u".old9"};

// Whether the volume below `root` has an entry at `path`.
bool EntryExists(i_dir& root, const std::u16string& path) {
  const char16_t* component = path.c_str();
  std::unique_ptr<i_dir> parent(root.OpenPathDir(component));
  bool exists = false;
  if (parent && !parent->Failed() && *component) {
    std::unique_ptr<i_dir::iterator> entry(parent->GetIterator(component));
    exists = entry && !entry->Failed();
  }
  root.ClearError();  // a missing entry is an answer, not a failure
  return exists;
}

}  // namespace
}  // namespace file_replacement

std::vector<Common::Error> DaReplaceFile(rio_dir& root, const DaFileReplacement& entry) {
  using file_replacement::EntryExists;
  using file_replacement::kAsideSuffixes;
  std::vector<Common::Error> failures;
  const auto step = [&](auto&& call) {
    root.ClearError();
    call();
    if (!root.Failed()) return true;
    failures.push_back(root.TakeError());
    return false;
  };

  // Without a source the entry only removes the target.
  if (entry.source.empty()) {
    step([&] { root.Remove(entry.target.c_str()); });
    return failures;
  }
  // Nothing to keep aside when there is no target; and a missing source
  // must not move the target aside for nothing: the rename alone reports it.
  if (!EntryExists(root, entry.target) || !EntryExists(root, entry.source)) {
    step([&] { root.Rename(entry.source.c_str(), entry.target.c_str()); });
    return failures;
  }

  std::u16string aside;
  for (const char16_t* suffix : kAsideSuffixes) {
    if (!EntryExists(root, entry.target + suffix)) {
      aside = entry.target + suffix;
      break;
    }
  }
  if (aside.empty()) {
    failures.push_back(Common::Error(CORVANE_HERE, Msg::Id::DaReplaceNoAsideName, Msg::DaReplaceNoAsideName));
    return failures;
  }
  if (!step([&] { root.Rename(entry.target.c_str(), aside.c_str()); })) return failures;
  if (!step([&] { root.Rename(entry.source.c_str(), entry.target.c_str()); })) {
    // The new file did not take the name: the old one gets it back.
    if (!step([&] { root.Rename(aside.c_str(), entry.target.c_str()); })) {
      failures.push_back(Common::Error(CORVANE_HERE, Msg::Id::DaReplaceKeptAside, Msg::DaReplaceKeptAside));
    }
    return failures;
  }
  step([&] { root.Remove(aside.c_str()); });
  return failures;
}

holder* DaFindSystemVolumeHolder(da_computer* computer) {
  if (!computer) return nullptr;
  for (holder* h = NextHolder(nullptr, computer); h; h = NextHolder(h, computer)) {
    vol_handler* volume = h->VolHandler();
    std::uint32_t flags = 0;
    if (volume && !volume->VolGetFlags(flags).HasError() && (flags & file_replacement::kSystemVolumeFlag)) return h;
  }
  return nullptr;
}

void DaAddFileReplacement(DaContext& ctx, const std::u16string& target) {
  DaGuarded(ctx, CORVANE_HERE, [&ctx, &target] {
    if (ctx.tmp || (ctx.suppress == 0 && !ctx.immediate)) return;
    holder* h = DaCurrentHolder(ctx);
    if (!h) DaFail(Msg::Id::DaNoCurrentPartition);
    ctx.fileReplacements.push_back({h->GetId(), target, {}});
  });
}

void DaSetFileReplacementSource(DaContext& ctx, const std::u16string& source) {
  if (ctx.tmp || (ctx.suppress == 0 && !ctx.immediate) || ctx.fileReplacements.empty()) return;
  DaFileReplacement& newest = ctx.fileReplacements.back();
  if (newest.source.empty()) newest.source = source;
}

void DaApplyFileReplacements(DaContext& ctx) {
  using namespace file_replacement;
  DaGuarded(ctx, CORVANE_HERE, [&ctx] {
    if (!ctx.tmp) {
      // The system volume stays locked while files of the volumes change; a
      // lock that cannot be taken is found by the commit's own checks.
      if (holder* system = DaFindSystemVolumeHolder(da_computer::GetFirst())) {
        (void)system->LockVolume(kLockForChange, false);
      }
    }
    const bool planning = ctx.suppress != 0;
    if ((!planning && !ctx.immediate) || ctx.fileReplacements.empty()) return;
    std::vector<DaFileReplacement> entries = std::move(ctx.fileReplacements);
    ctx.fileReplacements.clear();
    const auto count = static_cast<std::uint32_t>(entries.size());
    if (planning) {
      DaQueueOperation(DaProp::kFileStart, nullptr, nullptr, count, 0);
      return;
    }

    DaNotifyEdit(DaProp::kFileStart, 0);
    std::unique_ptr<i_dir> root;
    std::uint32_t rootId = 0;
    for (std::uint32_t index = 0; index < count; ++index) {
      const DaFileReplacement& entry = entries[index];
      DaReportProgress(index, count, 0, 0, 0, 0);
      // One root while consecutive entries name the same partition; the
      // last release writes the volume back.
      if (!root || rootId != entry.partitionId) {
        root.reset();
        root.reset(MountProbeSet::kFull.OpenVolumeDirectory(entry.partitionId, kMountPreferWindows));
        rootId = entry.partitionId;
      }
      auto* writable = dynamic_cast<rio_dir*>(root.get());
      if (!writable) {
        DaReportError(0, 0, DaProp::kFileRename,
                      Common::Error(CORVANE_HERE, Msg::Id::DaReplaceNoVolume, Msg::DaReplaceNoVolume));
        continue;
      }
      for (const Common::Error& failure : DaReplaceFile(*writable, entry)) {
        DaReportError(0, 0, DaProp::kFileRename, failure);
      }
    }
    root.reset();
    DaReportProgress(count, count, 0, 0, 0, 0);
  });
}
