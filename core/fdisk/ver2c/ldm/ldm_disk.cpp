/*
 * Recognises whether a disk carries a dynamic-disk database, checks the headers of that database
 * and keeps account of the free space in the public region. DetermineKind looks at sector 0 and
 * the lower portions, then has ReadPrivHead load the private header that gives the region bounds.
 * ValidateDB needs those bounds to find the table of contents and, through it, the configuration
 * and log areas. ComputePartitionalSpace must run before ComputeFreeSpace, which cuts the subdisks
 * out of its result; the extent searches read the list that remains. Findings stay in state_ and
 * dbState_ besides the returned error.
 */
#include <algorithm>

#include "core/common/trace.h"
#include "core/fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/fdisk/ver2c/raw/ps_raw_driver.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace Fdisk {

using namespace Codec::Ldm;
using Codec::ViewOver;

namespace {

Common::Error Damaged(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::LdmDatabaseDamaged, Msg::LdmDatabaseDamaged);
}
Common::Error TransferFailed(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::LdmSectorTransferFailed, Msg::LdmSectorTransferFailed);
}

// The location visitor that tells which kind of location a lower portion
// has; a location of another kind, or one that refuses the visit, is "none".
class LowerVisitor : public LocationVisitor {
 public:
  explicit LowerVisitor(LdmLowerPortion& out) : out_(out) {}
  void VisitMbr(MbrLocation& l) override {
    out_.kind = LdmLowerPortion::kMbr;
    out_.diskId = l.GetDiskId();
    out_.start = l.GetStart();
    out_.length = l.GetLength();
    out_.mbrType = l.GetType();
  }
  void VisitGpt(GptLocation& l) override {
    out_.kind = LdmLowerPortion::kGpt;
    out_.diskId = l.GetDiskId();
    out_.start = l.GetStart();
    out_.length = l.GetSize();
    out_.gptType = l.GetTypeGuid();
  }
  // Only the kind is set: an LDM location can have extents on several disks, so no single disk or
  // start describes it.
  void VisitLdm(LdmLocation&) override { out_.kind = LdmLowerPortion::kLdm; }
  void VisitRaw(RawLocation& l) override {
    out_.kind = LdmLowerPortion::kRaw;
    out_.diskId = l.GetDiskId();
    if (SimpleDisk* d = l.GetSimpleDisk()) out_.length = d->SectorCount();
  }

 private:
  LdmLowerPortion& out_;
};

// Tests whether a + b would wrap, without forming the sum.
bool Overflows(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b; }

}  // namespace

LdmLowerPortion DescribeLowerPortion(const PSPortion& portion) {
  LdmLowerPortion out;
  out.isFree = portion.IsFree();
  LowerVisitor visitor(out);
  try {
    portion.GetLocation().Accept(visitor);
  } catch (...) {
    // Starts over from the defaults, so that neither isFree nor a half-filled location survives a
    // visit that threw.
    out = LdmLowerPortion{};
  }
  return out;
}

// Removes a range from every region it touches, keeping what sticks out on either side. Cutting
// start 120, length 10 out of {100, 50} leaves {100, 20} and {130, 20}. A region covered entirely
// disappears, and the order of the rest is kept.
void CutRegion(std::vector<LdmRegion>& regions, std::uint64_t start, std::uint64_t length) {
  if (length == 0) return;
  // A range that would run past the largest sector number is cut off there instead of wrapping to
  // a small end.
  const std::uint64_t end = Overflows(start, length) ? UINT64_MAX : start + length;
  std::vector<LdmRegion> out;
  for (const LdmRegion& r : regions) {
    const std::uint64_t rEnd = r.start + r.length;
    if (r.start >= end || rEnd <= start) {
      out.push_back(r);
      continue;
    }
    if (r.start < start) out.push_back({r.start, start - r.start});
    if (rEnd > end) out.push_back({end, rEnd - end});
  }
  regions.swap(out);
}

LdmDisk::LdmDisk(ObjectId diskId, SimpleDisk* device) : diskId_(diskId), device_(device) {}

// A member known only from its record in the group's database, with no device behind it. Its name
// is the GUID text, the same thing DetermineKind takes from the private header of a disk that is
// present.
LdmDisk::LdmDisk(const Record& diskRecord, const LdmDgAccess& group)
    : rid_(diskRecord.rid),
      state_(LdmDiskState::kMissing),
      name_(diskRecord.guid_text),
      hostGuid_(group.GetHostGuid()),
      groupGuid_(group.GetGuid()),
      groupName_(group.GetName()) {}

// Zero without a device, which makes the range check in ReadSector refuse every sector.
std::uint64_t LdmDisk::SectorCount() const { return device_ ? device_->SectorCount() : 0; }

Common::Error LdmDisk::Read(std::uint64_t sector, void* buffer, std::uint64_t count) {
  if (!device_) return TransferFailed(CORVANE_HERE);
  return device_->IoOp(kIoRead, sector, buffer, count);
}

Common::Error LdmDisk::ReadSector(std::uint64_t sector, std::array<std::uint8_t, 512>& out) {
  if (sector >= SectorCount()) return TransferFailed(CORVANE_HERE);
  return Read(sector, out.data(), 1);
}

// Sets state_ step by step: boot signature, table type, LDM partitions, then the private header.
// Success does not mean dynamic: an uninitialized, basic or incompatible disk also returns no
// error, so the caller has to look at the state.
Common::Error LdmDisk::DetermineKind(const std::vector<LdmLowerPortion>& lower) {
  std::array<std::uint8_t, 512> sector{};
  if (Common::Error e = ReadSector(0, sector); e.HasError()) return e;
  if (sector[510] != 0x55 || sector[511] != 0xAA) {
    LdmTraceF("Uninitialized disk");
    state_ = LdmDiskState::kNotInitialized;
    return Common::Error();
  }
  // The type byte is the fifth of each 16-byte table entry, at offsets 450, 466, 482 and 498. A
  // single 0xEE entry, the protective type, marks the disk as GPT.
  for (int i = 0; i < 4; ++i)
    if (sector[0x1BE + 16 * i + 4] == 0xEE) gpt_ = true;
  state_ = LdmDiskState::kBasic;
  LdmTraceF(gpt_ ? "GPT disk" : "MBR disk");
  if (gpt_) {
    bool data = false;
    for (const auto& p : lower)
      if (p.diskId == diskId_ && !p.isFree && p.kind == LdmLowerPortion::kGpt && p.gptType == GptTypes::kLdmData)
        data = true;
    // A GPT disk counts as dynamic only when it has both an LDM data and an LDM metadata
    // partition; with one of them alone it stays basic.
    if (data) {
      for (const auto& p : lower) {
        if (p.diskId == diskId_ && !p.isFree && p.kind == LdmLowerPortion::kGpt &&
            p.gptType == GptTypes::kLdmMetadata) {
          // Provisional bounds: ReadPrivHead needs them to find the header, and the header's own
          // values replace them below.
          privateStart_ = p.start;
          privateLength_ = p.length;
          state_ = LdmDiskState::kDynamic;
          break;
        }
      }
    }
  } else {
    for (const auto& p : lower)
      if (p.diskId == diskId_ && !p.isFree && p.kind == LdmLowerPortion::kMbr && p.mbrType == 0x42)
        state_ = LdmDiskState::kDynamic;
  }
  if (state_ == LdmDiskState::kBasic) {
    LdmTraceF(gpt_ ? "GPT basic disk" : "MBR Basic disk");
    return Common::Error();
  }
  LdmTraceF(gpt_ ? "Look like GPT Dynamic disk" : "Look like MBR Dynamic disk");
  if (Common::Error e = ReadPrivHead(); e.HasError()) {
    // A dynamic disk whose private header cannot be read or checked is
    // reported as damaged rather than taken for a healthy member.
    state_ = LdmDiskState::kCorrupted;
    return e;
  }
  const auto ph = ViewOver<ConstPrivHeadView>(privHead_.data());
  // Only header versions 2.11 and 2.12 are understood. For others the function returns before any
  // name or region is taken from the header.
  if (ph.VersionMajor() != 2 || (ph.VersionMinor() != 11 && ph.VersionMinor() != 12)) {
    LdmTraceF("VERITAS LDM disk");
    state_ = LdmDiskState::kIncompatible;
    return Common::Error();
  }
  name_ = FieldText(ph.DiskGuid());
  hostGuid_ = FieldText(ph.HostGuid());
  groupGuid_ = FieldText(ph.GroupGuid());
  groupName_ = FieldText(ph.GroupName());
  privateStart_ = ph.PrivateStart();
  privateLength_ = ph.PrivateLength();
  publicStart_ = ph.PublicStart();
  publicLength_ = ph.PublicLength();
  const std::uint64_t n = SectorCount();
  // Written as subtractions so that large header values cannot wrap. On a disk of 1000 sectors, a
  // private start of 900 allows a length of 100, and 101 is refused. Each start is compared with n
  // first, which keeps n - start from going below zero. A public region may be empty and begin at
  // n.
  if (privateLength_ == 0 || privateLength_ > kLdmMaxPrivateSectors || privateStart_ >= n ||
      privateLength_ > n - privateStart_ || publicStart_ > n || publicLength_ > n - publicStart_) {
    LdmTraceF("Private or public region outside the disk");
    state_ = LdmDiskState::kCorrupted;
    return Damaged(CORVANE_HERE);
  }
  LdmTraceF("Disk Group = '%s'", groupName_.c_str());
  LdmTraceF("Disk GUID  = '%s'", name_.c_str());
  LdmTraceF("Priv Start = %llx", static_cast<unsigned long long>(privateStart_));
  LdmTraceF("Priv Len   = %llx", static_cast<unsigned long long>(privateLength_));
  return Common::Error();
}

// Reads two headers: the first serves to locate the private region, and the one in that region's
// last sector is kept in privHead_. Both must carry the signature, and privHead_ is left untouched
// on failure.
Common::Error LdmDisk::ReadPrivHead() {
  // On GPT the header sits in the last sector of the metadata partition: start 34 and length 2048
  // give sector 2081. On MBR its place is fixed.
  firstPrivHead_ = gpt_ ? privateStart_ + privateLength_ - 1 : kMbrPrivHeadSector;
  if (gpt_ && privateLength_ == 0) return Damaged(CORVANE_HERE);
  std::array<std::uint8_t, 512> first{};
  if (ReadSector(firstPrivHead_, first).HasError()) {
    LdmTraceF("ReadPrivHead: Load PRIVHEAD at sector 6 error");
    return TransferFailed(CORVANE_HERE);
  }
  if (!HasMagic(first, "PRIVHEAD")) {
    LdmTraceF("ReadPrivHead: Sector 6 PRIVHEAD signature failed");
    LdmDumpSector("PRIVHEAD", first.data(), first.size());
    return Damaged(CORVANE_HERE);
  }
  const auto head = ViewOver<ConstPrivHeadView>(first.data());
  const std::uint64_t start = head.PrivateStart();
  const std::uint64_t length = head.PrivateLength();
  if (length == 0 || Overflows(start, length) || start + length > SectorCount()) {
    LdmTraceF("ReadPrivHead: private region outside the disk");
    return Damaged(CORVANE_HERE);
  }
  std::array<std::uint8_t, 512> end{};
  if (ReadSector(start + length - 1, end).HasError()) {
    LdmTraceF("ReadPrivHead: Load PRIVHEAD at end of DB error");
    return TransferFailed(CORVANE_HERE);
  }
  if (!HasMagic(end, "PRIVHEAD")) {
    LdmTraceF("ReadPrivHead: End DB PRIVHEAD signature failed");
    LdmDumpSector("PRIVHEAD", end.data(), end.size());
    return Damaged(CORVANE_HERE);
  }
  // The positions of the copies are stored relative to the private region; they become disk
  // sectors here, for GetPrivHeadSector.
  privHeadCopy0_ = start + head.EndCopyRelative();
  privHeadCopy1_ = start + head.SecondCopyRelative();
  privHead_ = end;
  LdmTraceF("ReadPrivHead: success");
  return Common::Error();
}

// Picks the newest table of contents, finds the two areas it names and checks the VMDB header at
// the start of the configuration. It relies on the private region set by DetermineKind. When it
// returns an error, dbState_ stays at kValidating.
Common::Error LdmDisk::ValidateDB() {
  dbState_ = LdmDbState::kValidating;
  LdmTraceF("Validate Database for disk '%s'", name_.c_str());
  std::array<std::uint8_t, 512> best{};
  std::uint64_t bestSequence = 0;
  int chosen = -1;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t rel = kTocRelativeSectors[static_cast<std::size_t>(i)];
    if (rel >= privateLength_) continue;  // a copy outside the private region is not read
    std::array<std::uint8_t, 512> toc{};
    if (ReadSector(privateStart_ + rel, toc).HasError()) {
      LdmTraceF("Read TOCBLOCK %d failed", i);
      continue;
    }
    if (!HasMagic(toc, "TOCBLOCK")) {
      LdmTraceF("TOCBLOCK signature %d failed", i);
      LdmDumpSector("TOCBLOCK", toc.data(), toc.size());
      continue;
    }
    const std::uint64_t sequence = ViewOver<ConstTocBlockView>(toc.data()).Sequence();
    // The highest sequence wins and a tie goes to the earlier copy: with 7, 9, 9 and an unreadable
    // fourth, copy 1 is chosen. A copy with sequence 0 is never taken.
    if (sequence > bestSequence) {
      bestSequence = sequence;
      best = toc;
      chosen = i;
    }
  }
  if (chosen < 0) {
    LdmTraceF("No primary TOC selected");
    state_ = LdmDiskState::kCorrupted;
    return Damaged(CORVANE_HERE);
  }
  LdmTraceF("TOC %d selected as primary", chosen);
  const auto toc = ViewOver<ConstTocBlockView>(best.data());
  bool haveConfig = false, haveLog = false;
  // The configuration has to come before the log. A log found in area 0 ends the loop without a
  // configuration, and the block is then refused.
  for (int i = 0; i < 2 && !haveLog; ++i) {
    const auto area = toc.Area(i);
    const std::string name = FieldText(area.Name());
    // Each area must lie inside the private region.
    const bool inside = area.Start() < privateLength_ && area.Size() <= privateLength_ - area.Start();
    // The configuration must not be empty, because its first sector is read next; the log area has
    // no such condition.
    if (name.compare(0, 6, "config") == 0 && name.size() >= 6 && inside && area.Size() > 0) {
      configStart_ = privateStart_ + area.Start();
      configSize_ = area.Size();
      haveConfig = true;
    } else if (name.compare(0, 3, "log") == 0 && name.size() >= 3 && inside) {
      logStart_ = privateStart_ + area.Start();
      logSize_ = area.Size();
      haveLog = true;
    } else if (i == 1 || !inside) {
      break;
    }
  }
  if (!haveConfig || !haveLog) {
    LdmTraceF("Error in primary TOC Block");
    state_ = LdmDiskState::kCorrupted;
    return Damaged(CORVANE_HERE);
  }
  std::array<std::uint8_t, 512> vmdbBytes{};
  if (ReadSector(configStart_, vmdbBytes).HasError()) {
    LdmTraceF("Error read VMDB");
    state_ = LdmDiskState::kCorrupted;
    return Damaged(CORVANE_HERE);
  }
  if (!HasMagic(vmdbBytes, "VMDB")) {
    LdmTraceF("VMDB Signature failed");
    LdmDumpSector("VMDB", vmdbBytes.data(), vmdbBytes.size());
    state_ = LdmDiskState::kCorrupted;
    return Damaged(CORVANE_HERE);
  }
  const auto vmdb = ViewOver<ConstVmdbView>(vmdbBytes.data());
  if (vmdb.VersionMajor() != 4 || vmdb.VersionMinor() != 10) {
    LdmTraceF("VMDB database version mismatch");
    state_ = LdmDiskState::kIncompatible;
    return Common::Error(CORVANE_HERE, Msg::Id::LdmDatabaseVersion, Msg::LdmDatabaseVersion);
  }
  // The area holds at most four slots for each of its sectors, so 1000 sectors allow up to 4000
  // slots. The lower bound demands a count that reaches the first record slot.
  if (vmdb.SlotCount() < kFirstRecordSlot || vmdb.SlotCount() > 4 * configSize_) {
    LdmTraceF("VMDB slot count outside the configuration area");
    state_ = LdmDiskState::kCorrupted;
    return Damaged(CORVANE_HERE);
  }
  vmdbTimestamp_ = vmdb.Timestamp();
  // Any status other than 1 marks the database inconsistent but is still a success, so the caller
  // must look at dbState_ as well.
  if (vmdb.UpdateStatus() == 1) {
    dbState_ = LdmDbState::kValid;
    LdmTraceF("Database is valid");
  } else {
    dbState_ = LdmDbState::kInconsistent;
    LdmTraceF("VMDB is inconsistent");
  }
  return Common::Error();
}

// Collects the parts of the public region that lie in LDM partitions or in space free at the lower
// layer, as absolute sectors in ascending order. With a public region at 63 of length 1000, a
// portion at 1000 of length 500 is clipped to {1000, 63}.
void LdmDisk::ComputePartitionalSpace(const std::vector<LdmLowerPortion>& lower) {
  partitional_.clear();
  const std::uint64_t pubEnd = publicStart_ + publicLength_;
  for (const auto& p : lower) {
    if (p.diskId != diskId_) continue;
    const bool counts = (p.kind == LdmLowerPortion::kMbr && (p.isFree || p.mbrType == 0x42)) ||
                        (p.kind == LdmLowerPortion::kGpt && (p.isFree || p.gptType == GptTypes::kLdmData));
    if (!counts || p.length == 0) continue;
    const std::uint64_t end = p.start + p.length;
    if (end <= publicStart_ || p.start >= pubEnd) continue;
    const std::uint64_t s = std::max(p.start, publicStart_);
    const std::uint64_t e = std::min(end, pubEnd);
    partitional_.push_back({s, e - s});
  }
  std::sort(partitional_.begin(), partitional_.end(),
            [](const LdmRegion& a, const LdmRegion& b) { return a.start < b.start; });
}

// Starts again from partitional_ on each call, so the result depends on the given subdisks alone
// and not on the former free list.
void LdmDisk::ComputeFreeSpace(const std::vector<const Record*>& subdisks) {
  free_ = partitional_;
  for (const Record* sd : subdisks) {
    if (Overflows(publicStart_, sd->start)) continue;
    // Subdisk starts count from the public region: with publicStart_ 63, a subdisk at 100 of size
    // 50 occupies sectors 163 to 212.
    CutRegion(free_, publicStart_ + sd->start, sd->size);
  }
  std::sort(free_.begin(), free_.end(), [](const LdmRegion& a, const LdmRegion& b) { return a.start < b.start; });
}

// Takes the smallest extent that reaches the minimum, or the largest one when none does, so the
// caller must check the returned length. From lengths 100, 40 and 60, a minimum of 50 gives 60 and
// a minimum of 200 gives 100. Nothing is returned only when no region meets the window.
std::optional<LdmRegion> ChooseFreeExtent(const std::vector<LdmRegion>& regions, std::uint64_t minimum,
                                          std::uint64_t windowStart, std::uint64_t windowLength) {
  // A window length of 0 means no upper limit, while windowStart still applies.
  const std::uint64_t windowEnd =
      windowLength == 0 || Overflows(windowStart, windowLength) ? UINT64_MAX : windowStart + windowLength;
  std::vector<LdmRegion> candidates;
  for (const LdmRegion& r : regions) {
    const std::uint64_t end = r.start + r.length;
    if (end <= windowStart || r.start >= windowEnd) continue;
    const std::uint64_t s = std::max(r.start, windowStart);
    const std::uint64_t e = std::min(end, windowEnd);
    // Clipped before the sizes are compared, so that only the part inside the window counts
    // towards the minimum.
    candidates.push_back({s, e - s});
  }
  const LdmRegion* best = nullptr;
  for (const LdmRegion& r : candidates)
    if (r.length >= minimum && (!best || r.length < best->length)) best = &r;
  if (!best)
    for (const LdmRegion& r : candidates)
      if (!best || r.length > best->length) best = &r;
  if (!best) return std::nullopt;
  return *best;
}

std::optional<LdmRegion> LdmDisk::FindFreeSpace(std::uint64_t minimum, std::uint64_t windowStart,
                                                std::uint64_t windowLength) const {
  return ChooseFreeExtent(free_, minimum, windowStart, windowLength);
}

// Matches only an extent that begins exactly at the sector; a sector in the middle of a free
// extent gives nothing.
std::optional<LdmRegion> LdmDisk::FindFreeSpaceAt(std::uint64_t sector) const {
  for (const LdmRegion& r : free_)
    if (r.start == sector) return r;
  return std::nullopt;
}

std::uint64_t LdmDisk::GetTotalFreeSpace() const {
  std::uint64_t total = 0;
  for (const LdmRegion& r : free_) total += r.length;
  return total;
}

std::list<std::uint64_t> LdmDisk::GetDatabaseSectors() const {
  std::list<std::uint64_t> sectors;
  // On MBR the first private header is listed apart from the private region. On GPT it lies in the
  // metadata partition, so no separate entry is added.
  if (!gpt_) sectors.push_back(kMbrPrivHeadSector);
  for (std::uint64_t i = 0; i < privateLength_; ++i) sectors.push_back(privateStart_ + i);
  return sectors;
}

// Copies 0 and 1 are the ones the private header points to; any other number gives the header read
// first. The values are set by ReadPrivHead.
std::uint64_t LdmDisk::GetPrivHeadSector(int copy) const {
  if (copy == 0) return privHeadCopy0_;
  if (copy == 1) return privHeadCopy1_;
  return firstPrivHead_;
}

}  // namespace Fdisk
