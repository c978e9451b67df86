/*
 * Assembles a mirrored volume from its description and guards its construction, teardown and
 * failure messages. Plex I/O objects and columns are wired by address to containers that are still
 * empty and are filled afterwards by AddPlex and AddSubDisk, so these containers must stay in
 * place and outlive their users. The builder's Release runs the layout checks before giving the
 * volume away, because the I/O code divides by column counts that the checks guarantee. Failure
 * messages go through Notify, which either reaches the listeners at once or, while a
 * DeferredNotices object collects on the thread, stores a copy for delivery after locks are
 * released.
 */
#include "core/fdisk/ver2c/devicemapper/plextor.h"

#include <algorithm>

#include "core/fdisk/ver2c/devicemapper/fast_plextor_io.h"
#include "core/fdisk/ver2c/devicemapper/plex_io.h"
#include "core/fdisk/ver2c/devicemapper/raid_parity.h"
#include "core/include/fdisk/ver2/fdisk_error.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "core/include/fdisk/ver2c/named_vars_tools.h"
#include "messages/core_fdisk_ver2c_devicemapper.h"

namespace Fdisk::DM {

namespace {
[[noreturn]] void ThrowLayoutInvalid(const Common::ErrorLocation& where) {
  throw Fdisk::Error(Common::Error(where, Msg::Id::DmPlexLayoutInvalid, Msg::DmPlexLayoutInvalid));
}
}  // namespace

Plex::~Plex() {
  // Columns first: the plex I/O object refers to the column map.
  columns_.clear();
  io_.reset();
}

PlexStatus Plex::GetStatus() const { return io_ ? io_->GetStatus() : PlexStatus::Failed; }

// The I/O object keeps the address of columns_, which is empty at this point; columns added later
// by AddSubDisk become visible to it through that pointer.
SimplePlex::SimplePlex(const NamedVars::Bag& description, const DiskMap* disks) : disks_(disks) {
  const auto type = NamedVars::GetVerified<PlexType>(description, Keys::kPlexTypeName);
  switch (type) {
    case PlexType::Striped: io_ = std::make_unique<Raid0PlexIO>(description, &columns_, GetId()); break;
    case PlexType::Simple: io_ = std::make_unique<SimplePlexIO>(description, &columns_, GetId()); break;
    case PlexType::Raid4: io_ = std::make_unique<Raid4PlexIO>(description, &columns_, GetId()); break;
    case PlexType::Raid5: io_ = std::make_unique<Raid5PlexIO>(description, &columns_, GetId()); break;
    default: break;  // no I/O: the plex takes no part in reads and writes
  }
}

// The columns point to subdisks_, a member of this class that is gone by the time ~Plex runs. They
// are therefore dropped here, before the list.
SimplePlex::~SimplePlex() {
  columns_.clear();
  io_.reset();
  subdisks_.clear();
}

// Keeps the list sorted by column and, inside a column, in order of the calls. With columns 0, 0,
// 1 in the list, another piece of column 0 goes in at index 2. The call order matters because
// SubDiskUnion derives sector positions from it.
void SimplePlex::AddSubDisk(std::uint32_t column, std::uint64_t offset, std::uint64_t size, std::uint32_t disk,
                            VolumeLayoutInfo* owner, bool present) {
  auto at = std::upper_bound(subdisks_.begin(), subdisks_.end(), column,
                             [](std::uint32_t c, const SubDiskRecord& r) { return c < r.column; });
  // A piece that is not present starts with its missing flag at 1, so I/O on it fails without
  // touching a disk and without a message.
  subdisks_.insert(at, SubDiskRecord(column, offset, size, disk, present ? 0 : 1));
  if (!columns_.count(column)) columns_[column] = std::make_unique<SubDiskUnion>(owner, &subdisks_, disks_, column);
}

// Column numbers are distinct map keys, so they run without a gap from 0 exactly when the highest
// equals the count minus one. Columns 0, 1, 3 fail: the highest is 3, but the count gives 2.
void SimplePlex::CheckLayout() const {
  if (!io_) return;  // takes no part in I/O
  if (columns_.empty()) ThrowLayoutInvalid(CORVANE_HERE);
  // Striped and parity plexes map chunks to columns 0 .. n-1.
  if (io_->GetType() != PlexType::Simple && columns_.rbegin()->first != columns_.size() - 1)
    ThrowLayoutInvalid(CORVANE_HERE);
  // The parity mapping divides by the number of data columns, which would be 0 with a single
  // column.
  if ((io_->GetType() == PlexType::Raid4 || io_->GetType() == PlexType::Raid5) && columns_.size() < 2)
    ThrowLayoutInvalid(CORVANE_HERE);
}

std::uint64_t SimplePlex::Capacity() const {
  if (!io_ || columns_.empty()) return 0;
  std::map<std::uint32_t, std::uint64_t> length;
  for (const auto& [c, column] : columns_) length[c] = column->Length();
  switch (io_->GetType()) {
    case PlexType::Simple: return length.begin()->second;  // the plex reads its first column only
    case PlexType::Striped: {
      // Whole rows while every column has a whole chunk, then the chunks of
      // the next row in turn up to the first column that runs out.
      const std::uint64_t k = io_->Granularity();
      // Example with chunk 128 and columns of 400 and 300 sectors: 2 whole rows give 512. In the
      // next row column 0 still has a full 128 and column 1 has 44, so the total is 684.
      const std::uint64_t n = columns_.size();
      std::uint64_t shortest = UINT64_MAX;
      for (const auto& [c, l] : length) shortest = std::min(shortest, l);
      const std::uint64_t rows = shortest / k;
      std::uint64_t total = rows * n * k;
      for (std::uint32_t c = 0; c < n; ++c) {
        const std::uint64_t left = std::min(k, length[c] - rows * k);
        total += left;
        // Volume sectors must be contiguous, so space in columns after the first short one cannot
        // be counted.
        if (left < k) break;
      }
      return total;
    }
    case PlexType::Raid4:
    case PlexType::Raid5: {
      // As striped, where a data sector also needs its parity sector.
      const auto* parity = dynamic_cast<const RaidParityBase*>(io_.get());
      const std::uint64_t k = io_->Granularity();
      const std::uint64_t a = columns_.size() - 1;
      std::uint64_t shortest = UINT64_MAX;
      for (const auto& [c, l] : length) shortest = std::min(shortest, l);
      const std::uint64_t rows = shortest / k;
      std::uint64_t total = rows * a * k;
      for (std::uint64_t e = 0; e < a; ++e) {
        // Maps chunk e of the first incomplete row to find its columns. Example for
        // LeftAsymmetric, chunk 128, columns of 300, 300 and 256: 2 rows give 512; row 2 has its
        // parity in column 0 and its first data chunk in column 1, both with 44 sectors left, so
        // the total is 556.
        const ChunkResult m = parity->MapChunk(rows * a + e);
        const std::uint64_t left = std::min({k, length[m.data] - rows * k, length[m.parity] - rows * k});
        total += left;
        if (left < k) break;
      }
      return total;
    }
  }
  return 0;
}

// FastPlextorIO receives the address of the still empty plex map and the volume's id.
Plextor::Plextor(const NamedVars::Bag& description) {
  const auto status = NamedVars::GetOrDefault<VolumeStatus>(description, Keys::kVolumeStatus, VolumeStatus::Healthy);
  io_ = std::make_unique<FastPlextorIO>(&plexes_, status, GetId());
}

Plextor::~Plextor() {
  plexes_.clear();
  io_.reset();
}

std::uint32_t Plextor::AddPlex(const NamedVars::Bag& description, const DiskMap* disks) {
  auto plex = std::make_unique<SimplePlex>(description, disks);
  const std::uint32_t id = plex->GetId();
  plexes_[id] = std::move(plex);
  return id;
}

Plex& Plextor::GetPlex(std::uint32_t plexId) {
  auto it = plexes_.find(plexId);
  if (it == plexes_.end())
    throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::DmInvalidPlexId, Msg::DmInvalidPlexId));
  return *it->second;
}

void Plextor::CheckLayout() const {
  for (const auto& [id, plex] : plexes_) {
    if (auto* simple = dynamic_cast<const SimplePlex*>(plex.get())) simple->CheckLayout();
  }
}

void Plextor::CheckCapacity(std::uint64_t volumeSectors) const {
  for (const auto& [id, plex] : plexes_) {
    const auto* simple = dynamic_cast<const SimplePlex*>(plex.get());
    if (simple && simple->GetIO() && simple->Capacity() < volumeSectors) ThrowLayoutInvalid(CORVANE_HERE);
  }
}

// Plexes keep a pointer to disks_. It is declared before plextor_, so it is built first and
// destroyed last.
VolumeLayoutInfo::VolumeLayoutInfo(const NamedVars::Bag& description, DiskMap disks)
    : disks_(std::move(disks)), plextor_(description) {}

std::uint32_t VolumeLayoutInfo::AddPlex(const NamedVars::Bag& description) {
  if (NamedVars::GetOrDefault<bool>(description, Keys::kComposite, false)) return 0;
  return plextor_.AddPlex(description, &disks_);
}

// The visitor carries the piece's values to the plex, since the Plex base has no method for adding
// sub-disks.
void VolumeLayoutInfo::AddSubDisk(std::uint32_t plexId, std::uint32_t column, std::uint64_t offset,
                                  std::uint64_t size, std::uint32_t disk, bool present) {
  BuildSubDisk build(column, offset, size, disk, this, present);
  plextor_.GetPlex(plexId).Accept(build);
}

void VolumeLayoutInfo::AddListener(const std::shared_ptr<VolumeListener>& listener) {
  std::lock_guard<std::mutex> hold(listenersLock_);
  listeners_.push_back(listener);
}

namespace {
// One collector per thread: an operation holds back the messages raised on its own thread, not
// those of others.
thread_local DeferredNotices* t_collector = nullptr;
}  // namespace

DeferredNotices::DeferredNotices() {
  if (t_collector) return;  // an outer operation of this thread delivers
  t_collector = this;
  collecting_ = true;
}

DeferredNotices::~DeferredNotices() {
  try {
    Deliver();
  } catch (...) {
    // Leaving by an exception already; a listener's failure is dropped.
  }
}

// The collector is unset before the loop; otherwise Notify would defer each message again instead
// of delivering it. Clearing collecting_ makes the destructor's later call do nothing after an
// explicit Deliver.
void DeferredNotices::Deliver() {
  if (!collecting_) return;
  t_collector = nullptr;
  collecting_ = false;
  auto pending = std::move(pending_);
  pending_.clear();
  for (const auto& [owner, message] : pending) owner->Notify(*message);
}

bool DeferredNotices::Defer(VolumeLayoutInfo* owner, const Message& message) {
  if (!t_collector) return false;
  // A copy is stored because the caller's message may be a temporary, as in
  // SubDiskRecord::ReportError.
  t_collector->pending_.emplace_back(owner, message.Clone());
  return true;
}

// The lock covers only the collection of live listeners. They are called without it, so a listener
// may call AddListener, and the strong pointers keep them alive during the call.
void VolumeLayoutInfo::Notify(const Message& message) {
  if (DeferredNotices::Defer(this, message)) return;
  std::vector<std::shared_ptr<VolumeListener>> live;
  {
    std::lock_guard<std::mutex> hold(listenersLock_);
    for (const auto& weak : listeners_)
      if (auto strong = weak.lock()) live.push_back(std::move(strong));
  }
  for (const auto& listener : live) listener->OnMessage(message);
}

// If the check throws, the holder stays with the builder. After success the builder is empty and
// must not be used again.
std::unique_ptr<PlextorHolder> PlextorBuilder::Release() {
  holder_->GetPlextor().CheckLayout();
  return std::move(holder_);
}

std::unique_ptr<PlextorHolder> PlextorBuilder::Release(std::uint64_t volumeSectors) {
  // The layout check has to come first: Capacity indexes columns 0 to n-1 and divides by n-1 for
  // parity plexes.
  holder_->GetPlextor().CheckLayout();
  holder_->GetPlextor().CheckCapacity(volumeSectors);
  return std::move(holder_);
}

}  // namespace Fdisk::DM
