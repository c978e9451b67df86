/*
 * Translates volume layout records in two directions: a record becomes the named variables of a
 * volume creation and back, and a volume's location becomes a record. Decoding comes first on the
 * way in, so a damaged record is refused before a variable is set. Both directions share one
 * mapping between plex words and volume kinds and one table of flag names, which keeps them
 * consistent. Disks are matched by identity or number against the classic model's current disk
 * list, so results depend on the disks present at the call.
 */
#include "core/fdisk/ver2c/old_fdisk/layout_record.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "core/common/trace.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/computer.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "messages/core_fdisk_ver2c_old_fdisk.h"

namespace Fdisk::Old {

Common::Error DecodeLayoutRecord(std::span<const std::uint8_t> record, Codec::VolumeLayout& out) {
  // The detailed refusal goes only to the trace, while the caller gets the general damaged-record
  // error. The output is assigned only after a successful decode, so on failure it keeps its
  // earlier contents.
  Codec::VolumeLayoutDecodeResult decoded = Codec::DecodeVolumeLayout(record);
  if (!decoded.layout) {
    Common::Trace::LogA(1, 0, 0, ("Volume layout record refused: " + decoded.refusal).c_str());
    return Common::Error(CORVANE_HERE, Msg::Id::OldLayoutRecordDamaged, Msg::OldLayoutRecordDamaged);
  }
  out = std::move(*decoded.layout);
  return {};
}

std::uint64_t DiskIdentityOf(stddisk* disk) { return disk ? disk->GetId() : 0; }

stddisk* FindDiskByIdentity(std::uint64_t identity) {
  // Zero stands for a disk without an identity. Without this check the search would return the
  // first such disk as if it had been named.
  if (identity == 0) return nullptr;
  for (stddisk* d = NextDisk(nullptr); d; d = NextDisk(d))
    if (DiskIdentityOf(d) == identity) return d;
  return nullptr;
}

}  // namespace Fdisk::Old

namespace {

namespace Keys = Fdisk::Keys;
using Fdisk::NamedVars::ULong;

// Plex types and RAID-5 layouts of the record, as the composed volumes
// number them.
constexpr std::uint32_t kPlexStriped = 0;
constexpr std::uint32_t kPlexSimple = 1;
constexpr std::uint32_t kPlexRaid5 = 5;
constexpr std::uint32_t kLayoutLeftSymmetric = 1;
constexpr std::uint32_t kLayoutRightAsymmetric = 2;

// Being mirrored is not a plex type: a record expresses it by holding several plexes, so this kind
// is chosen from the plex count and not by KindOfPlex.
constexpr Fdisk::LdmVolumeKind MirroredKind() { return Fdisk::LdmVolumeKind::kMirrored; }

// A record's plex words hold the composed volume's plex type and layout,
// whatever made the record; these translate between them and the LDM
// volume kind of a creation's "VolumeType".
struct PlexWords {
  std::uint32_t type = kPlexSimple;
  std::uint32_t layout = 0;
};

// Simple, spanned and mirrored kinds share the default branch, since each of their plexes is a
// plain one. This loses the distinction between them, which the reverse direction recovers from
// the number of plexes and members. Both parity kinds share plex type 5 and differ only in the
// layout word.
PlexWords PlexWordsOf(Fdisk::LdmVolumeKind kind) {
  switch (kind) {
    case Fdisk::LdmVolumeKind::kStriped:
    case Fdisk::LdmVolumeKind::kRaid01: return {kPlexStriped, 0};
    case Fdisk::LdmVolumeKind::kRaid5: return {kPlexRaid5, kLayoutLeftSymmetric};
    case Fdisk::LdmVolumeKind::kStripeSetWithParity: return {kPlexRaid5, kLayoutRightAsymmetric};
    default: return {kPlexSimple, 0};
  }
}

// The kind of a one-plex volume: a simple plex is a simple volume on one
// member and a spanned one on more; none for a plex type no LDM volume has.
std::optional<Fdisk::LdmVolumeKind> KindOfPlex(const Codec::VolumeLayoutPlex& plex) {
  switch (plex.plexType) {
    case kPlexSimple: return plex.members.size() < 2 ? Fdisk::LdmVolumeKind::kSimple : Fdisk::LdmVolumeKind::kSpanned;
    case kPlexStriped: return Fdisk::LdmVolumeKind::kStriped;
    case kPlexRaid5:
      // Only layout 2 selects the parity stripe set; every other layout value reads as ordinary
      // RAID-5.
      return plex.layout == kLayoutRightAsymmetric ? Fdisk::LdmVolumeKind::kStripeSetWithParity
                                                   : Fdisk::LdmVolumeKind::kRaid5;
    default: return std::nullopt;
  }
}

// The in-memory GUID layout of a GUID stored big-endian: the first 32-bit
// field and the two 16-bit fields swapped, the last 8 bytes as they are.
std::array<std::uint8_t, 16> FromBigEndianGuid(const Fdisk::Guid& guid) {
  std::array<std::uint8_t, 16> out = guid.bytes;
  std::reverse(out.begin(), out.begin() + 4);
  std::reverse(out.begin() + 4, out.begin() + 6);
  std::reverse(out.begin() + 6, out.begin() + 8);
  return out;
}

// The position of a name is the index of its trailer word. Both conversions index this table, so
// reordering it would change the meaning of existing records.
const char* const kFlagNames[Codec::kVolumeLayoutTrailerWords] = {"PrimaryFlag", "ActiveBootStatus",
                                                                   "RetainingVolume", "ForceRawMode"};

}  // namespace

std::uint32_t DataColumnCount(std::uint32_t plexType, std::size_t members) {
  // Clamping before the narrowing keeps a huge count from wrapping to a small one. The checks
  // below likewise stop the unsigned subtraction from wrapping: four members give 3 columns for
  // type 5 and 2 for type 6, while one member of type 6 gives 0.
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(members, 0xFFFFFFFFu));
  switch (plexType) {
    case 1: return 1;
    case 4:
    case 5: return n == 0 ? 0 : n - 1;
    case 6: return n < 2 ? 0 : n - 2;
    default: return n;
  }
}

Common::Error LayoutRecordToParameters(Fdisk::NamedVars::Bag& params, std::span<const std::uint8_t> record) {
  Codec::VolumeLayout layout;
  if (Common::Error error = Fdisk::Old::DecodeLayoutRecord(record, layout); error.HasError()) return error;
  Fdisk::Old::OpRequestQueue queue;
  for (std::size_t p = 0; p < layout.plexes.size(); ++p) {
    for (const Codec::VolumeLayoutMember& member : layout.plexes[p].members) {
      Fdisk::LdmOpRequest request;
      stddisk* byIdentity = Fdisk::Old::FindDiskByIdentity(member.identity);
      // The disk found by identity supplies its current number, so a record still reaches the
      // right disk after the numbering has changed.
      request.rid = byIdentity ? byIdentity->GetDiskNumber() : member.diskNumber;
      request.size = member.length;
      request.reserved = p;
      queue.push_back(request);
    }
  }
  Fdisk::LdmVolumeKind type = MirroredKind();
  // The plex type is examined only for a single plex. With two plexes the kind stays mirrored
  // whatever their type words say.
  if (layout.plexes.size() == 1) {
    const std::optional<Fdisk::LdmVolumeKind> kind = KindOfPlex(layout.plexes.front());
    if (!kind)
      return Common::Error(CORVANE_HERE, Msg::Id::OldLayoutRecordDamaged, Msg::OldLayoutRecordDamaged);
    type = *kind;
  }
  // Each step runs only while the previous ones succeeded, and the first error is returned.
  // Variables set before it stay in the bag, so a caller should discard the bag on failure.
  Common::Error error = params.Set(Keys::kOpRequest, queue);
  if (error.IsOk()) error = params.Set(Keys::kVolumeType, type);
  if (error.IsOk()) error = params.Set(Keys::kVolumeSize, layout.volumeSize);
  if (error.IsOk() && type == MirroredKind())
    error = params.Set(Keys::kNumberOfMirrors, ULong(static_cast<std::uint32_t>(layout.plexes.size())));
  // Only a word of exactly 1 sets a flag to true. A word the record does not carry leaves its
  // variable unset, not false.
  for (std::size_t i = 0; error.IsOk() && i < layout.trailerWords; ++i)
    error = params.Set(kFlagNames[i], layout.trailer[i] == 1);
  return error;
}

std::optional<VolumeLayoutRecord> ParametersToLayoutRecord(const Fdisk::NamedVars::Bag& params) {
  if (!params.Has(Keys::kVolumeType) || !params.Has(Keys::kVolumeSize) || !params.Has(Keys::kOpRequest))
    return std::nullopt;
  Codec::VolumeLayout layout;
  try {
    const auto type = params.Get<Fdisk::LdmVolumeKind>(Keys::kVolumeType);
    layout.volumeSize = params.Get<std::uint64_t>(Keys::kVolumeSize);
    const auto queue = params.Get<Fdisk::Old::OpRequestQueue>(Keys::kOpRequest);
    std::map<std::uint64_t, std::vector<const Fdisk::LdmOpRequest*>> byPlex;
    // The map orders plexes by index and keeps queue order within each: indexes 0, 1, 0 give a
    // first plex with requests one and three and a second with request two. Gaps close up, so
    // indexes 0 and 2 become plexes 0 and 1. The stored pointers refer into the queue, which must
    // stay unchanged until the loop below ends.
    for (const Fdisk::LdmOpRequest& request : queue) byPlex[request.reserved].push_back(&request);
    for (const auto& [plexIndex, requests] : byPlex) {
      Codec::VolumeLayoutPlex plex;
      const PlexWords words = PlexWordsOf(type);
      plex.plexType = words.type;
      plex.layout = words.layout;
      for (const Fdisk::LdmOpRequest* request : requests) {
        Codec::VolumeLayoutMember member;
        member.diskNumber = static_cast<std::uint32_t>(request->rid);
        // A number that matches no disk gives identity 0, and reading the record back then falls
        // back to the number.
        member.identity = Fdisk::Old::DiskIdentityOf(FindDiskByNumber(member.diskNumber));
        member.length = request->size;
        plex.members.push_back(member);
      }
      layout.plexes.push_back(std::move(plex));
    }
    layout.trailerWords = Codec::kVolumeLayoutTrailerWords;
    for (std::size_t i = 0; i < Codec::kVolumeLayoutTrailerWords; ++i)
      layout.trailer[i] = params.Has(kFlagNames[i]) && params.Get<bool>(kFlagNames[i]) ? 1 : 0;
  } catch (const Common::Error&) {
    return std::nullopt;  // a variable of another type: no record
  }
  return Codec::EncodeVolumeLayout(layout);
}

VolumeLayoutRecord LdmLocationToLayoutRecord(const Fdisk::LdmLocation& location) {
  std::vector<Fdisk::LdmExtent> extents;
  for (const auto& [index, extent] : location.GetExtents()) extents.push_back(extent);
  // The loop below opens a plex whenever the rank changes, so extents of one plex must be adjacent
  // or it would be split in two. The start sector only settles ties, keeping the order definite.
  std::sort(extents.begin(), extents.end(), [](const Fdisk::LdmExtent& a, const Fdisk::LdmExtent& b) {
    return std::tie(a.plex, a.column, a.volOffset, a.start) < std::tie(b.plex, b.column, b.volOffset, b.start);
  });
  Codec::VolumeLayout layout;
  layout.volumeSize = location.GetVolumeLength();
  layout.volumeGuid = FromBigEndianGuid(location.GetVolumeGuid());
  const PlexWords words = PlexWordsOf(static_cast<Fdisk::LdmVolumeKind>(location.GetVolumeType()));
  const std::uint32_t plexType = words.type;
  const std::uint32_t plexLayout = words.layout;
  // A new plex starts at every change of rank.
  std::optional<std::uint32_t> currentPlex;
  for (const Fdisk::LdmExtent& extent : extents) {
    if (!currentPlex || *currentPlex != extent.plex) {
      Codec::VolumeLayoutPlex plex;
      plex.plexType = plexType;
      plex.layout = plexLayout;
      plex.chunk = location.GetStripeSize();
      layout.plexes.push_back(std::move(plex));
      currentPlex = extent.plex;
    }
    Codec::VolumeLayoutPlex& plex = layout.plexes.back();
    Codec::VolumeLayoutMember member;
    member.column = extent.column;
    stddisk* disk = FindDiskByNumber(static_cast<std::uint32_t>(extent.diskId));
    member.diskNumber = disk ? disk->GetDiskNumber() : Codec::kVolumeLayoutMissingDisk;
    member.identity = Fdisk::Old::DiskIdentityOf(disk);
    member.firstSector = extent.start;
    member.length = extent.length;
    // A member counts as present only if its disk was found and the extent itself is marked
    // present.
    member.present = disk && extent.present ? 1 : 0;
    plex.members.push_back(member);
    // Several extents may share a column, so the count follows the highest column and not the
    // number of members: columns 0, 1, 1 give 2.
    plex.columnCount = std::max(plex.columnCount, extent.column + 1);
  }
  // A layout that cannot be encoded yields an empty record instead of an error, so callers must
  // test for emptiness.
  return Codec::EncodeVolumeLayout(layout).value_or(VolumeLayoutRecord{});
}
