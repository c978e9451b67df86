/*
 * Turns a volume layout record into a disk whose transfers go to a device-mapper volume. The
 * record is decoded, its members are matched to the disks of the classic model, and a builder
 * assembles plexes and sub-disks from the result. The finished volume is then wrapped in a disk
 * that checks bounds, asks an optional gate before writes and stops writing once a redundant
 * volume has lost a member. A process-wide watch, guarded by a mutex, can supply a listener that
 * takes over the recording of such losses; it has to be installed before the disk is built.
 */
#include "core/fdisk/ver2c/old_fdisk/composite_volume.h"

#include <atomic>
#include <mutex>

#include "core/fdisk/ldm_volumes.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/ver2c/devicemapper/fast_plextor_io.h"
#include "core/fdisk/ver2c/old_fdisk/hooked_vol_handler.h"
#include "core/fdisk/ver2c/old_fdisk/layout_record.h"
#include "core/include/fdisk/ver2/fdisk_error.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "messages/core_fdisk_ver2c_devicemapper.h"
#include "messages/core_fdisk_ver2c_old_fdisk.h"

namespace {

namespace DM = Fdisk::DM;
namespace Keys = Fdisk::Keys;

// A stripe's chunk sizes the row buffers of every column: a chunk taken
// from a record must not ask for gigabytes. Dynamic volumes use 64 KiB
// chunks; 4 MiB leaves ample room.
constexpr std::uint64_t kLargestChunk = 8192;

// Tests for "not Simple", so a type value unknown to this code also falls under the chunk limit.
bool IsStripedType(std::uint32_t plexType) { return plexType != static_cast<std::uint32_t>(DM::PlexType::Simple); }

}  // namespace

DM::DiskMap CompositeVolumeFactory::BuildDiskMap(Codec::VolumeLayout& layout) {
  DM::DiskMap disks;
  for (Codec::VolumeLayoutPlex& plex : layout.plexes) {
    for (Codec::VolumeLayoutMember& member : plex.members) {
      // The missing mark wins over an identity: such a member is not looked up at all.
      if (member.diskNumber == Codec::kVolumeLayoutMissingDisk) {
        member.present = 0;
        continue;
      }
      stddisk* disk = member.identity != 0 ? Fdisk::Old::FindDiskByIdentity(member.identity)
                                           : FindDiskByNumber(member.diskNumber);
      if (!disk) {
        member.diskNumber = Codec::kVolumeLayoutMissingDisk;
        member.present = 0;
        continue;
      }
      // The member's present flag stays as the record has it; finding the disk does not turn an
      // absent member into a present one.
      member.diskNumber = disk->GetDiskNumber();
      disks.emplace(member.diskNumber, disk);
    }
  }
  return disks;
}

Common::Error CompositeVolumeFactory::BuildVolume(std::span<const std::uint8_t> record,
                                                  std::unique_ptr<DM::PlextorHolder>& out) {
  // Cleared first, so that the caller holds no volume after any error return.
  out.reset();
  Codec::VolumeLayout layout;
  if (Common::Error error = Fdisk::Old::DecodeLayoutRecord(record, layout); error.HasError()) return error;
  for (const Codec::VolumeLayoutPlex& plex : layout.plexes) {
    // Checked before the builder sees the plex: a striped chunk of 8192 sectors passes, 8193 is
    // refused.
    if (IsStripedType(plex.plexType) && plex.chunk > kLargestChunk)
      return Common::Error(CORVANE_HERE, Msg::Id::OldLayoutRecordDamaged, Msg::OldLayoutRecordDamaged)
          .AddError(Common::Error(CORVANE_HERE, Msg::Id::DmPlexLayoutInvalid, Msg::DmPlexLayoutInvalid));
  }
  // Has to run before the sub-disks are added: it rewrites the disk numbers and present flags in
  // `layout` that the loop below passes on.
  DM::DiskMap disks = BuildDiskMap(layout);
  try {
    DM::PlextorBuilder builder(Fdisk::NamedVars::Bag(), std::move(disks));
    for (const Codec::VolumeLayoutPlex& plex : layout.plexes) {
      Fdisk::NamedVars::Bag description;
      static_cast<void>(description.Set(Keys::kPlexTypeName, static_cast<DM::PlexType>(plex.plexType)));
      // Narrowing to 32 bits loses nothing for a striped plex, whose chunk was limited above.
      static_cast<void>(description.Set(Keys::kChunkSize, static_cast<std::uint32_t>(plex.chunk)));
      static_cast<void>(description.Set(Keys::kLayoutName, static_cast<DM::LayoutType>(plex.layout)));
      const std::uint32_t plexId = builder.AddPlex(description);
      for (const Codec::VolumeLayoutMember& member : plex.members)
        builder.AddSubDisk(plexId, member.column, member.firstSector, member.length, member.diskNumber,
                           member.present != 0);
    }
    // A volume larger than a plex's columns would fail mid-request past them.
    out = builder.Release(layout.volumeSize);
  } catch (const Common::Error& error) {
    // The builder reports a bad layout by throwing; here it becomes a returned error with the
    // builder's own as its cause.
    return Common::Error(CORVANE_HERE, Msg::Id::OldLayoutRecordDamaged, Msg::OldLayoutRecordDamaged).AddError(error);
  }
  return {};
}

std::unique_ptr<CompositeVolumeFactory::DMStdDisk> CompositeVolumeFactory::CreateDisk(
    std::unique_ptr<DM::PlextorHolder> volume, std::uint64_t volumeSize, std::uint32_t sectorSize) {
  auto disk = std::make_unique<DMStdDisk>(std::move(volume));
  // Without the test an empty volume would wrap to the highest 64-bit sector number.
  disk->SetLastSector(volumeSize == 0 ? 0 : volumeSize - 1);
  static_cast<void>(disk->SetSectorSize(sectorSize));
  // 254 is the highest head number, counted from 0.
  disk->SetCHSGeometry(disk->GetGeometry()->sectorsPerTrack, 254);
  return disk;
}

// Hears of every member of the volume that failed a transfer.
class CompositeVolumeFactory::DMStdDisk::MemberFailureWatch : public DM::VolumeListener, public DM::MessageVisitor {
 public:
  void OnMessage(const DM::Message& message) override { message.Accept(*this); }
  void VisitSubDiskError(const DM::SubDiskErrorMessage&) override { failed_ = true; }
  bool Failed() const { return failed_; }

 private:
  // Goes from false to true and is not reset, so one failure lasts for the life of the watch.
  // Atomic, so that a failure reported on one thread can be read by a write on another.
  std::atomic<bool> failed_{false};
};

CompositeVolumeFactory::DMStdDisk::DMStdDisk(std::unique_ptr<DM::PlextorHolder> volume)
    : volume_(std::move(volume)) {
  const DM::PlexMap& plexes = volume_->GetPlextor().GetPlexes();
  // Two plexes are two copies, whatever their type. A single plex counts as redundant only with
  // RAID-4 or RAID-5 parity, so one striped plex gets no watch and its writes skip the failure
  // checks.
  bool redundant = plexes.size() > 1;
  for (const auto& [id, plex] : plexes) {
    const DM::PlexIO* io = plex->GetIO();
    if (io && (io->GetType() == DM::PlexType::Raid4 || io->GetType() == DM::PlexType::Raid5)) redundant = true;
  }
  if (!redundant) return;
  watch_ = std::make_shared<MemberFailureWatch>();
  volume_->Info().AddListener(watch_);
}

CompositeVolumeFactory::DMStdDisk::~DMStdDisk() = default;

Common::Error CompositeVolumeFactory::DMStdDisk::OpInt(std::uint32_t op, std::uint64_t firstSector, void* buffer,
                                                       std::uint64_t count) {
  // Answered before the bounds check, so the sector range of an invalidate is not looked at.
  if (op == Fdisk::kIoInvalidate) return {};
  // Refused whole: a part-done write past the end is worse than none.
  if (Common::Error error = Fdisk::Old::CheckTransferInside(op, GetSize(), firstSector, count); error.HasError())
    return error;
  const auto copyOutOfDate = [] {
    return Common::Error(CORVANE_HERE, Msg::Id::OldCopyNotWritten, Msg::OldCopyNotWritten)
        .AddError(Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::FdiskTransferRefused));
  };
  const bool write = op == Fdisk::kIoWrite;
  // Comes before the gate, which is therefore not asked about a write that is refused anyway.
  // Reads pass even after a failure.
  if (write && watch_ && watch_->Failed()) return copyOutOfDate();
  if (write && writeGate_)
    if (Common::Error error = writeGate_(); error.HasError()) return error;
  Common::Error result;
  try {
    result = volume_->GetPlextor().GetIO().IoOp(op, firstSector, buffer, count);
  } catch (const Common::Error& error) {
    return error;  // raised below; callers of a sector device receive results
  }
  // The copies that took the write succeeded; the one that failed did not,
  // and the caller must know the volume is no longer whole.
  if (result.IsOk() && write && watch_ && watch_->Failed()) return copyOutOfDate();
  // An error from the transfer itself is returned unchanged, even when a member failed as well;
  // the check before the transfer then stops the next write.
  return result;
}

const CompositeVolumeFactory::StripeMap* CompositeVolumeFactory::DMStdDisk::GetStripeMap() {
  if (stripeMapBuilt_) return stripeMap_ ? &*stripeMap_ : nullptr;
  // Set before the checks below, so that a null answer is remembered too and not worked out again.
  stripeMapBuilt_ = true;
  const DM::PlexMap& plexes = volume_->GetPlextor().GetPlexes();
  if (plexes.empty()) return nullptr;
  const DM::Plex& plex = *plexes.begin()->second;
  const DM::SubDiskList& list = plex.GetSubDisks();
  DM::PlexIO* io = plex.GetIO();
  if (list.empty() || !io) return nullptr;
  const std::uint32_t columns = DataColumnCount(static_cast<std::uint32_t>(io->GetType()), list.size());
  if (columns == 0) return nullptr;
  std::uint64_t total = 0;
  for (const DM::SubDiskRecord& r : list) total += r.size;
  // Takes the columns to be equally long. Sub-disks of 60, 40 and 100 sectors in 2 columns total
  // 200, which gives a column length of 100.
  const std::uint64_t columnLength = total / columns;
  // Also keeps the modulo below from dividing by zero.
  if (columnLength == 0) return nullptr;
  StripeMap map;
  map.dataColumns = columns;
  map.granularity = io->Granularity();
  std::uint64_t before = 0;
  for (const DM::SubDiskRecord& r : list) {
    // The remainder restarts the position at each column, which needs the list to run column by
    // column: with the sizes 60, 40 and 100 the positions are 0, 60 and 0.
    map.entries.push_back({r.offset, r.size, before % columnLength, r.disk});
    before += r.size;
  }
  stripeMap_ = std::move(map);
  return &*stripeMap_;
}

namespace {

std::mutex g_watchLock;
Fdisk::Old::ComposedVolumeWatch g_watch;

}  // namespace

// Affects disks built afterwards; a listener already attached to a volume stays there.
void Fdisk::Old::SetComposedVolumeWatch(ComposedVolumeWatch watch) {
  std::lock_guard<std::mutex> guard(g_watchLock);
  g_watch = std::move(watch);
}

Common::Error BuildMappedDisk(std::span<const std::uint8_t> layoutRecord, MappedVolume& out) {
  std::unique_ptr<DM::PlextorHolder> volume;
  if (Common::Error error = CompositeVolumeFactory::BuildVolume(layoutRecord, volume); error.HasError()) return error;
  Codec::VolumeLayout layout;
  // Decoded a second time because BuildVolume resolves disk numbers in its own copy; the watch
  // receives the numbers as the record states them.
  if (Common::Error error = Fdisk::Old::DecodeLayoutRecord(layoutRecord, layout); error.HasError()) return error;
  Fdisk::Old::ComposedVolumeWatch watch;
  {
    std::lock_guard<std::mutex> guard(g_watchLock);
    // Copied under the lock and called outside it, so a watch that installs another one does not
    // deadlock on the mutex.
    watch = g_watch;
  }
  std::shared_ptr<DM::VolumeListener> recorder = watch ? watch(layout, volume->GetPlextor()) : nullptr;
  if (recorder) {
    volume->Info().AddListener(recorder);
    volume->KeepAlive(recorder);  // listeners are held weakly
  }
  auto disk = CompositeVolumeFactory::CreateDisk(std::move(volume), layout.volumeSize, 512);
  // Has to follow the construction of the disk, which installs the failure watch that this call
  // drops.
  if (recorder) disk->SetFailuresRecorded();
  // The listener lives as long as the volume the disk holds.
  if (auto* gate = dynamic_cast<Fdisk::Old::ComposedWriteGate*>(recorder.get()))
    disk->SetWriteGate([gate] { return gate->BeforeWrite(); });
  // `out` is filled in only here, so an error return above leaves it untouched.
  out.sectorCount = layout.volumeSize;
  out.volumeGuid = layout.volumeGuid;
  out.disk = std::move(disk);
  return {};
}
