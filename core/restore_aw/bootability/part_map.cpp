/*
 * Maps the ways a Linux boot configuration can name a former partition to the partition that now
 * takes its place. Build probes the contents of each current partition for its role, then files
 * the current partition under the device name, GRUB locations, label, UUID and GUID of its former
 * partner, and last under its role. The lookups only read these tables, so Build has to finish
 * before the first of them. The rest of the code works out the GRUB locations of a partition,
 * picks the preferred one, and finds version-dependent restore flags by reading a version file on
 * the partition.
 */
#include "core/restore_aw/bootability/part_map.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "core/common/guid.h"
#include "core/common/message_catalog.h"
#include "core/common/text_convert.h"
#include "core/common/trace.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/mounted_partition.h"
#include "core/products/zarn/zarn_da/lookups.h"
#include "core/restore_aw/bootability/partitions_dispatcher.h"
#include "messages/core_restore_aw_bootability.h"

namespace RestoreAnywhere {

namespace {

// No UTF-8 decoding takes place, so this suits ASCII text such as device names, UUIDs and GRUB
// locations.
std::u16string WidenBytes(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::u16string GuidText(const zarn::Guid& guid) {
  return WidenBytes(Common::GuidToString(Common::Guid::FromBytes(guid.data())));
}

// 0 for a partition the model does not number: no GRUB partition index.
std::uint32_t PartitionIndex(std::uint64_t number) {
  // The model counts partitions from 1 and GRUB locations here count from 0, so partition 1
  // becomes index 0 and partition 5 becomes index 4.
  return number == 0 ? GrubDeviceLocation::kNotSet : static_cast<std::uint32_t>(number - 1);
}

// LVM volumes are named by their device-mapper name, once by names and once
// by the volume's identifier.
GrubLocationSet LvmLocations(const std::shared_ptr<zarn::partition_info>& partition, const std::string& name) {
  GrubLocationSet set;
  GrubDeviceLocation location;
  if (!ParseLvmLinuxName(name, location) || location.kind != GrubDeviceLocation::kLvmVolume) return set;
  // The set keeps a copy, so the same variable can be changed and inserted again as the second
  // form.
  set.insert(location);
  location.lvmMode = GrubDeviceLocation::kLvmByUuid;
  location.logicalVolumeId = partition->GetPartitionGuid();
  set.insert(location);
  return set;
}

// "mdN" and "mdNpM": the array or its partition, by number and by UUID. A
// whole array seen as a partition of an MBR or GPT disk is that disk's
// partition. False when the name is no RAID name.
bool RaidLocations(const std::shared_ptr<zarn::partition_info>& partition,
                   const std::shared_ptr<zarn::disk_info>& disk, const std::string& name, GrubLocationSet& set) {
  GrubDeviceLocation location;
  if (!ParseRaidLinuxName(name, location)) return false;
  if (location.kind != GrubDeviceLocation::kRaidArray && location.kind != GrubDeviceLocation::kRaidPartition) {
    return false;
  }
  const std::uint64_t number = partition->GetNumber(0);
  const std::uint32_t style = disk->GetPartitionStyle();
  // With an MBR or GPT table on the array, the name parsed as a whole array is turned into a
  // partition of it: model number 1 on "md0" becomes partition index 0. With other styles the
  // location stays a whole array.
  if (location.kind == GrubDeviceLocation::kRaidArray) {
    if (style == zarn::kStyleMbr || style == zarn::kStyleGpt) {
      location.kind = GrubDeviceLocation::kRaidPartition;
      location.partitionNumber = PartitionIndex(number);
    }
  } else {
    // The name and the model must agree on which partition this is.
    if (number == 0 || location.partitionNumber != number) return true;
    // Up to here the parsed number counts from 1 like the model's, which is why the two could be
    // compared. For "md0p2" and model number 2 the stored index is 1. On a mismatch the function
    // has already returned true with nothing added, so the caller does not go on to treat the
    // partition as a plain drive.
    location.partitionNumber = PartitionIndex(number);
  }
  set.insert(location);
  location.raidMode = GrubDeviceLocation::kRaidByUuid;
  // A partition is identified by the disk that holds it, a whole array by the partition object
  // that stands for it. With a zero identifier only the form by number is kept.
  location.arrayUuid =
      location.kind == GrubDeviceLocation::kRaidPartition ? disk->GetGptGuid() : partition->GetPartitionGuid();
  if (!zarn::IsZeroGuid(location.arrayUuid)) set.insert(location);
  return true;
}

// A location's text, for messages.
std::u16string LocationText(PartitionInfo& info) { return WidenBytes(SelectPartitionLocation(info).ToGrubText()); }

// The entry of a relative "/"-separated path exists.
bool PathExists(i_dir& root, const char16_t* path) { return zarn::FileExistsAt(root, path); }

// The first match wins, so the order matters: a FAT partition holding both "grub" and "EFI" at its
// top is taken for /boot, not for the EFI system partition. The paths are relative to the
// partition's own root, so /usr is known by "share/man" and not by "usr/share/man". A home
// partition has no fixed content to test for and is found later from the user list.
PartitionRole ProbeRoot(i_dir& root, std::uint32_t kind) {
  if (PathExists(root, u"bin/sh") && PathExists(root, u"etc/issue")) return kRoleRoot;
  if (PathExists(root, u"grub") || PathExists(root, u"grub2")) return kRoleBoot;
  if (PathExists(root, u"share/man")) return kRoleUsr;
  if (PathExists(root, u"log") && PathExists(root, u"lock") && PathExists(root, u"run")) return kRoleVar;
  if ((kind == zarn::kKindFat32 || kind == zarn::kKindFat16) && PathExists(root, u"EFI")) return kRoleEsp;
  return kRoleNone;
}

// An error while opening or probing means no role. One unreadable partition therefore does not
// stop the mapping of the others.
PartitionRole ProbeRole(zarn::PartitionHelper& helper) {
  try {
    // Gives a root only when it can be listed.
    i_dir* root = helper.GetRootDirectory();
    return root ? ProbeRoot(*root, helper.GetKind()) : kRoleNone;
  } catch (const Common::Error&) {
    return kRoleNone;
  }
}

// The user names of the home directories /etc/passwd gives, each byte one
// code unit.
std::vector<std::u16string> ReadHomeDirectoryNames(PartitionInfo& root) {
  std::vector<std::u16string> names;
  i_dir* dir = root.GetRootDirectory();
  if (!dir) return names;
  std::unique_ptr<i_dir> etc = zarn::OpenSubdirectory(dir, u"etc");
  // The error state is cleared right after the attempt, whatever its result, so that a missing
  // folder does not leave an error behind on the shared root object.
  dir->ClearError();
  if (!etc) return names;
  std::vector<std::uint8_t> bytes;
  if (zarn::ReadWholeFile(etc.get(), u"passwd", bytes) == 0) return names;
  const std::string text(bytes.begin(), bytes.end());
  static const std::string kHome = ":/home/";
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    // The last line may lack its newline; it then ends with the text, and the next start lies past
    // the end, which stops the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    const std::size_t home = line.find(kHome);
    if (home == std::string::npos) continue;
    // The folder name is what counts, not the login name: "user1:x:1000:1000::/home/data1:/bin/sh"
    // gives "data1". Lines whose home is elsewhere, such as "/root", are passed over.
    const std::size_t nameStart = home + kHome.size();
    const std::size_t colon = line.find(':', nameStart);
    if (colon == std::string::npos) continue;
    names.push_back(WidenBytes(line.substr(nameStart, colon - nameStart)));
  }
  return names;
}

// The names at the top of the partition's root; false when it cannot be listed.
bool ListTopLevelNames(PartitionInfo& partition, std::set<std::u16string>& names) {
  i_dir* root = partition.GetRootDirectory();
  if (!root) return false;
  std::unique_ptr<i_dir::iterator> it(root->GetIterator());
  if (!it) {
    root->ClearError();
    return false;
  }
  // The iterator reports the end of the listing through Failed, so the error it may leave on the
  // root is cleared afterwards and not taken for a failure.
  for (; !it->Failed(); it->Next()) names.insert(it->FileName());
  root->ClearError();
  return true;
}

// One entry of the partition map with both sides wrapped. The former side supplies the keys and
// the current side is what the lookups return.
struct PartitionPair {
  std::shared_ptr<PartitionInfoImpl> current;
  std::shared_ptr<PartitionInfoImpl> former;
};

// The unclassified partition holding the most home folders of the root's
// users; the earlier one on a tie; none when no partition holds any.
std::shared_ptr<PartitionInfoImpl> FindHomePartition(PartitionInfo& root, const std::vector<PartitionPair>& pairs) {
  const std::vector<std::u16string> users = ReadHomeDirectoryNames(root);
  if (users.empty()) return nullptr;
  // As a set, a folder shared by several users counts once.
  const std::set<std::u16string> wanted(users.begin(), users.end());
  std::shared_ptr<PartitionInfoImpl> best;
  std::size_t bestCount = 0;
  for (const PartitionPair& pair : pairs) {
    // A partition that already has a role is never taken for /home, so a root with top-level
    // folders of the same names does not compete.
    if (pair.current->GetRole() != kRoleNone) continue;
    std::set<std::u16string> names;
    if (!ListTopLevelNames(*pair.current, names)) continue;
    std::size_t count = 0;
    for (const std::u16string& name : names) count += wanted.count(name);
    // With three users, a partition holding two of their folders beats one holding a single
    // folder. Starting from 0 with a strict comparison is what rules out partitions without a
    // match.
    if (count > bestCount) {
      bestCount = count;
      best = pair.current;
    }
  }
  return best;
}

// Orders the GUID table by the order of Common::Guid, not by raw bytes. Finding equal keys depends
// on this staying a consistent order.
struct GuidKeyLess {
  bool operator()(const zarn::Guid& a, const zarn::Guid& b) const {
    return GuidLess(Common::Guid::FromBytes(a.data()), Common::Guid::FromBytes(b.data()));
  }
};

// Several partitions can share a label, UUID or GUID, for instance after a disk was cloned. The
// one on the hinted disk is preferred; if none is there, the first one filed is returned, since a
// multimap keeps equal keys in the order of insertion. A wrong or empty hint thus still gives an
// answer when the key is known.
template <typename Table, typename Key>
std::shared_ptr<PartitionInfo> HintedLookup(const Table& table, const Key& key, const std::u16string& hint) {
  const auto range = table.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second->GetDiskName() == hint) return it->second;
  }
  return range.first == range.second ? nullptr : range.first->second;
}

// The mount points whose partition the mapping knows by its role ("/" has
// its own list of roots).
const std::map<std::string, PartitionRole> kMountPointRoles = {
    {"/boot", kRoleBoot}, {"/home", kRoleHome}, {"/var", kRoleVar}, {"/usr", kRoleUsr}, {"/boot/efi", kRoleEsp}};

// The tables are keyed by what the former partitions were called and hold current partitions. An
// empty result means that the name is unknown to the map.
class PartitionMappingImpl : public PartitionMapping {
 public:
  void Build(const zarn::PartitionMap& partitions);

  // The path must carry the "/dev/" prefix, because the keys are stored with it.
  std::shared_ptr<PartitionInfo> FindByDeviceName(const std::string& path) override {
    const auto it = byDevice_.find(path);
    return it == byDevice_.end() ? nullptr : it->second;
  }
  std::shared_ptr<PartitionInfo> FindByLocation(const GrubDeviceLocation& location) override {
    const auto it = byLocation_.find(location);
    return it == byLocation_.end() ? nullptr : it->second;
  }
  std::shared_ptr<PartitionInfo> FindByLabel(const std::string& label, const std::u16string& hint) override {
    return HintedLookup(byLabel_, label, hint);
  }
  std::shared_ptr<PartitionInfo> FindByUuid(const std::string& uuid, const std::u16string& hint) override {
    return HintedLookup(byUuid_, uuid, hint);
  }
  std::shared_ptr<PartitionInfo> FindByGuid(const zarn::Guid& guid, const std::u16string& hint) override {
    return HintedLookup(byGuid_, guid, hint);
  }
  std::shared_ptr<PartitionInfo> FindByMountPoint(const std::string& mountPoint,
                                                  const std::u16string& hint) override {
    // Only "/" uses the hint, as the other mount points have a single slot each. The text must
    // match exactly: "/boot/" with a trailing slash finds nothing.
    if (mountPoint == "/") return FindRoot(hint);
    if (mountPoint == "/boot") return boot_;
    if (mountPoint == "/home") return home_;
    if (mountPoint == "/var") return var_;
    if (mountPoint == "/usr") return usr_;
    if (mountPoint == "/boot/efi") return esp_;
    return nullptr;
  }
  bool IsMountPointShared(const std::string& mountPoint) override {
    // Roots are all kept in a list, so its size tells whether "/" is ambiguous. The other roles
    // keep one partition and record the clash in shared_.
    if (mountPoint == "/") return roots_.size() > 1;
    const auto it = kMountPointRoles.find(mountPoint);
    return it != kMountPointRoles.end() && shared_.count(it->second) != 0;
  }
  std::shared_ptr<PartitionInfo> FindCurrent(const std::shared_ptr<zarn::partition_info>& partition) override {
    if (!partition) return nullptr;
    // The argument may be a different object for the same partition, so identifiers are compared
    // and not pointers.
    const auto id = std::make_shared<PartitionID>(partition->GetIdentifier());
    for (const auto& current : currents_) {
      if (current->GetPartitionID() && current->GetPartitionID()->IsSame(id)) return current;
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<PartitionInfo>> GetSwapPartitions() override { return swaps_; }
  bool IsMovedPartition(const std::shared_ptr<zarn::partition_info>& partition) override {
    if (!partition) return false;
    const auto id = std::make_shared<PartitionID>(partition->GetIdentifier());
    for (const auto& current : moved_) {
      if (current->GetPartitionID() && current->GetPartitionID()->IsSame(id)) return true;
    }
    return false;
  }

  // The first root on the hinted disk, else the last one found.
  std::shared_ptr<PartitionInfo> FindRoot(const std::u16string& hint) {
    // The fallback is the last root, unlike the lookups by label, UUID and GUID, which fall back
    // to the first. Build also reads the user list from the last root, so both agree when there is
    // no hint.
    for (const auto& root : roots_) {
      if (root->GetDiskName() == hint) return root;
    }
    return roots_.empty() ? nullptr : roots_.back();
  }

 private:
  void AddMappings(PartitionInfo& former, const std::shared_ptr<PartitionInfo>& current);
  void AssignRole(PartitionInfo& former, const std::shared_ptr<PartitionInfo>& current);

  std::multimap<std::string, std::shared_ptr<PartitionInfo>> byDevice_;
  // One partition per location: if two former partitions yield the same location, the one filed
  // first keeps it.
  std::map<GrubDeviceLocation, std::shared_ptr<PartitionInfo>, GrubDeviceLocation::Less> byLocation_;
  std::multimap<std::string, std::shared_ptr<PartitionInfo>> byLabel_;
  std::multimap<std::string, std::shared_ptr<PartitionInfo>> byUuid_;
  std::multimap<zarn::Guid, std::shared_ptr<PartitionInfo>, GuidKeyLess> byGuid_;
  // Each slot holds the first partition found with that role, or nothing.
  std::shared_ptr<PartitionInfo> boot_, usr_, var_, home_, esp_;
  std::vector<std::shared_ptr<PartitionInfo>> roots_;
  std::vector<std::shared_ptr<PartitionInfo>> swaps_;
  // Current partitions whose identity, place, size or number differs from their former partner.
  std::vector<std::shared_ptr<PartitionInfo>> moved_;
  // Each mapped current partition in map order, including those without a role.
  std::vector<std::shared_ptr<PartitionInfo>> currents_;
  std::set<PartitionRole> shared_;  // roles two partitions have
  // Created before any location is computed and used for both sides of each pair, so that current
  // and former disks are numbered by the same rules.
  std::shared_ptr<DiskNumbersMapper> diskNumbers_;
};

// Works in two passes. The first wraps the pairs and probes roles; the second fills the tables.
// The home search sits between them because it needs the root, which may come after the home
// partition in the map, and has to set the role before AssignRole reads it.
void PartitionMappingImpl::Build(const zarn::PartitionMap& partitions) {
  diskNumbers_ = CreateDiskNumbersMapper(partitions);
  std::vector<PartitionPair> pairs;
  std::shared_ptr<PartitionInfoImpl> root;
  for (const auto& [current, former] : partitions) {
    // A partition that did not exist before has no identity to map.
    if (!current || !former) continue;
    PartitionRole role = kRoleNone;
    // A part of a composite volume is not probed and gets no role here, but it is still mapped by
    // its names.
    if (!current->IsPartOfComposite()) {
      std::unique_ptr<zarn::PartitionHelper> helper =
          zarn::CreatePartitionHelper(current, zarn::ROPartitionMounter::Instance());
      // Swap is recognised by its kind alone and is not probed for folders.
      role = helper->GetKind() == zarn::kKindSwap ? kRoleSwap : ProbeRole(*helper);
    }
    PartitionPair pair;
    pair.current =
        std::make_shared<PartitionInfoImpl>(current, CreatePartitionLocations(current, *diskNumbers_), role);
    // The former side takes over the role found on the current one; its own contents are not
    // probed.
    pair.former = std::make_shared<PartitionInfoImpl>(former, CreatePartitionLocations(former, *diskNumbers_), role);
    // A swap without UUID and label gets no label here: the mapping only
    // reads, and an fstab names such a swap by its device.
    if (role == kRoleRoot) root = pair.current;
    if (PartitionMoved(current, former)) moved_.push_back(pair.current);
    pairs.push_back(std::move(pair));
  }
  // Without a root there is no user list, so no partition gets the home role. This is only logged,
  // and the mapping is built all the same.
  if (root) {
    if (std::shared_ptr<PartitionInfoImpl> home = FindHomePartition(*root, pairs)) home->SetRole(kRoleHome);
  } else {
    LogBootabilityMessage(Common::LocalizeText(Msg::BootabNoLinuxRoot), {});
  }
  for (const PartitionPair& pair : pairs) {
    AddMappings(*pair.former, pair.current);
    AssignRole(*pair.former, pair.current);
  }
}

// Files one current partition under each name its former partner had. The messages put both sides
// next to each other, so the trace shows how a name was translated.
void PartitionMappingImpl::AddMappings(PartitionInfo& former, const std::shared_ptr<PartitionInfo>& current) {
  currents_.push_back(current);
  const std::u16string formerText = LocationText(former);
  const std::u16string currentText = LocationText(*current);
  const std::string formerDevice = "/dev/" + former.GetDeviceName();

  byDevice_.emplace(formerDevice, current);
  LogBootabilityMessage(Common::LocalizeText(Msg::BootabMapByDevice),
                        {formerText, WidenBytes(formerDevice), currentText, WidenBytes("/dev/" + current->GetDeviceName()),
                         WidenBytes("UUID=" + current->GetUuid())});

  // A partition can have several locations, for example a RAID one by number and one by UUID, and
  // each of them must lead to it.
  for (const GrubDeviceLocation& location : former.GetLocations()) byLocation_.emplace(location, current);

  const std::u16string formerLabel = former.GetLabel();
  // An empty label is not filed; otherwise unlabelled partitions would all share one key and a
  // search for it would return one of them at random. The same holds for the UUID and the zero
  // GUID below.
  if (!formerLabel.empty()) {
    // The key is UTF-8 because the lookups take the label as a byte string.
    byLabel_.emplace(Common::WideToUtf8(formerLabel), current);
    LogBootabilityMessage(Common::LocalizeText(Msg::BootabMapByLabel),
                          {formerText, formerLabel, currentText, current->GetLabel()});
  } else {
    LogBootabilityMessage(Common::LocalizeText(Msg::BootabSkipByLabel),
                          {formerText, u"empty", currentText, current->GetLabel()});
  }

  const std::string formerUuid = former.GetUuid();
  if (!formerUuid.empty()) {
    byUuid_.emplace(formerUuid, current);
    LogBootabilityMessage(Common::LocalizeText(Msg::BootabMapByUuid),
                          {formerText, WidenBytes(formerDevice), WidenBytes(formerUuid), currentText, WidenBytes(current->GetUuid())});
  } else {
    LogBootabilityMessage(Common::LocalizeText(Msg::BootabSkipByUuid),
                          {formerText, u"empty", currentText, WidenBytes(current->GetUuid())});
  }

  const zarn::Guid formerGuid = former.GetPartitionGuid();
  if (!zarn::IsZeroGuid(formerGuid)) {
    byGuid_.emplace(formerGuid, current);
    LogBootabilityMessage(Common::LocalizeText(Msg::BootabMapByGptGuid),
                          {formerText, WidenBytes(formerDevice), GuidText(formerGuid), currentText,
                           GuidText(current->GetPartitionGuid())});
  }
}

// Reads the role from the current side, since a home role set after probing exists only there.
// Roots and swaps may be many and go into lists; the other roles share the slot logic at the end.
void PartitionMappingImpl::AssignRole(PartitionInfo& former, const std::shared_ptr<PartitionInfo>& current) {
  // Points at the member for the role, so the code after the switch can fill it or report a clash
  // without knowing which role it is.
  std::shared_ptr<PartitionInfo>* slot = nullptr;
  const Common::WideMessage* duplicate = nullptr;
  switch (current->GetRole()) {
    case kRoleRoot:
      roots_.push_back(current);
      return;
    case kRoleSwap:
      swaps_.push_back(current);
      return;
    case kRoleBoot:
      slot = &boot_;
      duplicate = &Msg::BootabDuplicateBoot;
      break;
    case kRoleHome:
      slot = &home_;
      duplicate = &Msg::BootabDuplicateHome;
      break;
    case kRoleVar:
      slot = &var_;
      duplicate = &Msg::BootabDuplicateVar;
      break;
    case kRoleUsr:
      slot = &usr_;
      duplicate = &Msg::BootabDuplicateUsr;
      break;
    case kRoleEsp:
      slot = &esp_;
      duplicate = &Msg::BootabDuplicateEsp;
      break;
    default:
      return;
  }
  if (!*slot) {
    *slot = current;
    return;
  }
  // The first partition keeps the slot. With two /boot partitions, FindByMountPoint returns the
  // first, the second appears only in this message, and IsMountPointShared reports true for
  // "/boot".
  shared_.insert(current->GetRole());
  LogBootabilityMessage(Common::LocalizeText(*duplicate),
                        {LocationText(*current), WidenBytes(former.GetDeviceName()), WidenBytes(current->GetDeviceName()),
                         WidenBytes(current->GetUuid())});
}

}  // namespace

// This object's identifier is the one that accepts and the other one is the candidate, so swapping
// the two sides is not the same question. An empty argument is never the same.
bool PartitionID::IsSame(const std::shared_ptr<PartitionID>& other) const {
  return other && zarn::IdentifierAccepts(id_, other->id_);
}

// The partition must not be null. The helper made here mounts read-only; writing goes through a
// second one that is created on demand.
PartitionInfoImpl::PartitionInfoImpl(const std::shared_ptr<zarn::partition_info>& partition,
                                     const GrubLocationSet& locations, PartitionRole role)
    : locations_(locations),
      helper_(zarn::CreatePartitionHelper(partition, zarn::ROPartitionMounter::Instance())),
      partition_(partition),
      role_(role),
      id_(std::make_shared<PartitionID>(partition->GetIdentifier())) {
  std::shared_ptr<zarn::disk_info> disk = partition->GetDisk();
  // Without a disk, the name, style, array name and GUID keep their initial values.
  if (!disk) return;
  diskName_ = disk->GetStrid();
  diskStyle_ = disk->GetPartitionStyle();
  // The array name and the partition GUID are filled only for the style in which they have a
  // meaning, so an MBR partition is not given a GUID here.
  if (diskStyle_ == kDiskStyleRaidArray) arrayName_ = disk->GetGroupName();
  if (diskStyle_ == zarn::kStyleGpt) partitionGuid_ = partition->GetPartitionGuid();
}

std::string PartitionInfoImpl::GetDeviceName() { return helper_->GetDeviceName(); }
std::u16string PartitionInfoImpl::GetLabel() { return helper_->GetLabel(); }
std::string PartitionInfoImpl::GetUuid() { return helper_->GetFsUuid(); }
std::uint32_t PartitionInfoImpl::GetFileSystemKind() { return helper_->GetKind(); }
Common::Error PartitionInfoImpl::SetLabel(const std::u16string& label) { return helper_->SetLabel(label); }

i_dir* PartitionInfoImpl::GetRootDirectory() {
  // A failed mount becomes an empty root, which callers such as the user list and the top-level
  // listing treat as nothing to read.
  try {
    return helper_->GetRootDirectory();
  } catch (const Common::Error&) {
    return nullptr;
  }
}

// A missing side counts as moved. Otherwise the same identity is not enough: a partition that
// starts at sector 4096 instead of 2048, grew in place, or was renumbered from 2 to 3 is moved as
// well.
bool PartitionMoved(const std::shared_ptr<zarn::partition_info>& current,
                    const std::shared_ptr<zarn::partition_info>& former) {
  if (!current || !former) return true;
  if (!zarn::IdentifierAccepts(current->GetIdentifier(), former->GetIdentifier())) return true;
  return current->GetStart() != former->GetStart() || current->GetLength() != former->GetLength() ||
         current->GetNumber(0) != former->GetNumber(0);
}

i_dir* PartitionInfoImpl::GetWritableRootDirectory() {
  try {
    // The helper is created at the first request and then kept, so partitions that are only read
    // never get a writable one. If creating it throws, the member stays empty and the next call
    // tries again.
    if (!writableHelper_) writableHelper_ = zarn::CreatePartitionHelper(partition_, zarn::RWPartitionMounter::Instance());
    return writableHelper_->GetRootDirectory();
  } catch (const Common::Error&) {
    return nullptr;
  }
}

// Gives the locations under which GRUB may name the partition; the set is empty when it has no
// computer or no usable drive number. LVM and RAID are settled first by device name, because their
// locations do not depend on a BIOS drive number.
GrubLocationSet CreatePartitionLocations(const std::shared_ptr<zarn::partition_info>& partition,
                                         DiskNumbersMapper& mapper) {
  GrubLocationSet set;
  std::shared_ptr<zarn::disk_info> disk = partition ? partition->GetDisk() : nullptr;
  std::shared_ptr<zarn::computer_info> computer = disk ? disk->GetComputer() : nullptr;
  if (!computer) return set;
  const std::string name = zarn::GetPartitionDeviceName(partition);
  if (disk->GetPartitionStyle() == kDiskStyleLvm) return LvmLocations(partition, name);
  if (RaidLocations(partition, disk, name, set)) return set;

  bool assigned = false;
  const std::uint32_t bios = mapper.GetBiosNumber(disk, assigned);
  const std::uint32_t index = PartitionIndex(partition->GetNumber(0));
  if (computer->IsUefi()) {
    // The drive index is the BIOS number minus the first one, so the first drive gets 0. A number
    // below that would wrap around in the unsigned subtraction, hence the check before it here and
    // in the BIOS branch, which also logs the failure.
    if (bios < kFirstBiosNumber) return set;
    GrubDeviceLocation uefi(GrubDeviceLocation::kUefiDrive, bios - kFirstBiosNumber, index, assigned);
    uefi.uefi = mapper.GetUefiLocations(disk);
    set.insert(uefi);
    // On a UEFI computer the drive form is added beside the UEFI one, so a configuration that
    // names the disk by number is found too.
    set.insert(GrubDeviceLocation(GrubDeviceLocation::kBiosDrive, bios - kFirstBiosNumber, index, assigned));
    return set;
  }
  if (bios < kFirstBiosNumber) {
    Common::Trace::LogError(3, MakeBootabilityError(CORVANE_HERE, Msg::Id::BootabBiosNumberFailed,
                                                    Common::LocalizeText(Msg::BootabBiosNumberFailed),
                                                    {disk->GetStrid()}));
    return set;
  }
  set.insert(GrubDeviceLocation(GrubDeviceLocation::kBiosDrive, bios - kFirstBiosNumber, index, assigned));
  return set;
}

// Picks one location when a single name is wanted. It starts from the first in set order and
// replaces it where a better form exists: RAID by UUID over by number, LVM by names over by UUID,
// UEFI over a BIOS drive. An empty set gives a default location.
GrubDeviceLocation SelectPartitionLocation(PartitionInfo& partition) {
  // The set must stay alive to the end, because the candidate and the iterator point into it; the
  // result is returned by value.
  const GrubLocationSet set = partition.GetLocations();
  if (set.empty()) return {};
  const GrubDeviceLocation& candidate = *set.begin();
  auto firstWhere = [&set](auto predicate) {
    return std::find_if(set.begin(), set.end(), predicate);
  };
  // The end of the set means that nothing better was found, and the candidate is then kept.
  GrubLocationSet::const_iterator better = set.end();
  switch (candidate.kind) {
    case GrubDeviceLocation::kRaidArray:
    case GrubDeviceLocation::kRaidPartition:
      if (candidate.raidMode != GrubDeviceLocation::kRaidByUuid) {
        better = firstWhere([](const GrubDeviceLocation& l) {
          return (l.kind == GrubDeviceLocation::kRaidArray || l.kind == GrubDeviceLocation::kRaidPartition) &&
                 l.raidMode == GrubDeviceLocation::kRaidByUuid;
        });
      }
      break;
    case GrubDeviceLocation::kLvmVolume:
      better = firstWhere([](const GrubDeviceLocation& l) {
        return l.kind == GrubDeviceLocation::kLvmVolume && l.lvmMode == GrubDeviceLocation::kLvmByNames;
      });
      break;
    case GrubDeviceLocation::kBiosDrive:
      better = firstWhere([](const GrubDeviceLocation& l) { return l.kind == GrubDeviceLocation::kUefiDrive; });
      break;
    default:
      break;
  }
  return better == set.end() ? candidate : *better;
}

// Looks at the folders only. Unlike Build, it never answers swap or home: swap is told by kind,
// and home needs the users of a root.
PartitionRole ProbePartitionRole(const std::shared_ptr<zarn::partition_info>& partition) {
  if (!partition) return kRoleNone;
  std::unique_ptr<zarn::PartitionHelper> helper =
      zarn::CreatePartitionHelper(partition, zarn::ROPartitionMounter::Instance());
  return ProbeRole(*helper);
}

std::u16string GenerateVolumeLabel() {
  Common::Guid guid;
  // On failure the label is empty, which callers have to check before they use it.
  if (!Common::GenerateGuid(guid)) return {};
  return WidenBytes(Common::GuidToString(guid).substr(0, 15));
}

// The object is usable only after Build, so this is the place that pairs the two steps.
std::shared_ptr<PartitionMapping> PartitionMapping::Create(const zarn::PartitionMap& partitions) {
  auto mapping = std::make_shared<PartitionMappingImpl>();
  mapping->Build(partitions);
  return mapping;
}

// ---------------------------------------------------------------- OS meta

bool LinuxVersionInfo::Matches(i_dir* root) const {
  if (!root) return false;
  const std::u16string path = GetVersionFile();
  std::unique_ptr<i_dir> owned;
  i_dir* folder = root;
  std::size_t begin = 0;
  for (std::size_t slash = path.find(u'/'); slash != std::u16string::npos; slash = path.find(u'/', begin)) {
    owned = zarn::OpenSubdirectory(folder, path.substr(begin, slash - begin).c_str());
    folder->ClearError();
    if (!owned) return false;
    folder = owned.get();
    begin = slash + 1;
  }
  std::vector<std::uint8_t> bytes;
  const std::uint32_t size = zarn::ReadWholeFile(folder, path.substr(begin).c_str(), bytes);
  folder->ClearError();
  // A missing file and an empty one both give size 0 and count as no match.
  if (size == 0) return false;
  std::string line(bytes.begin(), bytes.begin() + size);
  // Only the first line counts. Without a newline the search gives npos, and the whole text is the
  // line.
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  const std::string marker = GetVersionMarker();
  if (!line.starts_with(marker)) return false;
  // "4.0" is not the start of "4.01" nor inside "14.0".
  return line.size() == marker.size() || !std::isdigit(static_cast<unsigned char>(line[marker.size()]));
}

// The caller takes the first probe that matches, so a more specific version would have to stand
// before a more general one.
std::vector<std::shared_ptr<LinuxVersionInfo>> CreateLinuxVersionProbes() {
  return {std::make_shared<Debian4Info>()};
}

BootRestoreFlags OSMetaProvider::GetBootRestoreFlags(const std::shared_ptr<PartitionInfo>& partition) {
  if (!partition) return 0;
  const std::shared_ptr<PartitionID> id = partition->GetPartitionID();
  // Compared by identifier, so another object for the same partition gets the cached flags without
  // reading the disk again.
  for (const auto& [known, flags] : cache_) {
    if (known && known->IsSame(id)) return flags;
  }
  try {
    for (const std::shared_ptr<LinuxVersionInfo>& probe : CreateLinuxVersionProbes()) {
      if (!probe->Matches(partition->GetRootDirectory())) continue;
      const BootRestoreFlags flags = probe->GetFlags();
      // Only a match is cached here. A partition that no probe recognises, or whose probing
      // failed, is examined again at the next call.
      cache_.emplace_back(id, flags);
      return flags;
    }
  } catch (const Common::Error& cause) {
    // The failure is logged with its cause, and the caller gets 0, the same answer as for a system
    // without special flags.
    Common::Error error(CORVANE_HERE, Msg::Id::BootabFlagsFailed, Msg::BootabFlagsFailed);
    error.AddError(cause);
    Common::Trace::LogError(1, error);
  }
  return 0;
}

}  // namespace RestoreAnywhere
