/*
 * Points a GRUB configuration at the restored partitions, taking it from the boot volume to the
 * saved result. FixGrubConfiguration opens the volume, builds the configuration model with its
 * side files and a scope of callbacks, runs PatchBootConfiguration, then saves and releases. The
 * patch first re-points the splash image and gfxmenu devices, then walks the boot entries in order
 * with one shared PatchState, so what one entry finds out about its kernel affects the entries
 * after it. Each old device is looked up in the PartitionMapping and written back in the form its
 * new partition asks for. An empty location stands for "leave it as written". Failures travel as
 * thrown Common::Error values until FixGrubConfiguration turns them into its return value.
 */
#include "core/restore_aw/bootability/grub_conf_patcher.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

#include "core/codec/linux_kernel_codec.h"
#include "core/common/guid.h"
#include "core/common/message_catalog.h"
#include "core/common/text_convert.h"
#include "core/common/trace.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"
#include "core/products/zarn/os_enum/partition_helper.h"
#include "core/restore_aw/bootability/bootability.h"
#include "core/restore_aw/bootability/grub_variables.h"
#include "core/restore_aw/bootability/linux_boot.h"
#include "messages/core_file.h"
#include "messages/core_restore_aw_bootability.h"

namespace RestoreAnywhere {

namespace {

namespace K = Codec::LinuxKernel;

constexpr std::size_t kVersionBlock = 512;
// Must hold exactly three decimal parts: the reference side of CompareVersions is not cut at a
// non-digit, and a text that does not read would make no kernel count as old.
constexpr char kOldKernelLimit[] = "2.6.18";
constexpr char16_t kGrubKind[] = u"GRUB";

// Parameters older dracut releases know, then the newer names; removing one of
// the newer ones asks for "rd.auto" instead.
constexpr const char* kOldDracutOptions[] = {"rd_NO_LVM", "rd_NO_LVM.vg", "rd_LVM_LV", "rd_NO_LVMCONF",
                                             "rd_NO_MD",  "rd_MD_UUID",   "rd_NO_DM",  "rd_DM_UUID"};
constexpr const char* kNewDracutOptions[] = {"rd.lvm=0", "rd.lvm.vg", "rd.lvm.lv", "rd.lvm.conf",
                                             "rd.md=0",  "rd.md.uuid", "rd.dm=0",  "rd.dm.uuid"};
constexpr char kDracutAuto[] = "rd.auto";

// Widens bytes without needing valid UTF-8, so it also serves as the fallback for a configuration
// file name that does not convert.
std::u16string PatchWiden(const std::string& text) { return Common::WidenBytesToString(text.data(), text.size()); }

void TracePatch(const Common::WideMessage& message, std::initializer_list<std::u16string> arguments = {}) {
  TraceBootability(2, Common::LocalizeText(message), arguments);
}

void TraceChange(const std::string& from, const std::string& to) {
  TracePatch(Msg::BootabChangingReference, {PatchWiden(from), PatchWiden(to)});
}

void TraceCannotMap(const std::string& what) {
  TracePatch(Msg::BootabCannotMapDevice, {PatchWiden(what), kGrubKind});
}

// An empty text is no number, which rejects versions such as "2..6" and a third part that was cut
// down to nothing.
bool IsDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Orders decimal texts of any length by value.
int CompareNumbers(std::string a, std::string b) {
  // Leading zeros go first, because the length comparison below would otherwise rank "018" above
  // "18". A text of zeros becomes empty and so equals any other zero.
  auto trim = [](std::string& t) {
    const std::size_t first = t.find_first_not_of('0');
    t.erase(0, first == std::string::npos ? t.size() : first);
  };
  trim(a);
  trim(b);
  // Without leading zeros the longer number is the larger: "9" against "18" gives -1, where a
  // plain text comparison would put "9" above. Nothing is converted to an integer, so long digit
  // runs cannot overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// The first three parts of a version; the third is cut at its first
// non-digit when `cutThird`. Nothing when a part is no decimal number.
std::optional<std::array<std::string, 3>> VersionParts(const std::string& text, bool cutThird) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t dot = text.find('.', begin);
    parts.push_back(text.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin));
    if (dot == std::string::npos) break;
    begin = dot + 1;
  }
  if (parts.size() < 3) return std::nullopt;
  std::array<std::string, 3> kept{parts[0], parts[1], parts[2]};
  // "6.1.0-9-amd64" has the third part "0-9-amd64", which is cut to "0". A third part such as
  // "rc1" is cut to an empty text and fails the digit check below.
  if (cutThird) {
    const auto end = std::find_if(kept[2].begin(), kept[2].end(), [](char c) { return c < '0' || c > '9'; });
    kept[2].erase(end, kept[2].end());
  }
  for (const std::string& part : kept) {
    if (!IsDigits(part)) return std::nullopt;
  }
  return kept;
}

// -1, 0 or 1; nothing when either does not read.
std::optional<int> CompareVersions(const std::string& version, const std::string& reference) {
  // Only the version may carry a suffix. "2.6.9-5.EL" against "2.6.18" compares 2 with 2, 6 with
  // 6, then 9 with 18, and gives -1.
  const auto a = VersionParts(version, true);
  const auto b = VersionParts(reference, false);
  if (!a || !b) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (const int order = CompareNumbers((*a)[i], (*b)[i]); order != 0) return order;
  }
  return 0;
}

std::string Lower(std::string text) {
  // The parameter is an unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The state one patch shares across its entries.
struct PatchState {
  // The three references are borrowed from the caller of PatchBootConfiguration, so a state must
  // not outlive that call.
  PartitionMapping& mapping;
  LinuxBoot& config;
  const GrubPatchScope& scope;
  OSMetaProvider provider;
  bool oldKernel = false;     // once set, every later entry counts as old
  bool kernelsFound = true;   // once cleared, stays so
  bool resumeChanged = false;
};

// Finds the new location for a device of the configuration. An empty result means there is nothing
// to write: the old device is not mapped, its partition has no usable location, or the boot
// partition number is unchanged. With `legacyRule` on a legacy GRUB configuration, BIOS locations
// are written without a drive number.
GrubDeviceLocation RemapGrubLocation(const GrubDeviceLocation& old, PatchState& state, bool legacyRule) {
  const bool legacy = legacyRule && state.config.IsGrubLegacy();
  if (legacy && old.kind == GrubDeviceLocation::kBiosDrive && old.diskNumber == GrubDeviceLocation::kNoDrive) {
    // "(,N)": the drive GRUB started from; only the partition may change.
    const std::uint64_t number = state.scope.bootPartitionNumber ? state.scope.bootPartitionNumber() : 0;
    // The callback counts partitions from 1 and a location from 0: number 3 becomes index 2, so an
    // old index of 1 is replaced and an old index of 2 is left alone. The upper bound is checked
    // before the cast, which keeps the index clear of the reserved kNotSet. An unknown number, 0,
    // falls through to the mapping.
    if (number != 0 && number - 1 < GrubDeviceLocation::kNotSet) {
      const auto index = static_cast<std::uint32_t>(number - 1);
      if (index == old.partitionNumber) return {};
      return GrubDeviceLocation(GrubDeviceLocation::kBiosDrive, GrubDeviceLocation::kNoDrive, index, false);
    }
  }
  const std::shared_ptr<PartitionInfo> partition = state.mapping.FindByLocation(old);
  if (!partition) {
    TraceCannotMap(old.ToGrubText());
    return {};
  }
  GrubDeviceLocation location = SelectPartitionLocation(*partition);
  if (location.IsEmpty()) {
    TracePatch(Msg::BootabInvalidLocation, {PatchWiden(old.ToGrubText())});
  } else if (legacy && location.kind == GrubDeviceLocation::kBiosDrive) {
    // The mapping yields a full drive and partition; the drive is dropped so that the location
    // stays relative to the drive GRUB starts from.
    location.diskNumber = GrubDeviceLocation::kNoDrive;
  }
  return location;
}

// Unlike RemapGrubLocation, this keeps the drive number whatever the GRUB generation, and also
// returns a location equal to the old one. An unmapped device and a partition without a location
// share one trace.
GrubDeviceLocation MapEntryLocation(const GrubDeviceLocation& old, PartitionMapping& mapping) {
  if (old.IsEmpty()) return {};
  if (const std::shared_ptr<PartitionInfo> partition = mapping.FindByLocation(old)) {
    GrubDeviceLocation location = SelectPartitionLocation(*partition);
    if (!location.IsEmpty()) return location;
  }
  TracePatch(Msg::BootabInvalidLocation, {PatchWiden(old.ToGrubText())});
  return {};
}

// Takes a half-open range of names and returns how many of them the entry had, not how many
// parameters were taken out.
std::size_t RemoveEntryParameters(BootEntry& entry, const char* const* first, const char* const* last) {
  std::size_t removed = 0;
  for (; first != last; ++first) {
    if (!entry.HasParameter(*first)) continue;
    entry.RemoveParameters(*first);
    TracePatch(Msg::BootabOptionDeleted, {PatchWiden(*first), entry.GetTitle()});
    ++removed;
  }
  return removed;
}

void FixDracutOptions(BootEntry& entry) {
  // This count is ignored on purpose of the rule above: only the newer names lead to "rd.auto". An
  // entry with "rd.lvm=0" and "rd.md=0" counts 2 below and still gains a single "rd.auto".
  RemoveEntryParameters(entry, std::begin(kOldDracutOptions), std::end(kOldDracutOptions));
  if (RemoveEntryParameters(entry, std::begin(kNewDracutOptions), std::end(kNewDracutOptions)) > 0 &&
      !entry.HasParameter(kDracutAuto)) {
    entry.AddParameter(kDracutAuto);
  }
}

enum KernelOption { kOptionRoot = 0, kOptionResume = 1, kOptionConsole = 2 };

// Works in three steps: the prefix of the old value selects the text kind and the first lookup, a
// role lookup follows when that finds nothing, and MakeDeviceSpec writes the new value. For the
// console option nothing is written back; its one effect on the entry is the added tty0 console.
void FixKernelOption(BootEntry& entry, KernelOption option, PatchState& state) {
  const std::string old = option == kOptionRoot     ? entry.GetRootParameter()
                          : option == kOptionResume ? entry.GetResumeParameter()
                                                    : entry.GetConsoleParameter();
  // An option the entry does not have is not added.
  if (old.empty()) return;
  const std::u16string& hint = state.scope.diskHint;
  std::uint32_t kind = kDeviceTextOther;
  std::shared_ptr<PartitionInfo> target;
  if (old.starts_with(linux_keys::kDev)) {
    kind = kDeviceTextPath;
    // Only LVM names survive a move; "/dev/sda1" is found by its role below.
    GrubDeviceLocation location;
    if (ParseLvmLinuxName(old.substr(std::strlen(linux_keys::kDev)), location)) {
      target = state.mapping.FindByLocation(location);
    }
  } else if (old.starts_with(linux_keys::kLabel)) {
    kind = kDeviceTextLabel;
    target = state.mapping.FindByLabel(old.substr(std::strlen(linux_keys::kLabel)), hint);
  } else if (old.starts_with(linux_keys::kUuid)) {
    kind = kDeviceTextUuid;
    target = state.mapping.FindByUuid(old.substr(std::strlen(linux_keys::kUuid)), hint);
  } else if (old.starts_with(linux_keys::kPartUuid)) {
    kind = kDeviceTextPartUuid;
    // A GUID that does not parse leaves the target null, so the role lookups below still get their
    // turn.
    Common::Guid guid;
    if (Common::StringToGuid(guid, old.c_str() + std::strlen(linux_keys::kPartUuid))) {
      target = state.mapping.FindByGuid(guid.ToBytes(), hint);
    }
  } else if (old.starts_with(linux_keys::kHvc0)) {
    entry.AddConsoleTty0();
  }
  // Fallbacks by role: the root is whatever partition is mounted at the root path, and resume
  // takes the first swap partition of the mapping. The console has no fallback and ends at the
  // trace below.
  if (!target && option == kOptionRoot) target = state.mapping.FindByMountPoint(linux_keys::kRootPath, hint);
  if (!target && option == kOptionResume) {
    const std::vector<std::shared_ptr<PartitionInfo>> swaps = state.mapping.GetSwapPartitions();
    if (!swaps.empty()) target = swaps.front();
  }
  if (!target) {
    TraceCannotMap(old);
    return;
  }
  // Resume gets no flags, so a swap is not forced to a device path by them.
  const BootRestoreFlags flags = option == kOptionResume ? 0 : state.provider.GetBootRestoreFlags(target);
  std::u16string label;
  if (option == kOptionRoot && state.oldKernel && !(flags & kFlagNoOldKernelLabel)) {
    // A kernel before 2.6.18 finds its root by label only.
    label = target->GetLabel();
    if (label.empty()) {
      // If no label can be generated, it stays empty and MakeDeviceSpec chooses among its other
      // forms.
      label = GenerateVolumeLabel();
      if (!label.empty()) {
        // The label is written with the partition's other changes; a refusal
        // there is the partition's to report.
        (void)target->SetLabel(label);
        TracePatch(Msg::BootabSettingLabel, {label, PatchWiden(SelectPartitionLocation(*target).ToGrubText())});
      }
    }
  }
  // Both flags must be set; kFlagDeviceNames alone does not force a device path.
  const bool forceDevice = (flags & (kFlagDeviceNames | kFlagNoOldKernelLabel)) ==
                           (kFlagDeviceNames | kFlagNoOldKernelLabel);
  const std::string now = MakeDeviceSpec(*target, kind, label, forceDevice);
  // An unchanged value is neither traced nor written, so resumeChanged is set only by a real
  // change.
  if (now == old) return;
  TraceChange(old, now);
  if (option == kOptionRoot) {
    entry.SetRootParameter(now);
  } else if (option == kOptionResume) {
    entry.SetResumeParameter(now);
    state.resumeChanged = true;
  }
}

// The kernel is examined first, because its version decides how the root parameter is written
// further down. The order of entries matters too: one old kernel makes the root labels of this and
// all later entries follow the old rule, but entries already patched stay as they are.
void PatchEntry(BootEntry& entry, PatchState& state) {
  TracePatch(Msg::BootabProcessingEntry, {entry.GetTitle()});
  const std::string kernel = entry.GetKernelPath();
  // A kernel that cannot be opened does not stop the patch; it only clears kernelsFound. An error
  // while reading an opened kernel is thrown and ends the whole patch.
  std::unique_ptr<ri_file> file = state.scope.openKernel ? state.scope.openKernel(kernel) : nullptr;
  if (file && !file->Failed()) {
    // The path is passed as a hint only for a kernel started as a module; an empty hint makes the
    // reader use the image itself.
    const std::string version = ReadKernelVersion(*file, entry.IsKernelModule() ? kernel : std::string());
    if (IsOldKernelVersion(version)) state.oldKernel = true;
  } else {
    TracePatch(Msg::BootabKernelNotFound, {PatchWiden(kernel)});
    state.kernelsFound = false;
  }
  entry.FixSearchCommands(state.mapping);

  const GrubDeviceLocation root = entry.GetRootLocation();
  if (!root.IsEmpty()) {
    // Once a kernel was not found, the legacy rule is off for this and all later entries: a
    // location without a drive is then looked up in the mapping, and the result keeps its drive
    // number.
    const GrubDeviceLocation now = RemapGrubLocation(root, state, state.kernelsFound);
    if (!now.IsEmpty() && !GrubDeviceLocation::IsEqual(now, root)) {
      TraceChange(root.ToGrubText(), now.ToGrubText());
      entry.SetRootLocation(now);
      // Needs both locations, the old one and its replacement, and runs only when the root really
      // changed.
      if (now.kind == GrubDeviceLocation::kUefiDrive) state.config.UpdateDeviceCommands(root, now);
    }
  }
  FixDracutOptions(entry);
  for (KernelOption option : {kOptionRoot, kOptionResume, kOptionConsole}) FixKernelOption(entry, option, state);

  // The new location is set even when it equals the old one; an empty one leaves the entry's
  // kernel device as written. The initial RAM disk below follows the same rule.
  if (GrubDeviceLocation now = MapEntryLocation(entry.GetKernelLocation(), state.mapping); !now.IsEmpty()) {
    entry.SetKernelLocation(now);
  }
  if (GrubDeviceLocation now = MapEntryLocation(entry.GetInitrdLocation(), state.mapping); !now.IsEmpty()) {
    entry.SetInitrdLocation(now);
  }
}

// The splash image's or gfxmenu's device, re-pointed.
void PatchConfigLocation(PatchState& state, GrubDeviceLocation old,
                         const std::function<void(const GrubDeviceLocation&)>& set) {
  if (old.IsEmpty()) return;
  // The legacy rule applies here without regard to kernelsFound, since these devices are patched
  // before any entry is looked at.
  const GrubDeviceLocation now = RemapGrubLocation(old, state, true);
  if (now.IsEmpty() || GrubDeviceLocation::IsEqual(now, old)) return;
  TraceChange(old.ToGrubText(), now.ToGrubText());
  set(now);
}

Common::Error PatchFailed(const Common::ErrorLocation& where, const Common::Error& cause) {
  Common::Error error(where, Msg::Id::BootabGrubPatchFailed, Msg::BootabGrubPatchFailed);
  error.AddError(cause);
  return error;
}

}  // namespace

// ---------------------------------------------------------------- kernel version

bool IsXenKernelName(const std::string& name) { return name.find("xen") != std::string::npos; }

// Takes the first dot of the whole text, directories included, and walks back over the digits
// before it: "/boot/xen-4.1.2.gz" gives "4.1.2.gz". With no digit before the dot the result starts
// at the dot, as "xen.gz" gives ".gz", which does not read as a version later.
std::string KernelVersionFromName(const std::string& name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::size_t first = dot;
  while (first > 0 && name[first - 1] >= '0' && name[first - 1] <= '9') --first;
  return name.substr(first);
}

std::string ReadKernelVersion(ri_file& file, const std::string& nameHint) {
  if (!nameHint.empty() && IsXenKernelName(nameHint)) return KernelVersionFromName(nameHint);
  // Zeroed before the read, so bytes that a short file leaves unfilled fail the boot flag or
  // signature test instead of holding stray values.
  std::array<std::uint8_t, K::SetupHeaderView::kSize> head{};
  file.i_file::Read(head.data(), static_cast<std::uint32_t>(head.size()));
  if (file.Failed()) throw file.TakeError();
  const auto header = Codec::ViewOver<K::ConstSetupHeaderView>(head.data());
  if (header.BootFlag() != K::kBootFlag || std::memcmp(header.Signature().data(), K::kSignature, 4) != 0) {
    TracePatch(Msg::BootabNotAKernel);
    return {};
  }
  // The version pointer is used only from this protocol on; for an older one the field must not be
  // followed.
  if (header.ProtocolVersion() < K::kFirstProtocolWithVersion) return linux_keys::kUnknown;
  // The pointer in the header does not count from the start of the file, so the base is added. The
  // widening cast comes first to keep the sum from wrapping.
  file.SeekSet(static_cast<std::int64_t>(header.KernelVersionPointer()) + K::kVersionPointerBase);
  if (file.Failed()) throw file.TakeError();
  std::array<char, kVersionBlock> block{};
  file.i_file::Read(block.data(), static_cast<std::uint32_t>(block.size()));
  if (file.Failed()) throw file.TakeError();
  // The release is the first word of the version line, which a NUL ends.
  const auto end = std::find_if(block.begin(), block.end(), [](char c) { return c == ' ' || c == '\0'; });
  if (end == block.end()) {
    TracePatch(Msg::BootabCorruptedKernelVersion);
    return linux_keys::kUnknown;
  }
  // A text that begins with a blank or NUL gives an empty release, which IsOldKernelVersion does
  // not count as old.
  return std::string(block.begin(), end);
}

bool IsVersionAtLeast(const std::string& version, const std::string& reference) {
  const std::optional<int> order = CompareVersions(version, reference);
  return order && *order >= 0;
}

// Not the opposite of IsVersionAtLeast: for a version that does not read, both return false, so
// one must not be replaced by negating the other.
bool IsOldKernelVersion(const std::string& version) {
  const std::optional<int> order = CompareVersions(version, kOldKernelLimit);
  return order && *order < 0;
}

// ---------------------------------------------------------------- device texts

std::string MakeDeviceSpec(PartitionInfo& partition, std::uint32_t kind, const std::u16string& wantedLabel,
                           bool forceDevice) {
  // The order of the tests below is the order of precedence: device path, PARTUUID, wanted label,
  // then UUID or its swap substitutes.
  const std::string name = partition.GetDeviceName();
  // "/dev/" alone names nothing: a partition without a device name keeps to
  // the other forms.
  if (!name.empty() && (forceDevice || partition.GetDiskStyle() == kDiskStyleLvm)) return linux_keys::kDev + name;
  // Text that came as PARTUUID keeps that form only if the new partition can carry it. On another
  // disk style or with an all-zero GUID it goes on to the forms below.
  if (kind == kDeviceTextPartUuid && partition.GetDiskStyle() == zarn::kStyleGpt &&
      !zarn::IsZeroGuid(partition.GetPartitionGuid())) {
    const zarn::Guid guid = partition.GetPartitionGuid();
    return linux_keys::kPartUuid + Lower(Common::GuidToString(Common::Guid::FromBytes(guid.data())));
  }
  const std::string uuid = partition.GetUuid();
  std::string text = linux_keys::kUuid + uuid;
  // std::all_of is true for an empty range, so a missing UUID and one of only zeros and dashes,
  // such as "0000-0000", both count as none.
  if (partition.GetRole() == kRoleSwap &&
      std::all_of(uuid.begin(), uuid.end(), [](char c) { return c == '-' || c == '0'; })) {
    // A swap without UUID: by its label, else by its device (nothing labels it).
    const std::u16string label = partition.GetLabel();
    if (!label.empty()) {
      text = linux_keys::kLabel + Common::WideToUtf8(label);
    } else if (!name.empty()) {
      text = linux_keys::kDev + name;
    }
  }
  if (!wantedLabel.empty()) return linux_keys::kLabel + Common::WideToUtf8(wantedLabel);
  return text;
}

// ---------------------------------------------------------------- the patcher

void PatchBootConfiguration(LinuxBoot& config, PartitionMapping& mapping, const GrubPatchScope& scope) {
  // One state serves the whole run; a fresh one for each entry would lose the old-kernel and
  // missing-kernel findings that carry over.
  PatchState state{mapping, config, scope, {}};
  PatchConfigLocation(state, config.GetSplashImageLocation(),
                      [&](const GrubDeviceLocation& l) { config.SetSplashImageLocation(l); });
  PatchConfigLocation(state, config.GetGfxMenuLocation(),
                      [&](const GrubDeviceLocation& l) { config.SetGfxMenuLocation(l); });
  // A null iterator means no entries, and a null entry is skipped without ending the walk.
  for (std::unique_ptr<BootEntriesIterator> it = config.GetBootEntries(); it && it->IsValid(); it->Next()) {
    if (std::shared_ptr<BootEntry> entry = it->Get()) PatchEntry(*entry, state);
  }
  if (state.resumeChanged) TracePatch(Msg::BootabResumeDetected);
}

// Everything that fails inside is thrown as a Common::Error and comes back wrapped by PatchFailed;
// exceptions of other types pass through to the caller.
Common::Error FixGrubConfiguration(const std::shared_ptr<zarn::GrubLoader>& loader, PartitionMapping& mapping) {
  try {
    TracePatch(Msg::BootabChangingLoaderConfig);
    if (!loader) throw MakeFileError(CORVANE_HERE, Msg::Id::FileInvalidArgument);
    GrubPatchScope scope;
    const std::shared_ptr<zarn::disk_info> disk = loader->GetDisk();
    // Without a disk the hint stays empty and the lookups by label, UUID and GUID run with no
    // preferred disk.
    if (disk) {
      scope.diskHint = disk->GetStrid();
      const std::shared_ptr<zarn::computer_info> computer = disk->GetComputer();
      TracePatch(Msg::BootabReconfiguringGrub,
            {PatchWiden(computer && computer->IsUefi() ? linux_keys::kUefi : linux_keys::kBios)});
    }
    const std::shared_ptr<zarn::partition_info> boot = loader->GetBootPartition();
    if (!boot) throw Common::Error(CORVANE_HERE, Msg::Id::BootabNoGrubBootVolume, Msg::BootabNoGrubBootVolume);

    // The boot volume is opened for writing: the configuration is saved there.
    zarn::GrubPartitionHelper bootRoot(boot, zarn::RWPartitionMounter::Instance());
    const std::string path = loader->GetConfigPath();
    std::unique_ptr<i_dir> folder;
    if (!bootRoot.OpenFileInDir(path, folder) || !folder) throw MakeFileError(CORVANE_HERE, Msg::Id::FileOpenError);
    std::u16string name;
    // "/boot/grub/grub.cfg" has its last slash at 10, so the name starts at 11: "grub.cfg". A path
    // without a slash is the name itself.
    const std::string leaf = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (!Common::Utf8ToUtf16(name, leaf.data(), leaf.size())) name = PatchWiden(leaf);
    std::shared_ptr<i_dir> directory(folder.release());
    std::unique_ptr<LinuxBoot> config = LinuxBoot::Create(directory, name);

    std::string found;
    // The device map is optional: when none is found the configuration is patched without it.
    if (std::unique_ptr<ri_file> map = bootRoot.FindGrubFile(linux_keys::kDeviceMap, found)) {
      config->SetDeviceMap(std::move(map));
    }
    // The environment block is optional as well. Opening it may leave an error on the directory,
    // which is cleared so that later work on the same directory does not see it.
    if (auto* writable = dynamic_cast<rio_dir*>(directory.get())) {
      if (std::unique_ptr<rio_file> env{writable->OpenIO(u"grubenv", false)}) {
        config->SetEnvironmentBlock(std::move(env));
      }
      directory->ClearError();
    }
    // Has to come before the patch: entries added afterwards would be missed by its walk over the
    // boot entries.
    config->AddBlsBoot(mapping);

    // Both callbacks capture locals of this function by reference, so they may be called only
    // while the boot volume is still held.
    scope.openKernel = [&bootRoot](const std::string& kernel) { return bootRoot.OpenFile(kernel); };
    // Any failure to find the physical partition is reported as 0, which makes RemapGrubLocation
    // use the mapping instead.
    scope.bootPartitionNumber = [&boot]() -> std::uint64_t {
      std::shared_ptr<zarn::partition_info> physical;
      if (zarn::GetPhysicalPartition(boot, physical).HasError() || !physical) return 0;
      return physical->GetNumber(0);
    };
    PatchBootConfiguration(*config, mapping, scope);
    // Reached only when the whole patch went through; an error thrown before this point skips the
    // save.
    if (Common::Error saved = config->Save(); saved.HasError()) throw saved;
    // The configuration's files are closed, then the boot volume is flushed
    // and let go: a failed flush means the patch may not be on the disk.
    scope.openKernel = nullptr;
    config.reset();
    directory.reset();
    if (Common::Error released = bootRoot.Release(); released.HasError()) throw released;
    return {};
  } catch (const Common::Error& cause) {
    return PatchFailed(CORVANE_HERE, cause);
  }
}

}  // namespace RestoreAnywhere
