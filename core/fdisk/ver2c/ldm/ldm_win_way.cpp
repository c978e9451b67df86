// The Windows way of changing dynamic disks: each operation checks what
// Windows would refuse, fills one request of the configuration library,
// sends it and, once it succeeded, brings the group's records into line
// with what Windows now holds. A failed request leaves the records as they
// were.
#include <memory>

#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/fdisk/ver2c/ldm/ldm_win_api.h"
#include "core/platform/system/os_info.h"
#include "messages/core_fdisk_ver2c_ldm_ways.h"

namespace Fdisk {

namespace DmConfig = Platform::DmConfig;

namespace {

// Sends volume and disk changes to the Windows configuration library in two separate stages. The
// WinCheck methods only judge parameters, and the operations do not call them, so a caller has to
// run them first. An operation gets the library connection, fills a request with the root group's
// id and the RIDs concerned, and sends it; some then wait for a background task.
// SynchronizeWinAndRawLdm follows and may free records, so record references passed in should not
// be used after it.
constexpr std::uint32_t kWinWordNoMirrors = 0x1;
// The bits differ in sense: 0x1 refuses an operation when set, while this one, 0x100 and 0x200
// permit something when set and refuse it when clear.
constexpr std::uint32_t kWinWordGptAllowed = 0x8;
constexpr std::uint32_t kWinWordVds = 0x20;
constexpr std::uint32_t kWinWordRemoveMirrorFromStripe = 0x100;
constexpr std::uint32_t kWinWordMirrorSpanned = 0x200;
// Shared by the create and grow checks: 32 extents pass, 33 do not.
constexpr std::uint32_t kWinMaxRequestDisks = 32;
constexpr std::uint64_t kWinLibraryStripe = 128;
constexpr std::uint64_t kWinVdsAlignment = 2048;
constexpr std::uint32_t kWinStatusNoDatabaseSpace = 227;
// Not a plain failure: the encapsulation query goes on after it, and the encapsulation itself
// reports it as a restart notice.
constexpr std::uint32_t kWinStatusRestartNeeded = 237;
constexpr std::uint32_t kWinAddDiskValue = 0x00110004;

Common::Error WinWayError(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text) {
  return Common::Error(where, id, text);
}

Common::Error WinWaitTimedOut(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::WayWaitTimedOut, Msg::WayWaitTimedOut);
}

// The failure of a request: the operation's message, with the time-out as
// its cause when the library never answered.
Common::Error WinRequestFailed(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text,
                            std::uint32_t status) {
  Common::Error e(where, id, text);
  if (status == kLdmRequestTimedOut) e.AddError(WinWaitTimedOut(where));
  return e;
}

// Builds a request with its task header filled in. The arguments go to the request's constructor,
// which is how a type serving several operations learns its opcode.
template <typename R, typename... Args>
std::unique_ptr<R> NewWinRequest(std::uint32_t taskKind, bool statusArea, Args... args) {
  auto r = std::make_unique<R>(args...);
  r->task.time = Platform::GetSystemTimeAsFileTime();
  // The task points back at its own request, so the object must stay at this address; moving the
  // unique_ptr keeps it there, copying the request would not.
  r->task.request = r.get();
  r->task.kind = taskKind;
  if (statusArea) {
    r->task.hasStatusArea = true;
    r->task.statusArea[2] = 1;
  }
  return r;
}

std::vector<DmConfig::DiskSize> WinDiskSizes(const std::vector<LdmAutoExtent>& extents) {
  std::vector<DmConfig::DiskSize> out;
  // The order of the extents is kept. Callers set the request's count from the same vector, and
  // the two have to agree.
  for (const auto& e : extents) out.push_back({e.rid, e.size});
  return out;
}

// The library's layout code of a volume kind.
std::uint32_t WinLibraryLayout(LdmVolumeKind kind) {
  switch (kind) {
    case LdmVolumeKind::kSimple:
    case LdmVolumeKind::kSpanned:
      return 4;
    case LdmVolumeKind::kStriped:
      return 3;
    case LdmVolumeKind::kMirrored:
      return 1;
    default:
      // Kinds not listed above end here too, so they must be turned away earlier; WinCreateVolume
      // lets only the values 2 to 6 through.
      return 2;  // RAID-5
  }
}

// Sends the request; a non-zero status becomes the operation's failure.
Common::Error SendWinRequest(LdmWinApi& api, std::unique_ptr<DmConfig::Request> request, Common::MessageId failId,
                   Common::WideMessage failText, const Common::ErrorLocation& where,
                   std::uint32_t* statusOut = nullptr) {
  // Copied out first, so that nothing reads the request once Request has been given the pointer.
  const std::uint32_t opcode = request->opcode;
  const std::uint32_t status = api.Request(opcode, request);
  // Written before the status is judged, so a caller that asks for it gets it on failure as well.
  if (statusOut) *statusOut = status;
  if (status != 0) return WinRequestFailed(where, failId, failText, status);
  // An empty error means success, which is why callers test HasError.
  return {};
}

}  // namespace

// --- Checks ---------------------------------------------------------------

Common::Error LdmDgAccess::WinCheckCreateVolume(LdmVolumeKind kind, std::uint64_t& size, std::uint32_t mirrors,
                                                std::uint64_t stripe, const std::vector<LdmAutoExtent>& extents,
                                                std::uint32_t word, bool align) const {
  // The size is both input and output: it may be rounded down below, and the caller has to send
  // the rounded value. The order of the tests decides which message a request with several faults
  // gets.
  if (!IsRoot()) return WinWayError(CORVANE_HERE, Msg::Id::WayNoRootGroup, Msg::WayNoRootGroup);
  if ((word & kWinWordVds) && size % kWinVdsAlignment != 0) {
    if (!align) return WinWayError(CORVANE_HERE, Msg::Id::WayVdsNotAligned, Msg::WayVdsNotAligned);
    // Rounds down only: 5000 becomes 4096, while 1000 becomes 0 and is caught by the size test
    // below, which therefore has to come after this step.
    size -= size % kWinVdsAlignment;
  }
  const std::uint64_t count = extents.size();
  if (size == 0) return WinWayError(CORVANE_HERE, Msg::Id::WayInvalidVolumeSize, Msg::WayInvalidVolumeSize);
  // Besides giving its own message, this keeps the stripe rounding below from dividing by zero.
  if (count == 0) return WinWayError(CORVANE_HERE, Msg::Id::WayInvalidCreateParameter, Msg::WayInvalidCreateParameter);
  if (count > kWinMaxRequestDisks)
    return WinWayError(CORVANE_HERE, Msg::Id::WayTooManyCreateDisks, Msg::WayInvalidCreateParameter);
  // A word without any bits means the client system is not known, so it is refused before its bits
  // are used to decide what is supported.
  if (word == 0) return WinWayError(CORVANE_HERE, Msg::Id::WayInvalidClientOs, Msg::WayInvalidClientOs);
  if (!(word & kWinWordGptAllowed)) {
    for (const auto& e : extents) {
      // A RID that belongs to no disk of the group is passed over here, not refused.
      const LdmDisk* disk = FindDiskByRid(e.rid);
      if (disk && disk->IsGpt()) return WinWayError(CORVANE_HERE, Msg::Id::WayGptNotFound, Msg::WayGptNotFound);
    }
  }
  switch (kind) {
    case LdmVolumeKind::kStriped:
      if (stripe != kWinLibraryStripe) return WinWayError(CORVANE_HERE, Msg::Id::WayInvalidStripe, Msg::WayInvalidStripe);
      // A striped size is cut to whole stripe rows: with three extents the unit is 128 * 3 = 384,
      // so 1000 becomes 768.
      size -= size % (kWinLibraryStripe * count);
      if (count < 2)
        return WinWayError(CORVANE_HERE, Msg::Id::WayInvalidStripeParameter, Msg::WayInvalidStripeParameter);
      return {};
    case LdmVolumeKind::kMirrored:
      // Mirror numbers 1 and 2 pass. The number of extents is judged separately, and there one or
      // two are accepted.
      if (mirrors == 0) return WinWayError(CORVANE_HERE, Msg::Id::WayInvalidMirrorNumbers, Msg::WayInvalidMirrorNumbers);
      if (mirrors > 2) return WinWayError(CORVANE_HERE, Msg::Id::WayTooManyMirrors, Msg::WayInvalidMirrorNumbers);
      if (count > 2)
        return WinWayError(CORVANE_HERE, Msg::Id::WayInvalidMirrorParameter, Msg::WayInvalidMirrorParameter);
      return {};
    case LdmVolumeKind::kRaid5:
      if (word & kWinWordNoMirrors) return WinWayError(CORVANE_HERE, Msg::Id::WayRaid5Unsupported, Msg::WayRaid5Unsupported);
      if (stripe != kWinLibraryStripe)
        return WinWayError(CORVANE_HERE, Msg::Id::WayRaid5InvalidStripe, Msg::WayRaid5InvalidStripe);
      // Has to precede the size test, whose divisor would be zero with a single extent.
      if (count < 2) return WinWayError(CORVANE_HERE, Msg::Id::WayRaid5InvalidParameter, Msg::WayRaid5InvalidParameter);
      // One extent's share goes to parity, hence count - 1. With three extents the unit is 256:
      // 1024 passes, but 1000 is refused, because the size is not rounded here as it is for
      // stripes.
      if (size % (kWinLibraryStripe * (count - 1)) != 0)
        return WinWayError(CORVANE_HERE, Msg::Id::WayRaid5InvalidSize, Msg::WayRaid5InvalidSize);
      return {};
    case LdmVolumeKind::kSimple:
    case LdmVolumeKind::kSpanned:
      return {};
    default:
      return WinWayError(CORVANE_HERE, Msg::Id::WayCheckInvalidKind, Msg::WayInvalidVolumeType);
  }
}

// The new size has no name because it is not examined; only the volume's kind and the number of
// extents, 1 to 32, decide.
Common::Error LdmDgAccess::WinCheckGrowVolume(const LdmVblkRecord& volume, std::uint64_t,
                                              const std::vector<LdmAutoExtent>& extents) const {
  const LdmVolumeKind kind = GetVolumeKind(volume);
  if (kind != LdmVolumeKind::kSimple && kind != LdmVolumeKind::kSpanned)
    return WinWayError(CORVANE_HERE, Msg::Id::WayCheckGrowKind, Msg::WayInvalidVolumeType);
  if (extents.empty()) return WinWayError(CORVANE_HERE, Msg::Id::WayGrowNoDisks, Msg::WayGrowNoDisks);
  if (extents.size() > kWinMaxRequestDisks) return WinWayError(CORVANE_HERE, Msg::Id::WayGrowTooManyDisks, Msg::WayGrowNoDisks);
  return {};
}

Common::Error LdmDgAccess::WinCheckAddMirror(const LdmVblkRecord& volume, const std::vector<LdmAutoExtent>& extents,
                                             std::uint32_t word) const {
  // Tested before the kind, so a system without mirrors gives the same answer for every volume.
  if (word & kWinWordNoMirrors)
    return WinWayError(CORVANE_HERE, Msg::Id::WayAddMirrorUnsupported, Msg::WayAddMirrorUnsupported);
  switch (GetVolumeKind(volume)) {
    case LdmVolumeKind::kSimple:
      // The mirror of a simple volume takes exactly one extent.
      if (extents.size() != 1)
        return WinWayError(CORVANE_HERE, Msg::Id::WayAddMirrorSimpleCount, Msg::WayAddMirrorSimpleCount);
      return {};
    case LdmVolumeKind::kSpanned:
      // A spanned volume needs its own permission bit; the number of extents is not judged in this
      // case.
      if (!(word & kWinWordMirrorSpanned))
        return WinWayError(CORVANE_HERE, Msg::Id::WayAddMirrorSpanned, Msg::WayAddMirrorSpanned);
      return {};
    default:
      return WinWayError(CORVANE_HERE, Msg::Id::WayAddMirrorUnexpected, Msg::WayAddMirrorUnexpected);
  }
}

// The plex is not examined here; WinRemoveMirror itself refuses one without subdisks.
Common::Error LdmDgAccess::WinCheckRemoveMirror(const LdmVblkRecord& volume, const LdmVblkRecord&,
                                                std::uint32_t word) const {
  if (word & kWinWordNoMirrors)
    return WinWayError(CORVANE_HERE, Msg::Id::WayRemoveMirrorUnsupported, Msg::WayRemoveMirrorUnsupported);
  const LdmVolumeKind kind = GetVolumeKind(volume);
  if (kind == LdmVolumeKind::kMirrored) {
    // Counts the linked plexes, not the num_children field, so the group's links have to be up to
    // date.
    if (volume.children.size() != 2)
      return WinWayError(CORVANE_HERE, Msg::Id::WayRemoveMirrorPlexes, Msg::WayRemoveMirrorPlexes);
    return {};
  }
  // This kind passes on the permission bit alone, without a count of its plexes.
  if (kind == LdmVolumeKind::kRaid01 && (word & kWinWordRemoveMirrorFromStripe)) return {};
  return WinWayError(CORVANE_HERE, Msg::Id::WayRemoveMirrorUnexpected, Msg::WayRemoveMirrorUnexpected);
}

// --- Operations -------------------------------------------------------------

void LdmDgAccess::ClearNewFlags() {
  // Has to run after WinCreateVolume has searched for its new volume, since the search depends on
  // these marks.
  for (auto& r : records_) r.isNew = false;
}

Common::Error LdmDgAccess::WinCreateVolume(LdmVolumeKind kind, std::uint64_t size,
                                           const std::vector<LdmAutoExtent>& extents, std::uint64_t* identity) {
  // Cleared at once, so every failure leaves 0; it also stays 0 when the synchronisation brings no
  // new volume.
  if (identity) *identity = 0;
  const int k = static_cast<int>(kind);
  // 7 and 8 are split off only to get a message of their own; together the two tests let 2 to 6
  // through.
  if (k == 7 || k == 8) return WinWayError(CORVANE_HERE, Msg::Id::WayWinUnsupportedKind, Msg::WayWinUnsupportedKind);
  if (k < 2 || k > 8) return WinWayError(CORVANE_HERE, Msg::Id::WayInvalidVolumeType, Msg::WayInvalidVolumeType);
  LdmWinApi* api = LdmWinApi::Instance();
  if (!api) return WinWayError(CORVANE_HERE, Msg::Id::WayApiNotAvailable, Msg::WayApiNotAvailable);
  auto r = NewWinRequest<DmConfig::CreateVolumeRequest>(7, true);
  // Its result is not used here. Each operation that reads RootGroupId calls this first, and that
  // order should be kept.
  api->GetRootDga();
  r->groupId = api->RootGroupId();
  r->size = size;
  r->layout = WinLibraryLayout(kind);
  // Both counts carry the number of extents and must match the list set on the next line.
  r->count = r->count2 = static_cast<std::uint32_t>(extents.size());
  r->disks = WinDiskSizes(extents);
  const bool waitsForTask = kind == LdmVolumeKind::kMirrored || kind == LdmVolumeKind::kRaid5;
  // Cleared before sending: a task that finished quickly could otherwise have its signal wiped
  // out, and the wait would run into its time-out.
  api->ClearTaskCompletion();
  if (Common::Error e = SendWinRequest(*api, std::move(r), Msg::Id::WayWinCreateFailed, Msg::WayWinCreateFailed, CORVANE_HERE); e.HasError())
    return e;
  // Mirrored and RAID-5 volumes are read back only after their task is done. A time-out returns
  // before the synchronisation, so the records keep their former contents although the library
  // accepted the request.
  if (waitsForTask && !api->WaitTaskCompletion())
    return WinWayError(CORVANE_HERE, Msg::Id::WayWinCreateFailed, Msg::WayWinCreateFailed).AddError(WinWaitTimedOut(CORVANE_HERE));
  SynchronizeWinAndRawLdm();
  for (const auto& rec : records_) {
    // The marks were lowered when the synchronisation began, so a marked volume is one it has just
    // added. New records go to the head of the list, so with several the one merged last is found
    // first.
    if (rec.isNew && rec.fields.kind == Codec::Ldm::Kind::kVolume) {
      if (identity) *identity = rec.identity;
      break;
    }
  }
  RebuildVolumeObjects();
  ClearNewFlags();
  return {};
}

Common::Error LdmDgAccess::WinDeleteVolume(const LdmVblkRecord& volume) {
  LdmWinApi* api = LdmWinApi::Instance();
  if (!api) return WinWayError(CORVANE_HERE, Msg::Id::WayApiNotAvailableDelete, Msg::WayApiNotAvailable);
  auto r = NewWinRequest<DmConfig::DeleteVolumeRequest>(0, false);
  api->GetRootDga();
  r->groupId = api->RootGroupId();
  // The RID is stored in the request now, before DeleteVolume is handed the record.
  r->volumeId = volume.fields.rid;
  if (Common::Error e = SendWinRequest(*api, std::move(r), Msg::Id::WayWinDeleteFailed, Msg::WayWinDeleteFailed, CORVANE_HERE); e.HasError())
    return e;
  // Done only after the library agreed, so a refused request leaves the volume in the records. The
  // parameter is not used after this line.
  DeleteVolume(volume, 0);
  SynchronizeWinAndRawLdm();
  RebuildVolumeObjects();
  ClearNewFlags();
  return {};
}

Common::Error LdmDgAccess::WinGrowVolume(const LdmVblkRecord& volume, std::uint64_t newSize,
                                         const std::vector<LdmAutoExtent>& extents) {
  LdmWinApi* api = LdmWinApi::Instance();
  if (!api) return WinWayError(CORVANE_HERE, Msg::Id::WayApiNotAvailableGrow, Msg::WayApiNotAvailable);
  auto r = NewWinRequest<DmConfig::GrowVolumeRequest>(7, false);
  api->GetRootDga();
  r->groupId = api->RootGroupId();
  r->volumeId = volume.fields.rid;
  r->newSize = newSize;
  r->count = static_cast<std::uint32_t>(extents.size());
  r->disks = WinDiskSizes(extents);
  if (Common::Error e = SendWinRequest(*api, std::move(r), Msg::Id::WayWinGrowFailed, Msg::WayWinGrowFailed, CORVANE_HERE); e.HasError())
    return e;
  // There is no wait in this operation: the records take whatever the library holds once the
  // request has returned.
  SynchronizeWinAndRawLdm();
  ClearNewFlags();
  RebuildVolumeObjects();
  return {};
}

Common::Error LdmDgAccess::WinAddMirror(const LdmVblkRecord& volume, const std::vector<LdmAutoExtent>& extents) {
  LdmWinApi* api = LdmWinApi::Instance();
  if (!api) return WinWayError(CORVANE_HERE, Msg::Id::WayApiNotAvailableAddMirror, Msg::WayApiNotAvailable);
  auto r = NewWinRequest<DmConfig::AddMirrorRequest>(7, true);
  api->GetRootDga();
  r->groupId = api->RootGroupId();
  r->volumeId = volume.fields.rid;
  r->count = static_cast<std::uint32_t>(extents.size());
  r->disks = WinDiskSizes(extents);
  // Unlike creation, adding a mirror waits for its task whatever the volume's kind, so the signal
  // always has to be cleared here.
  api->ClearTaskCompletion();
  if (Common::Error e =
          SendWinRequest(*api, std::move(r), Msg::Id::WayWinAddMirrorFailed, Msg::WayWinAddMirrorFailed, CORVANE_HERE); e.HasError())
    return e;
  if (!api->WaitTaskCompletion())
    return WinWayError(CORVANE_HERE, Msg::Id::WayWinAddMirrorFailed, Msg::WayWinAddMirrorFailed)
        .AddError(WinWaitTimedOut(CORVANE_HERE));
  SynchronizeWinAndRawLdm();
  ClearNewFlags();
  RebuildVolumeObjects();
  return {};
}

Common::Error LdmDgAccess::WinRemoveMirror(const LdmVblkRecord& volume, const LdmVblkRecord& plex) {
  LdmWinApi* api = LdmWinApi::Instance();
  if (!api) return WinWayError(CORVANE_HERE, Msg::Id::WayApiNotAvailableRemoveMirror, Msg::WayApiNotAvailable);
  // A plex without linked subdisks is refused before a request is built, so nothing reaches the
  // library for it.
  if (plex.children.empty()) return WinWayError(CORVANE_HERE, Msg::Id::WayWinInvalidPlex, Msg::WayWinInvalidPlex);
  auto r = NewWinRequest<DmConfig::RemoveMirrorRequest>(7, true);
  api->GetRootDga();
  r->groupId = api->RootGroupId();
  r->volumeId = volume.fields.rid;
  // The volume and the plex are named by RID; the links serve only the test above.
  r->plexId = plex.fields.rid;
  if (Common::Error e =
          SendWinRequest(*api, std::move(r), Msg::Id::WayWinRemoveMirrorFailed, Msg::WayWinRemoveMirrorFailed, CORVANE_HERE); e.HasError())
    return e;
  SynchronizeWinAndRawLdm();
  ClearNewFlags();
  RebuildVolumeObjects();
  return {};
}

Common::Error LdmDgAccess::WinReplaceRAID5Column(const LdmVblkRecord& volume, std::uint64_t column,
                                                 std::uint64_t newDiskRid) {
  LdmWinApi* api = LdmWinApi::Instance();
  if (!api) return WinWayError(CORVANE_HERE, Msg::Id::WayApiNotAvailableReplaceColumn, Msg::WayApiNotAvailable);
  // 0 stands for a column that was not found, so a subdisk whose disk RID is 0 counts as missing
  // too.
  std::uint64_t current = 0;
  // Only the first plex is searched, and the emptiness test is what makes front() valid.
  if (!volume.children.empty())
    for (const LdmVblkRecord* sd : volume.children.front()->children)
      if (sd->fields.column == column) current = sd->fields.disk_rid;
  if (current == 0)
    return WinWayError(CORVANE_HERE, Msg::Id::WayWinInvalidStripeIndex, Msg::WayWinInvalidStripeIndex);
  if (current == newDiskRid) return {};  // the column already lies there
  auto r = NewWinRequest<DmConfig::ReplaceColumnRequest>(7, false);
  api->GetRootDga();
  r->groupId = api->RootGroupId();
  r->volumeId = volume.fields.rid;
  r->newDiskId = newDiskRid;
  // The caller names a column, but the library wants the disk to be replaced, which is why the
  // search above is needed. If column 1 lies on the disk with RID 12, 12 goes here.
  r->oldDiskId = current;
  api->ClearTaskCompletion();
  if (Common::Error e = SendWinRequest(*api, std::move(r), Msg::Id::WayWinReplaceColumnFailed, Msg::WayWinReplaceColumnFailed,
                             CORVANE_HERE); e.HasError())
    return e;
  // The new column is read back only after the task has ended; on a time-out the records still
  // name the old disk.
  if (!api->WaitTaskCompletion())
    return WinWayError(CORVANE_HERE, Msg::Id::WayWinReplaceColumnFailed, Msg::WayWinReplaceColumnFailed)
        .AddError(WinWaitTimedOut(CORVANE_HERE));
  SynchronizeWinAndRawLdm();
  ClearNewFlags();
  RebuildVolumeObjects();
  return {};
}

Common::Error LdmDgAccess::WinSetDriveHint(const LdmVblkRecord& volume, const std::string& hint) {
  LdmWinApi* api = LdmWinApi::Instance();
  if (!api) return WinWayError(CORVANE_HERE, Msg::Id::WayApiNotAvailableDriveHint, Msg::WayApiNotAvailable);
  auto r = NewWinRequest<DmConfig::SetDriveHintRequest>(1, false);
  api->GetRootDga();
  r->groupId = api->RootGroupId();
  r->volumeId = volume.fields.rid;
  // An empty hint sends 0. The cast keeps characters above 127 from turning negative.
  r->first = hint.empty() ? 0 : static_cast<unsigned char>(hint[0]);
  // For "D:" the request carries 68 and 58; a hint of one character leaves the second field at its
  // default.
  if (r->first != 0 && hint.size() > 1) r->second = static_cast<unsigned char>(hint[1]);
  const std::uint64_t rid = volume.fields.rid;
  if (Common::Error e =
          SendWinRequest(*api, std::move(r), Msg::Id::WayWinDriveHintFailed, Msg::WayWinDriveHintFailed, CORVANE_HERE); e.HasError())
    return e;
  // The parameter is const, so the record to change is looked up again by its RID. This happens
  // only after the library took the hint, so a refusal leaves the old one.
  if (LdmVblkRecord* record = FindRecord(rid)) SetDriveHint(*record, &hint);
  SynchronizeWinAndRawLdm();
  return {};
}

Common::Error LdmDgAccess::WinReactivateDisk(const LdmDisk& disk) {
  LdmWinApi* api = LdmWinApi::Instance();
  if (!api) return WinWayError(CORVANE_HERE, Msg::Id::WayApiNotAvailableReactivate, Msg::WayApiNotAvailable);
  // DiskRequest serves several operations, so the opcode is passed to its constructor, and
  // SendWinRequest reads it back from there.
  auto r = NewWinRequest<DmConfig::DiskRequest>(7, false, DmConfig::kReactivateDisk);
  api->GetRootDga();
  r->groupId = api->RootGroupId();
  r->diskId = disk.GetRid();
  if (Common::Error e =
          SendWinRequest(*api, std::move(r), Msg::Id::WayWinReactivateFailed, Msg::WayWinReactivateFailed, CORVANE_HERE); e.HasError())
    return e;
  SynchronizeWinAndRawLdm();
  ClearNewFlags();
  return {};
}

Common::Error LdmDgAccess::WinConvertDiskToBasic(const LdmDisk& disk) {
  LdmWinApi* api = LdmWinApi::Instance();
  if (!api) return WinWayError(CORVANE_HERE, Msg::Id::WayApiNotAvailableToBasic, Msg::WayApiNotAvailable);
  // Out of the group first.
  auto remove = NewWinRequest<DmConfig::DiskRequest>(5, false, DmConfig::kRemoveDiskFromGroup);
  api->GetRootDga();
  remove->groupId = api->RootGroupId();
  remove->diskId = disk.GetRid();
  // Read before the move, which leaves the pointer empty; the last request reuses this time.
  const std::uint64_t firstTime = remove->task.time;
  if (Common::Error e = SendWinRequest(*api, std::move(remove), Msg::Id::WayWinRemoveDiskFailed, Msg::WayWinRemoveDiskFailed,
                             CORVANE_HERE); e.HasError())
    return e;
  // Synchronised right after the removal and not at the end, so the records are correct even if
  // the rescan or the conversion fails. Such a failure leaves the disk out of its group.
  SynchronizeWinAndRawLdm();
  ClearNewFlags();
  // Then a rescan, and the empty disk made basic.
  auto rescan = std::make_unique<DmConfig::DiskRequest>(DmConfig::kRescan);
  // This request is built by hand, as its task gets neither a time nor a kind, both of which
  // NewWinRequest would set.
  rescan->task.request = rescan.get();
  if (Common::Error e =
          SendWinRequest(*api, std::move(rescan), Msg::Id::WayWinRescanFailed, Msg::WayWinRescanFailed, CORVANE_HERE); e.HasError())
    return e;
  auto basic = std::make_unique<DmConfig::DiskNameRequest>(DmConfig::kConvertEmptyToBasic);
  basic->task.request = basic.get();
  // The task carries the time of the removal, while newTime below takes the current one;
  // NewWinRequest would put the current time here.
  basic->task.time = firstTime;
  basic->task.kind = 7;
  basic->diskName = disk.GetWindowsName().value_or("");
  basic->newTime = Platform::GetSystemTimeAsFileTime();
  // Nothing is synchronised after this step; the group's records already lost the disk after the
  // first request.
  return SendWinRequest(*api, std::move(basic), Msg::Id::WayWinToBasicFailed, Msg::WayWinToBasicFailed, CORVANE_HERE);
}

namespace {

// Makes the disk dynamic in the group `groupId`: added empty, or with its
// partitions kept (encapsulated).
Common::Error SendDynamicConversion(const LdmDisk& disk, bool encapsulate, std::uint64_t groupId) {
  // The pointer is tested separately in each branch, so that the error carries the id of adding or
  // of encapsulating.
  LdmWinApi* api = LdmWinApi::Instance();
  const std::string name = disk.GetWindowsName().value_or("");
  if (!encapsulate) {
    if (!api) return WinWayError(CORVANE_HERE, Msg::Id::WayApiNotAvailableAddDisk, Msg::WayApiNotAvailable);
    LdmTraceF("WinConvertDiskToDynamic: disk name = '%s'", name.c_str());
    auto r = NewWinRequest<DmConfig::DiskNameRequest>(7, false, DmConfig::kAddDiskToGroup);
    r->groupId = groupId;
    r->diskName = name;
    r->value = kWinAddDiskValue;
    return SendWinRequest(*api, std::move(r), Msg::Id::WayWinAddDiskFailed, Msg::WayWinAddDiskFailed, CORVANE_HERE);
  }
  if (!api) return WinWayError(CORVANE_HERE, Msg::Id::WayApiNotAvailableEncapsulate, Msg::WayApiNotAvailable);
  LdmTraceF("WinConvertDiskToDynamic: Query encapsulation, disk = '%s'", name.c_str());
  auto query = NewWinRequest<DmConfig::DiskNameRequest>(3, false, DmConfig::kQueryEncapsulation);
  query->one = 1;
  query->diskName = name;
  // Request takes a pointer to the base type by reference, which a pointer to the derived type
  // cannot bind to. The fields have to be filled before this move empties the typed pointer.
  std::unique_ptr<DmConfig::Request> q = std::move(query);
  // Sent directly and not through SendWinRequest, which would turn every non-zero status into the
  // same failure; 227 and 237 need answers of their own.
  std::uint32_t status = api->Request(DmConfig::kQueryEncapsulation, q);
  if (status == kWinStatusNoDatabaseSpace)
    return WinWayError(CORVANE_HERE, Msg::Id::WayWinNoDatabaseSpace, Msg::WayWinNoDatabaseSpace);
  // A status of 237 from the query does not stop the work: the encapsulation is still sent, and
  // its own status decides the result.
  if (status != 0 && status != kWinStatusRestartNeeded)
    return WinRequestFailed(CORVANE_HERE, Msg::Id::WayWinQueryEncapFailed, Msg::WayWinQueryEncapFailed, status);
  LdmTraceF("WinConvertDiskToDynamic: Encapsulate disk = '%s'", name.c_str());
  auto encap = NewWinRequest<DmConfig::DiskNameRequest>(3, false, DmConfig::kEncapsulateDisk);
  encap->groupId = groupId;
  encap->one = 1;
  encap->diskName = name;
  std::unique_ptr<DmConfig::Request> en = std::move(encap);
  status = api->Request(DmConfig::kEncapsulateDisk, en);
  if (status == 0) return {};
  // The caller receives the restart notice as an error, so it has to look at the id to tell it
  // from a real failure.
  if (status == kWinStatusRestartNeeded) return WinWayError(CORVANE_HERE, Msg::Id::WayRestartRequired, Msg::WayRestartRequired);
  return WinRequestFailed(CORVANE_HERE, Msg::Id::WayWinEncapsulateFailed, Msg::WayWinEncapsulateFailed, status);
}

}  // namespace

Common::Error LdmComputer::WinConvertDiskToDynamicInternal(const LdmDisk& disk, bool encapsulate,
                                                           std::uint64_t groupId) {
  return SendDynamicConversion(disk, encapsulate, groupId);
}

Common::Error LdmComputer::WinConvertFirstDiskToDynamic(const LdmDisk& disk) {
  // Always keeps the disk's partitions, and passes group id 0 where WinConvertDiskToDynamic passes
  // the root group's id.
  return WinConvertDiskToDynamicInternal(disk, true, 0);
}

Common::Error LdmDgAccess::WinConvertDiskToDynamic(LdmDisk& disk, bool encapsulate) {
  LdmWinApi* api = LdmWinApi::Instance();
  std::uint64_t root = 0;
  // A missing library is not reported here: the root id stays 0, and SendDynamicConversion returns
  // the error before using it.
  if (api) {
    api->GetRootDga();
    root = api->RootGroupId();
  }
  Common::Error result = SendDynamicConversion(disk, encapsulate, root);
  // Runs whatever the result was, so changes Windows made before a failure or a restart notice are
  // still taken over. It is also the step that marks a basic disk dynamic and lets it join its
  // group.
  SynchronizeWinAndRawLdm();
  ClearNewFlags();
  return result;
}

}  // namespace Fdisk
