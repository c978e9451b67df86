#include "core/resizer/generic/journal_replay_opener.h"

#include <memory>

#include "core/file/filesys/filesys.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/block_remap.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"

namespace resizer {
namespace {

// The driver's view over the resizer's replay disk: reads see the replayed
// volume, and Commit writes the replayed blocks home, resets the journal and
// clears the recover flag. Writes never pass through it: the driver commits
// and goes back to the volume itself before its first change.
class ResizerReplayView final : public JournalReplayView {
 public:
  explicit ResizerReplayView(std::unique_ptr<Fdisk::SimpleDisk> disk, JournalReplayDisk& journal)
      : disk_(std::move(disk)), journal_(journal) {
    SetSectorSize(disk_->GetSectorSize());
    SetSize(disk_->GetSize());
  }

  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override {
    return disk_->IoOp(op, first, buffer, count);
  }
  std::uint64_t Query(std::uint32_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d, std::uint64_t e,
                      std::uint64_t f) override {
    return disk_->Query(a, b, c, d, e, f);
  }
  Common::Error GetPlatformHandle(Fdisk::PlatformHandle& out) override { return disk_->GetPlatformHandle(out); }
  Fdisk::DeviceIdentity GetDeviceIdentity() const override { return disk_->GetDeviceIdentity(); }
  Common::Error Commit() override { return journal_.Commit(); }

 private:
  std::unique_ptr<Fdisk::SimpleDisk> disk_;
  JournalReplayDisk& journal_;
};

Common::Error OpenReplayView(const JournalReplayRequest& request, std::unique_ptr<JournalReplayView>& view) {
  view.reset();
  if (!request.disk) return InternalError(CORVANE_HERE, Msg::ResizerIntDrive);
  PartitionParameters record;
  record.disk = request.disk;
  record.sectorSize = request.disk->GetSectorSize();
  record.startSector = request.startSector;
  record.partitionSectors = request.sectorCount;
  record.candidateKinds = request.kindMask;
  std::unique_ptr<Fdisk::SimpleDisk> disk;
  if (Common::Error e = OpenJournalReplayDisk(record, disk); e.HasError()) return e;
  if (!disk) return {};
  auto* journal = dynamic_cast<JournalReplayDisk*>(disk.get());
  if (!journal) return InternalError(CORVANE_HERE, Msg::ResizerIntDrive);
  view = std::make_unique<ResizerReplayView>(std::move(disk), *journal);
  return {};
}

}  // namespace

void InstallJournalReplayOpener() { SetJournalReplayOpener(&OpenReplayView); }

}  // namespace resizer
