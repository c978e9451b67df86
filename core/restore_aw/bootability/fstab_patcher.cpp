/*
 * Points the device field of fstab entries at the restored partitions. FixFstabFile opens
 * etc/fstab under the given root, loads a device table if there is one, and passes the entries one
 * by one to FixFstabEntry, which looks for a partition in the mapping and puts its present name
 * into the record. The entries of a file share the device table, the disk hint and the list of
 * swap partitions still to be given out. A Common::Error thrown on the way comes back as a
 * returned error, and the file is saved once, after the last entry.
 */
#include "core/restore_aw/bootability/fstab_patcher.h"

#include "core/common/guid.h"
#include "core/common/message_catalog.h"
#include "core/common/text_convert.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/restore_aw/bootability/fs_source_parser.h"
#include "core/restore_aw/bootability/grub_conf_patcher.h"
#include "core/restore_aw/bootability/grub_variables.h"
#include "core/restore_aw/bootability/location_parser.h"
#include "messages/core_file.h"
#include "messages/core_restore_aw_bootability.h"

namespace RestoreAnywhere {

namespace {

constexpr char kSwapMountPoint[] = "swap";
constexpr char kRootMountPoint[] = "/";
constexpr char16_t kFstabKind[] = u"fstab";

std::u16string FstabWiden(const std::string& text) { return Common::WidenBytesToString(text.data(), text.size()); }

void TraceFstab(const Common::WideMessage& message, std::initializer_list<std::u16string> arguments) {
  TraceBootability(2, Common::LocalizeText(message), arguments);
}

// The entry's device text must equal the table's key exactly; without such a key the result is
// null and the caller goes on to its next means.
std::shared_ptr<PartitionInfo> FromDeviceTable(PartitionMapping& mapping, const std::string& source,
                                               const FstabDeviceTable& devices, const std::u16string& hint) {
  const auto found = devices.find(source);
  return found == devices.end() ? nullptr : mapping.FindByUuid(found->second, hint);
}

Common::Error FstabFailed(const Common::ErrorLocation& where, const Common::Error& cause) {
  Common::Error error(where, Msg::Id::BootabFstabFailed, Msg::BootabFstabFailed);
  error.AddError(cause);
  return error;
}

}  // namespace

FstabDeviceTable ReadFstabDeviceTable(std::string_view text) {
  FstabDeviceTable table;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    begin = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("/dev/")) continue;
    const std::size_t colon = line.find(':');
    const std::size_t uuid = line.find("UUID=");
    // In the line /dev/sda1: UUID="ab12" the colon is at 9, "UUID=" at 11 and the quotes at 16 and
    // 21, so the key is the first 9 characters and the value the 4 from 17.
    if (colon == std::string_view::npos || uuid == std::string_view::npos || colon > uuid) continue;
    const std::size_t open = uuid + 5;
    if (open + 1 >= line.size() || line[open] != '"') continue;
    const std::size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos || close == open + 1) continue;
    const std::string key(line.substr(0, colon));
    if (key.empty()) continue;
    // A later line for the same device replaces the earlier one.
    table[key] = std::string(line.substr(open + 1, close - open - 1));
  }
  return table;
}

const std::string& FstabChangeId() {
  // Made once per process, so every fstab patched in a run gets the same id. It is empty when no
  // GUID could be generated.
  static const std::string id = [] {
    Common::Guid guid;
    return Common::GenerateGuid(guid) ? Common::GuidToString(guid) : std::string();
  }();
  return id;
}

bool FixFstabEntry(PartitionMapping& mapping, FstabEntry& entry, std::vector<std::shared_ptr<PartitionInfo>>& swaps,
                   const std::u16string& diskHint, const FstabDeviceTable& devices, bool restoredRoot,
                   const std::shared_ptr<PartitionInfo>& ownRoot) {
  const FsSourceHelper source(entry.source);
  std::shared_ptr<PartitionInfo> target;
  switch (source.GetKind()) {
    case kFsSourceUnknown:
      // An unknown form is traced but not given up: on a restored system the fallbacks below still
      // apply.
      TraceFstab(Msg::BootabUnknownFsSpec, {FstabWiden(entry.source)});
      break;
    case kFsSourceWord:
    case kFsSourceNetwork:
      return false;
    case kFsSourceDevice: {
      GrubDeviceLocation location;
      if (ParseLvmLinuxName(entry.source, location)) target = mapping.FindByLocation(location);
      // The table is asked only when the text is no LVM name or the mapping does not know that
      // location.
      if (!target) target = FromDeviceTable(mapping, entry.source, devices, diskHint);
      break;
    }
    case kFsSourceById:
      target = FromDeviceTable(mapping, entry.source, devices, diskHint);
      break;
    case kFsSourceByLabel:
    case kFsSourceLabel:
      target = mapping.FindByLabel(source.GetLabel(), diskHint);
      break;
    case kFsSourceByUuid:
    case kFsSourceUuid:
      target = mapping.FindByUuid(source.GetUuid(), diskHint);
      break;
    case kFsSourceByPartUuid:
    case kFsSourcePartUuid: {
      Common::Guid guid;
      // Text that is no GUID leaves the target null, as a failed lookup does.
      if (Common::StringToGuid(guid, source.GetPartUuid().c_str())) target = mapping.FindByGuid(guid.ToBytes(), diskHint);
      break;
    }
    // A by-path link has no lookup of its own and can be resolved only by the fallbacks.
    default:
      break;
  }
  if (!target) {
    // Another system's fstab names its own devices: what the restore does not
    // know of is none of its business.
    if (!restoredRoot) return false;
    if (entry.file == kSwapMountPoint && !swaps.empty()) {
      target = swaps.front();
      // The list belongs to the caller and lasts for the whole file: with partitions A and B, the
      // first unresolved swap entry takes A and the next takes B.
      swaps.erase(swaps.begin());
    }
    // By mount point: the root of this very system, never another system's,
    // and any other mount point only when one partition has that role.
    if (!target && entry.file == kRootMountPoint) {
      if (ownRoot && ownRoot->GetRole() == kRoleRoot) target = ownRoot;
    } else if (!target && !mapping.IsMountPointShared(entry.file)) {
      target = mapping.FindByMountPoint(entry.file, diskHint);
    }
    if (!target) {
      // What cannot be resolved stays exactly as written, its check included.
      TraceFstab(Msg::BootabCannotMapDevice, {FstabWiden(entry.source), kFstabKind});
      return false;
    }
  }
  // The kind of the old source is passed along, and only the device field is replaced; mount
  // point, type, options and numbers stay as read.
  const std::string now = MakeDeviceSpec(*target, source.GetKind(), u"", false);
  // An entry that already names the partition as it is now stays as written.
  if (now == entry.source) return false;
  TraceFstab(Msg::BootabChangingReference, {FstabWiden(entry.source), FstabWiden(now)});
  entry.source = now;
  return true;
}

Common::Error FixFstabFile(i_dir* root, PartitionMapping& mapping,
                           const std::shared_ptr<zarn::partition_info>& systemRoot, bool restoredRoot) {
  try {
    const std::shared_ptr<zarn::disk_info> disk = systemRoot ? systemRoot->GetDisk() : nullptr;
    const std::u16string diskHint = disk ? disk->GetStrid() : std::u16string();
    const std::shared_ptr<PartitionInfo> ownRoot = mapping.FindCurrent(systemRoot);
    TraceBootability(2, Common::LocalizeText(Msg::BootabProcessingFstab), {});
    const std::string& changeId = FstabChangeId();
    std::unique_ptr<i_dir> etc = root ? zarn::OpenSubdirectory(root, u"etc") : nullptr;
    std::unique_ptr<ri_file> file(etc ? etc->OpenI(u"fstab", false) : nullptr);
    if (!file || file->Failed()) {
      Common::Error error(CORVANE_HERE, Msg::Id::BootabNoFstab, Msg::BootabNoFstab);
      Common::Error cause = etc ? etc->TakeError() : (root ? root->TakeError() : Common::Error());
      if (cause.HasError()) error.AddError(cause);
      // Caught at the end of this function, so the caller receives 0x1D032B with this error
      // beneath it.
      throw error;
    }
    FstabDeviceTable devices;
    if (std::unique_ptr<i_dir> own = zarn::OpenSubdirectory(etc.get(), u"Corvane")) {
      std::vector<std::uint8_t> bytes;
      const std::uint32_t size = zarn::ReadWholeFile(own.get(), u"fstab_devices.meta", bytes);
      // The table holds its own strings, so the byte buffer may go away after this block.
      devices = ReadFstabDeviceTable(std::string_view(reinterpret_cast<const char*>(bytes.data()), size));
    }
    // The device table is optional: a missing folder just leaves it empty, and an error from
    // looking for it must not stay on the directory that the save uses later.
    etc->ClearError();

    std::unique_ptr<FstabConfig> config = FstabConfig::Create(*file);
    // Closed before the save replaces the file; the config keeps its own copy of the lines.
    file.reset();
    const std::string previous = config->GetChangeId();
    // A file already rewritten in this run is left alone. The test for an empty id matters when
    // GUID generation failed: two empty ids would otherwise count as a match and the file would be
    // skipped.
    if (!previous.empty() && previous == changeId) return {};
    // This changes only the lines in memory; if no entry changes, the new marker is dropped with
    // them.
    config->SetChangeId(changeId);

    std::vector<std::shared_ptr<PartitionInfo>> swaps = mapping.GetSwapPartitions();
    bool changed = false;
    for (std::size_t index = 0; index < config->GetEntryCount(); ++index) {
      // A freq or passno that is no number throws here. Nothing has been saved yet, so entries
      // already changed in memory do not reach the file.
      FstabEntry entry = config->GetEntry(index);
      if (FixFstabEntry(mapping, entry, swaps, diskHint, devices, restoredRoot, ownRoot)) {
        config->SetEntry(index, entry);
        changed = true;
      }
    }
    if (!changed) return {};
    // Asked only once there is something to write, so a read-only directory is no error for an
    // fstab that needs no change.
    auto* writable = dynamic_cast<o_dir*>(etc.get());
    if (!writable) throw MakeFileError(CORVANE_HERE, Msg::Id::FileReadOnly);
    if (Common::Error saved = config->Save(*writable, u"fstab"); saved.HasError()) throw saved;
    return {};
  } catch (const Common::Error& cause) {
    // FstabInvalidFileFormatError derives from Common::Error and lands here as well; exceptions of
    // other types pass on to the caller.
    return FstabFailed(CORVANE_HERE, cause);
  }
}

}  // namespace RestoreAnywhere
