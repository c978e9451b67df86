/*
 * Repairs what a Mac needs to boot from its restored volumes, by sending one partition visitor
 * after another over the computer. On APFS preboot and recovery volumes, a folder named after a
 * replaced volume's UUID gets the UUID of the volume that took its place; on helper partitions,
 * the boot property lists are opened for writing and closed. Both repairs work on a root that is
 * mounted writable and has to be released at the end, and the release can itself fail. A partition
 * that fails is recorded and the walk goes on, while an error of the walk itself ends the run.
 */
#include "core/restore_aw/bootability/mac/mac_bootability.h"

#include <array>
#include <string>

#include "core/common/format_message.h"
#include "core/common/guid.h"
#include "core/common/message_catalog.h"
#include "core/common/text_convert.h"
#include "core/common/trace.h"
#include "core/file/dir.h"
#include "core/products/zarn/cfg_os/failed_repairs.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/partition_helper.h"
#include "core/products/zarn/zarn_da/partition_visitor.h"
#include "core/restore_aw/bootability/partitions_dispatcher.h"
#include "messages/core_file.h"
#include "messages/core_restore_aw_bootability_mac.h"

namespace RestoreAnywhere {

namespace {

// Compared with the whole label and by case, so a renamed helper partition is not recognised.
constexpr std::array<const char*, 2> kHelperLabels = {"Recovery HD", "Boot OS X"};
constexpr std::array<const char*, 3> kBootFolders = {"com.apple.boot.R", "com.apple.boot.P", "com.apple.boot.S"};
constexpr char kBootPlistPath[] = "Library/Preferences/SystemConfiguration/com.apple.Boot.plist";

std::u16string WithName(Common::WideMessage pattern, const std::shared_ptr<zarn::partition_info>& partition) {
  Fdisk::FormatMessage text(Common::LocalizeText(pattern));
  text.AddArgumentW(partition->GetStrid());
  return text.Text();
}

void LogProgress(Common::WideMessage pattern, const std::shared_ptr<zarn::partition_info>& partition) {
  Common::Trace::Log(2, kBootabilityTraceCategory, 0, WithName(pattern, partition).c_str());
}

// A partition that could not be restored: traced, and kept for the program
// to name once the run is over.
void LogFailure(const Common::ErrorLocation& where, const std::shared_ptr<zarn::partition_info>& partition,
                const Common::Error& cause) {
  Common::Error failed(where, Msg::Id::MacBootRestoreFailed,
                       WithName(Msg::MacBootRestoreFailed, partition).c_str());
  // The cause hangs below the message that names the partition, so the trace and the record kept
  // for later both show which partition failed and why.
  failed.AddError(cause);
  Common::Trace::LogError(3, failed);
  zarn::RecordFailedRepair(failed);
}

Common::Error CannotOpen(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::FileOpenError, Msg::FileOpenError);
}

// The root for reading and writing, when it opens and can be walked.
std::unique_ptr<i_dir> OpenWritableRoot(zarn::partition_info& partition) {
  std::unique_ptr<i_dir> root = partition.OpenRootDirectory(true);
  if (!root) return nullptr;
  std::unique_ptr<i_dir::iterator> self(root->GetSelfIterator());
  // The iterator serves only as a test that the root can be read; it is dropped when the function
  // returns.
  if (!self) {
    // No MountedRootHolder owns the root yet, so it has to be released by hand here.
    static_cast<void>(zarn::ReleaseMountedRoot(root));  // nothing was written
    return nullptr;
  }
  return root;
}

// The GUID a UUID text names; the zero GUID when it names none.
Common::Guid ParseUuid(const std::string& text) {
  Common::Guid guid;
  // Returns a fresh value instead of guid, so nothing that a failed conversion left there gets
  // out. Callers test the result with IsNull.
  if (!Common::StringToGuid(guid, text.c_str())) return {};
  return guid;
}

Common::Guid VolumeUuid(const std::shared_ptr<zarn::partition_info>& partition) {
  // Lets the result of ReplacementOf be passed straight in: no replacement simply gives the zero
  // GUID.
  if (!partition) return {};
  std::unique_ptr<zarn::PartitionHelper> helper =
      zarn::CreatePartitionHelper(partition, zarn::RWPartitionMounter::Instance());
  return ParseUuid(helper->GetFsUuid());
}

// Holds plain pointers to the finder and the partition map, which must outlive the walk. Visit
// answers 0 even after a failure; the error goes to LogFailure instead.
class ApfsBootFixer : public zarn::PartitionVisitor {
 public:
  ApfsBootFixer(MappedObjectsFinder* finder, const PartitionMap* partitions)
      : finder_(finder), partitions_(partitions) {}

  std::uint32_t Visit(const std::shared_ptr<zarn::partition_info>& partition) override {
    if (finder_->IsSkippedPartition(partition)) return 0;
    std::shared_ptr<zarn::disk_info> disk = partition->GetDisk();
    if (!disk || disk->GetPartitionStyle() != kStyleApfs) return 0;
    LogProgress(Msg::MacBootRestoring, partition);
    // Either role bit is enough. Other APFS volumes are traced as well but never mounted here.
    if ((partition->GetFsOptions() & (kApfsRolePreboot | kApfsRoleRecovery)) == 0) return 0;
    Common::Error error = FixBootableVolume(*partition);
    if (error.HasError()) LogFailure(CORVANE_HERE, partition, error);
    return 0;
  }

 private:
  // Renames the first folder named after a replaced volume's UUID to the
  // UUID of the volume that replaced it.
  Common::Error FixBootableVolume(zarn::partition_info& volume) {
    zarn::MountedRootHolder root(OpenWritableRoot(volume));
    if (!root) return CannotOpen(CORVANE_HERE);
    std::unique_ptr<i_dir::iterator> it(root.get()->GetIterator());
    if (!it) return CannotOpen(CORVANE_HERE);
    for (; !it->Failed(); it->Next()) {
      // Only a directory whose whole name reads as a UUID is a candidate; files and other names
      // are passed over.
      if (it->FileType() != FileType::kDirectory) continue;
      const std::u16string name = it->FileName();
      std::string utf8;
      if (!Common::Utf16ToUtf8(utf8, name.data(), name.size())) continue;
      const Common::Guid folder = ParseUuid(utf8);
      // Must come before the search: a former volume without a readable UUID also yields the zero
      // GUID, and ReplacementOf would take it for a match.
      if (folder.IsNull()) continue;
      const Common::Guid replacement = VolumeUuid(ReplacementOf(folder));
      // Null when no former volume had this UUID or its replacement has none; equal when the new
      // volume kept the old UUID and the folder is already right.
      if (replacement.IsNull() || replacement == folder) continue;
      // The root comes as a reading interface; whether it can also rename shows only in this cast,
      // and a null result is reported as an error.
      auto* writable = dynamic_cast<o_dir*>(root.get());
      if (!writable) return Common::Error(CORVANE_HERE, Msg::Id::FileNotSupported, Msg::FileNotSupported);
      const std::u16string renamed = Common::NarrowToWide(Common::GuidToString(replacement));
      // The iterator is done with: a rename may change the folder's listing.
      it.reset();
      // The loop cannot go on after this, since its iterator is gone; each way out below returns,
      // so at most one folder is renamed per visit.
      writable->Rename(name.c_str(), renamed.c_str());
      // The rename reports through the root's error state, which has to be taken before the root
      // is released.
      if (root.get()->Failed()) return root.get()->TakeError();
      // The rename is done only once the volume's cache has reached the disk.
      return root.Release();
    }
    return {};
  }

  // The current partition whose former volume had the UUID.
  std::shared_ptr<zarn::partition_info> ReplacementOf(const Common::Guid& uuid) {
    for (const auto& [current, former] : *partitions_) {
      // A plain search, and the first match wins. The UUID is looked up on the former partition,
      // but the current one is returned, because its UUID is the new folder name.
      if (VolumeUuid(former) == uuid) return current;
    }
    return nullptr;
  }

  MappedObjectsFinder* finder_;
  const PartitionMap* partitions_;
};

// Picks its partitions by label alone. Like the visitor above, it answers 0 after a failure and
// borrows the finder.
class BootPlistFixer : public zarn::PartitionVisitor {
 public:
  explicit BootPlistFixer(MappedObjectsFinder* finder) : finder_(finder) {}

  std::uint32_t Visit(const std::shared_ptr<zarn::partition_info>& partition) override {
    if (finder_->IsSkippedPartition(partition)) return 0;
    const std::u16string label = partition->GetLabel();
    std::string utf8;
    // A label that does not convert is emptied, so that no partial text can match a helper label.
    if (!Common::Utf16ToUtf8(utf8, label.data(), label.size())) utf8.clear();
    bool helper = false;
    for (const char* known : kHelperLabels) helper = helper || utf8 == known;
    if (!helper) return 0;
    LogProgress(Msg::MacBootRestoring, partition);
    Common::Error error = Fix(*partition);
    if (error.HasError()) LogFailure(CORVANE_HERE, partition, error);
    return 0;
  }

 private:
  // Opens each boot property list for writing and closes it: no byte of
  // them changes.
  Common::Error Fix(zarn::partition_info& partition) {
    zarn::MountedRootHolder root(OpenWritableRoot(partition));
    if (!root) return CannotOpen(CORVANE_HERE);
    for (const char* folder : kBootFolders) {
      const std::string path = std::string(folder) + "/" + kBootPlistPath;
      const std::u16string wide = Common::WidenBytesToString(path.data(), path.size());
      // Points into wide, which has to stay alive and unchanged until OpenIO has used the pointer.
      const char16_t* rest = wide.c_str();
      std::unique_ptr<i_dir> parent(root.get()->OpenPathDir(rest));
      // Drops the error of a folder that is not there, so that it does not stay on the root for
      // the next folder or the release.
      root.get()->ClearError();
      // The cast gives null both for a parent that did not open and for one that cannot open files
      // for writing, so one test covers both.
      auto* writable = dynamic_cast<rio_dir*>(parent.get());
      if (!writable) continue;  // a missing list is passed over
      // Declared after parent and therefore closed before it; both are gone before the root is
      // released.
      std::unique_ptr<rio_file> list(writable->OpenIO(rest, false));
      writable->ClearError();
    }
    return root.Release();
  }

  MappedObjectsFinder* finder_;
};

class BootCacheUpdater : public zarn::PartitionVisitor {
 public:
  std::uint32_t Visit(const std::shared_ptr<zarn::partition_info>& partition) override {
    LogProgress(Msg::MacBootUpdatingCaches, partition);
    return 0;
  }
};

}  // namespace

Common::Error RestoreMacBootability(const DiskMap& disks, const PartitionMap& partitions,
                                    const std::shared_ptr<zarn::computer_info>& computer) {
  // Declared outside the blocks because both fixers keep a pointer to it.
  MappedObjectsFinder finder(disks, partitions);
  {
    ApfsBootFixer fixer(&finder, &partitions);
    Common::Error walked = zarn::IterateComputer(computer, fixer);
    // Only a walk that itself failed ends here. Partitions that could not be repaired do not show
    // in the result, so success does not mean that each of them was; they are found among the
    // recorded repairs.
    if (walked.HasError()) return walked;
  }
  {
    BootPlistFixer fixer(&finder);
    Common::Error walked = zarn::IterateComputer(computer, fixer);
    if (walked.HasError()) return walked;
  }
  BootCacheUpdater updater;
  return zarn::IterateComputer(computer, updater);
}

}  // namespace RestoreAnywhere
