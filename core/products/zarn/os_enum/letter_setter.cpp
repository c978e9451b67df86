/*
 * Gives the volumes of a computer the drive letters used by the one system installed on it.
 * Initialisation looks the computer up by engine id in the workspace, insists on exactly one
 * system and keeps that system's mounted partitions. The letter queries and the mask restriction
 * then work from this kept list alone, so their answers belong to the computer of the last
 * initialisation, which must come first. Partitions are matched by engine id, and letters are read
 * from the mount point text on each query.
 */
#include "core/products/zarn/os_enum/letter_setter.h"

#include "core/common/text_convert.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/holder.h"
#include "core/products/zarn/os_enum/os_detect.h"
#include "core/products/zarn/os_enum/os_enum_trace.h"
#include "messages/core_products_zarn.h"

namespace zarn {
namespace {

constexpr Common::MessageId kNoObject = Msg::Id::ZarnNoMatch;

// The engine ids behind a model object's identifier (live model ids).
bool ComputerIdOf(const std::shared_ptr<computer_info>& computer, std::uint64_t& id) {
  // A null object and an identifier of another kind both end in false with the id left untouched,
  // so callers must test the result before they use the id.
  auto identifier = computer ? std::dynamic_pointer_cast<da1_computer_identifier>(computer->GetIdentifier()) : nullptr;
  if (!identifier) return false;
  id = identifier->ComputerId();
  return true;
}

bool PartitionIdOf(const std::shared_ptr<partition_info>& partition, std::uint64_t& id) {
  auto identifier =
      partition ? std::dynamic_pointer_cast<da1_partition_identifier>(partition->GetIdentifier()) : nullptr;
  if (!identifier) return false;
  id = identifier->PartitionId();
  return true;
}

}  // namespace

SingleOsLetterSetterImpl::SingleOsLetterSetterImpl(WorkspaceFactory workspace) : workspace_(std::move(workspace)) {
  // An empty factory would throw when called, so the default is filled in here and initialisation
  // can call it unchecked.
  if (!workspace_) workspace_ = CreateDa1ComputersWorkspace;
}

Common::Error SingleOsLetterSetterImpl::Init(da_computer* computer) {
  return InitForComputerId(da_computer::GetId(computer));
}

Common::Error SingleOsLetterSetterImpl::InitForComputerId(std::uint64_t computerId) {
  OsEnumTracef("SingleOsLetterSetterImpl::Init");
  // Cleared before anything can fail, so an early error return does not leave the letters of a
  // previously handled computer in the list.
  mounted_.clear();
  std::shared_ptr<computers_workspace> workspace = workspace_();
  if (!workspace) return Common::Error::ErrorNoText(CORVANE_HERE, kNoObject);
  std::shared_ptr<computer_iterator> computers = workspace->GetComputers();
  if (!computers) return Common::Error::ErrorNoText(CORVANE_HERE, kNoObject);
  std::shared_ptr<computer_info> found;
  for (; computers->IsValid() && !found; computers->Next()) {
    std::uint64_t id = 0;
    // The id counts only when the cast succeeded; otherwise the initial 0 would match a request
    // for computer 0.
    if (ComputerIdOf(computers->Get(), id) && id == computerId) found = computers->Get();
  }
  // Every engine computer is listed by the workspace; one that is not has
  // no system to take letters from.
  if (!found) return Common::Error::ErrorNoText(CORVANE_HERE, kNoObject);
  std::shared_ptr<os_info> os;
  Common::Error error = FindSingleOsOnComputer(found, os);
  if (error.HasError()) return error;
  return os->GetMountedPartitions(mounted_);
}

void SingleOsLetterSetterImpl::RestrictMask(std::uint32_t& mask) {
  for (const auto& mounted : mounted_) {
    std::uint8_t letter = 0;
    // The successful parse guarantees C to Z, which keeps the shift within 0 to 23. For "E:\" it
    // is 'E' - 'C' = 2, so a mask of 0x1F becomes 0x1B.
    if (ObtainLetterFromMountPoint(mounted->GetMountPoint(), letter).IsOk()) mask &= ~(1u << (letter - 'C'));
  }
}

Common::Error SingleOsLetterSetterImpl::GetHolderLetter(holder* h, std::uint8_t& letter) {
  // A null holder is looked up as partition id 0.
  return GetLetterOfPartitionId(h ? h->GetId() : 0, letter);
}

Common::Error SingleOsLetterSetterImpl::GetLetterOfPartitionId(std::uint64_t id, std::uint8_t& letter) {
  for (const auto& mounted : mounted_) {
    std::uint64_t partitionId = 0;
    // An entry without an engine id ends the whole search with an error, even if a later entry
    // would have matched.
    if (!PartitionIdOf(mounted->GetPartition(), partitionId))
      return Common::Error::ErrorNoText(CORVANE_HERE, kNoObject);
    if (partitionId != id) continue;
    Common::Error error = ObtainLetterFromMountPoint(mounted->GetMountPoint(), letter);
    if (error.HasError()) {
      // The outer error says that this partition has no letter, and the parse error is attached to
      // it as the cause.
      Common::Error failure = Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnNoDriveLetter);
      failure.AddError(error);
      return failure;
    }
    return {};
  }
  return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnNoDriveLetter);
}

Common::Error FindSingleOsOnComputer(const std::shared_ptr<computer_info>& computer, std::shared_ptr<os_info>& os) {
  OsEnumTracef("FindSingleOsOnComputer");
  os.reset();
  std::shared_ptr<os_iterator> it = CreateOsIterator(computer);
  if (!it || !it->IsValid()) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnOsDetectFailed);
  os = it->Get();
  // One step past the first system is enough to tell one from several, so the rest need not be
  // enumerated.
  it->Next();
  if (it->IsValid()) {
    OsEnumTracef("More then one OS is found");
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnOsDetectFailed);
  }
  OsEnumTracef("Only one OS is found");
  return {};
}

Common::Error ObtainLetterFromMountPoint(const std::u16string& mountPoint, std::uint8_t& letter) {
  std::string narrow;
  if (mountPoint.empty() ||
      !Common::WideToCodePage(Common::kCodePageAnsi, narrow, mountPoint.c_str(), mountPoint.size()) || narrow.empty())
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnNoDriveLetter);
  letter = static_cast<std::uint8_t>(narrow[0]);
  // The range is tested on the original character, not on the converted byte. Lower-case letters
  // fail too: 'd' is 0x64, above 'Z' at 0x5A.
  if (mountPoint[0] < u'C' || mountPoint[0] > u'Z')
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnNoDriveLetter);
  return {};
}

void InstallSingleOsLetterSetter() {
  // Lives for the whole run: the volume refresh may call it until exit.
  static SingleOsLetterSetterImpl* const setter = new SingleOsLetterSetterImpl();
  SetSingleOsLetterSetter(setter);
}

}  // namespace zarn
