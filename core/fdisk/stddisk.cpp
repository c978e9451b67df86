/*
 * Keeps the bookkeeping of one disk: its engine-wide number, identity, lock share, sector
 * overrides and read counters. Sector requests come in through IoOp, which undoes a sector zero
 * redirect and hands the work to OpSmart in the base class. The disks share one aligned sector
 * buffer that only grows, a number counter and a remembered ignore-all answer, none of them
 * guarded by a mutex here. Locking goes from LockWithPrompt through LockShared to the virtual
 * LockDrive, and ReleaseShared undoes it. The holder queries start from GetTableRecord, which
 * gives null in the base, so they answer null, zero or false until a derived disk supplies
 * records.
 */
#include "core/fdisk/stddisk.h"

#include <memory>
#include <new>

#include "core/fdisk/align.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/holder.h"
#include "messages/core_fdisk.h"

namespace {

std::uint32_t g_diskCounter = 0;
// The engine sector buffer: a raw block and a window aligned to its size.
std::unique_ptr<std::uint8_t[]> g_bufferBlock;
std::uint8_t* g_buffer = nullptr;
// Size in bytes of the aligned window, not of the larger raw block; zero until the first disk is
// constructed.
std::uint32_t g_bufferSize = 0;
bool g_diskIgnoreAll = false;

constexpr std::uint32_t kMaxCountedRetries = 100;

}  // namespace

stddisk::stddisk() {
  number_ = ++g_diskCounter;
  (void)SetSectorSize(512);
}

stddisk::~stddisk() {
  if (computer_) computer_->UnlinkDisk(this);
  current_.Clear();
  saved_.Clear();
  // A number goes back only when its disk was the last one numbered, so
  // numbers stay unique among live disks.
  if (g_diskCounter == number_) --g_diskCounter;
}

std::uint32_t stddisk::DiskNumberCounter() { return g_diskCounter; }
std::uint8_t* stddisk::GetSectorBuffer() { return g_buffer; }
std::uint32_t stddisk::GetSectorBufferSize() { return g_bufferSize; }

Common::Error stddisk::SetSectorSize(std::uint32_t bytes) {
  if (bytes == 0) return Common::Error(CORVANE_HERE, Msg::Id::FdiskZeroSectorSize, Msg::FdiskZeroSectorSize);
  // A power of two shares no bit with its predecessor: 512 & 511 is 0, but 520 & 519 is 512, so
  // 520 is refused.
  if ((bytes & (bytes - 1)) != 0) return Common::Error(CORVANE_HERE, Msg::Id::FdiskSectorSizeNotPow2, Msg::FdiskSectorSizeNotPow2);
  // Growing replaces the shared block, so a pointer taken from GetSectorBuffer earlier must not be
  // used after a larger size is set on any disk.
  if (g_bufferSize < bytes) {
    // Aligning skips at most bytes - 1 bytes, so twice the size leaves room for a whole window
    // behind the skipped part.
    const std::size_t blockBytes = std::size_t{2} * bytes + 1;
    std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[blockBytes]);
    if (!block) return Common::Error(CORVANE_HERE, Msg::Id::FdiskSectorBufferNoMem, Msg::FdiskSectorBufferNoMem);
    const auto raw = reinterpret_cast<std::uintptr_t>(block.get());
    // Rounds up to a multiple of the size: with 512, address 0x1010 becomes 0x1200. The mask is
    // widened before it is inverted, as a 32-bit one would clear the upper half of a 64-bit
    // address.
    g_buffer = reinterpret_cast<std::uint8_t*>((raw + bytes - 1) & ~std::uintptr_t{bytes - 1});
    g_bufferBlock = std::move(block);
    g_bufferSize = bytes;
  }
  Fdisk::SimpleDisk::SetSectorSize(bytes);
  return {};
}

void stddisk::SetIdentity(std::uint32_t busType, std::uint32_t address1, std::uint32_t address2,
                          std::uint32_t address3) {
  busType_ = busType < 19 ? busType : 0;
  address1_ = address1;
  address2_ = address2;
  address3_ = address3;
}

void stddisk::ApplyIdentifyData(const std::uint8_t* identify) {
  auto word = [identify](int n) { return std::uint16_t(identify[2 * n] | identify[2 * n + 1] << 8); };
  const std::uint16_t security = word(128);
  // Needs all three low bits at once: security supported, enabled and locked. The flags are only
  // set here and never cleared, so data applied later can add to them but not take one back.
  if ((security & 0x7) == 0x7) {
    securityLocked_ = true;
  } else if ((word(48) & 0xC000) == 0x4000 && (word(48) & 1) != 0) {
    trustedComputing_ = true;
  }
  if (word(217) == 1 && (word(169) & 1) != 0) ssdTrim_ = true;
}

void stddisk::SetModelName(const char* text, std::size_t length) {
  model_.clear();
  if (!text) return;
  bool pendingBlank = false;
  for (std::size_t i = 0; i < length; ++i) {
    // Without the unsigned cast, bytes from 0x80 up could turn negative and be taken for blanks
    // below.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20) {
      // A run of blanks or control bytes is only remembered and written as one space before the
      // next visible byte, so leading and trailing runs vanish: "  AB   C " becomes "AB C".
      pendingBlank = !model_.empty();
      continue;
    }
    if (pendingBlank) model_ += ' ';
    pendingBlank = false;
    model_ += static_cast<char>(c);
  }
}

Common::Error stddisk::IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) {
  if (firstSector != 0 || !IsSectorZeroRedirected()) {
    // Counts the sectors asked for, even if the read then fails; failedReads_ grows by one per
    // failed call, whatever its length.
    if (op == Fdisk::kIoRead) sectorsRead_ += count;
    Common::Error result = OpSmart(op, firstSector, buffer, count);
    if (op == Fdisk::kIoRead && result.HasError()) ++failedReads_;
    return result;
  }
  // Sector 1 stands in for sector 0: buffer sector 0 takes disk sector 1 and
  // buffer sector k (k >= 1) disk sector k.
  SetSectorZeroRedirect(false);
  Common::Error result;
  if (count >= 1) result = IoOp(op, 1, buffer, 1);
  if (result.IsOk() && count >= 2) {
    // A null buffer has to stay null, since an offset added to it would look like a real address.
    auto* rest = buffer ? static_cast<std::uint8_t*>(buffer) + GetSectorSize() : nullptr;
    result = IoOp(op, 1, rest, count - 1);
  }
  // Reached on failure too, so an error in either part cannot leave the redirect switched off.
  SetSectorZeroRedirect(true);
  return result;
}

std::uint32_t stddisk::GetListPosition() {
  if (!computer_) return 0;
  std::uint32_t position = 1;
  for (stddisk* d = computer_->FirstDisk(); d; d = d->next_, ++position) {
    if (d == this) return position;
  }
  return 0;
}

bool stddisk::IsOnlineInActiveComputer() { return IsOnline() && computer_ && computer_->IsActive(); }

Common::Error stddisk::LockDrive(const char16_t*, bool) { return {}; }

std::uint64_t stddisk::GetChsBoundary() {
  if (const std::uint64_t platform = GetPlatformChsBoundary(); platform != 0) return platform;
  const DiskGeometry& g = *GetGeometry();
  const std::uint64_t cylinders = g.cylinders < 1023 ? g.cylinders : 1023;
  const std::uint64_t heads = std::uint64_t{g.highestHead} + 1;
  const std::uint64_t spt = g.sectorsPerTrack;
  // Last sector of the highest addressable track. With 63 sectors, highest head 254 and cylinders
  // capped at 1023 this is (1023 * 255 + 254) * 63 + 62 = 16450559.
  const std::uint64_t last = (cylinders * heads + g.highestHead) * spt + spt - 1;
  return last < GetSize() ? last : GetSize();
}

std::uint64_t stddisk::GetChsCylinderLimit() const {
  const DiskGeometry& g = geometry_;
  const std::uint64_t cap = g.highestHead >= 64 ? 1023 : 4095;
  return g.cylinders < cap ? g.cylinders : cap;
}

std::uint64_t stddisk::GetAlignedSize() {
  std::uint64_t position = GetSize();
  return ApplyAlignmentRuleChs(11, position, *GetGeometry()) ? position : 0;
}

void stddisk::SetPhysicalSectorOverride(std::uint32_t alignmentOffset, std::uint32_t physicalBytes) {
  if (physicalBytes == 0 || (alignmentOffset == reportedOffset_ && physicalBytes == reportedPhysical_)) {
    overrideSet_ = false;
    overrideOffset_ = 0;
    overridePhysical_ = 0;
    return;
  }
  overrideSet_ = true;
  overrideOffset_ = alignmentOffset;
  overridePhysical_ = physicalBytes;
}

bool stddisk::TakePhysicalSectorOverride() {
  const bool had = overrideSet_;
  overrideSet_ = false;
  overrideOffset_ = 0;
  overridePhysical_ = 0;
  return had;
}

Common::Error stddisk::LockShared(const char16_t* ownerText, bool textOwned) {
  // A disk holds at most one share, so repeated calls add nothing and a single ReleaseShared
  // undoes them all.
  if (locked_) return {};
  if (lockCount_ == 0) {
    Common::Error error = LockDrive(ownerText, textOwned);
    if (error.HasError()) return error;
  }
  ++lockCount_;
  locked_ = true;
  return {};
}

void stddisk::ReleaseShared() {
  if (!locked_) return;
  if (lockCount_ > 0 && --lockCount_ == 0) {
    Common::Error dropped = UnlockDrive();  // an unlock failure changes nothing for the caller
  }
  locked_ = false;
}

// True means the caller may go on, not that the disk is locked: an ignored failure also gives
// true.
bool stddisk::LockWithPrompt(stddisk* disk, std::uint32_t flags) {
  if (!disk) return true;
  std::uint32_t retries = 0;
  for (;;) {
    std::uint8_t mustFree = 0;
    std::unique_ptr<char16_t[]> owned;
    const char16_t* text = FdiskHooks::ErrorText(&mustFree);
    // Frees the text at the end of each pass, after both the lock attempt and the prompt have used
    // it.
    if (mustFree) owned.reset(const_cast<char16_t*>(text));
    Common::Error error = disk->LockShared(text, mustFree != 0);
    if (error.IsOk()) return true;
    if ((flags & 2) != 0 || g_diskIgnoreAll) return true;
    const int answer = FdiskHooks::DiskErrorPrompt(disk->GetDiskNumber(), text, error);
    switch (answer) {
      case kDiskErrorAbort:
        return false;
      case kDiskErrorIgnore:
        return true;
      case kDiskErrorIgnoreAll:
        g_diskIgnoreAll = true;
        return true;
      case kDiskErrorRetry:
        // The 101st Retry answer gives up.
        if (++retries > kMaxCountedRetries) return false;
        break;
      default:
        break;  // retry without counting
    }
  }
}

void stddisk::ResetDiskIgnoreAllForTest() { g_diskIgnoreAll = false; }

void InvalidateIfPending(stddisk* disk) {
  if (!disk || !disk->InvalidatePending()) return;
  Common::Error error = disk->IoOp(Fdisk::kIoInvalidate, 0, nullptr, 1);
  disk->SetInvalidatePending(error.HasError());
}

stddisk* FindDiskByBiosNumber(da_computer* computer, std::uint8_t number) {
  if (!computer) return nullptr;
  for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk()) {
    // Both tests are needed, because an override may carry a number while saying that the disk is
    // no BIOS disk.
    if (d->IsBiosDisk() && d->BiosNumber() == number) return d;
  }
  return nullptr;
}

stddisk* GetFirstBiosDiskOf(stddisk* disk) {
  if (!disk || !disk->IsBiosDisk()) return nullptr;
  return FindDiskByBiosNumber(disk->GetComputer(), 0x80);
}

holder* stddisk::GetFirstHolder(int which) {
  PartitionTableRecord* record = GetTableRecord(which);
  if (!record) return nullptr;
  return record->schemeHolder ? record->schemeHolder : record->mbrHolder;
}

bool stddisk::LockFirstHolderVolume(std::uint32_t flags) {
  holder* first = GetFirstHolder(kRecordCurrent);
  return !first || first->LockVolume(flags, true);
}

holder* stddisk::GetTableHolder(int which) {
  PartitionTableRecord* record = GetTableRecord(which);
  return record ? record->mbrHolder : nullptr;
}

std::uint32_t stddisk::GetTableKind(int which) {
  PartitionTableRecord* record = GetTableRecord(which);
  return record ? record->tableKind : 0;
}

bool stddisk::HasMsReservedPartition() {
  if (GetTableKind(kRecordCurrent) != kTableGpt) return false;
  for (holder* h = current_.first; h; h = h->Next()) {
    if (IsMsReservedTypeGuid(h->GetGptTypeGuid())) return true;
  }
  return false;
}
