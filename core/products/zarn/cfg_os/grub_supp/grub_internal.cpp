/*
 * Gives the GRUB code its view of disks, volumes and files, and picks the GRUB generation from the
 * boot sector. The two Create factories read sector 0 through the layout and pass it to the GRUB
 * legacy or GRUB 2 code. The layout answers lookups by number, GUID, name or sector, and wraps
 * most disks it hands out so that reads and writes are split at partition borders. Volume searches
 * walk the disks of one computer and stop at the first match. GrubPartitionHelper mounts a
 * partition on first use and resolves paths through symbolic links itself. Many lookups return
 * null for "not there", while fragment transfers and MountRoot throw.
 */
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "core/common/format_message.h"
#include "core/common/message_catalog.h"
#include "core/common/number_text.h"
#include "core/common/trace.h"
#include "core/products/zarn/cfg_os/grub_supp/grub1.h"
#include "core/products/zarn/cfg_os/grub_supp/grub2.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/mounted_partition.h"
#include "core/products/zarn/zarn_da/lookups.h"
#include "messages/core_products_zarn.h"
#include "messages/core_products_zarn_cfg_os_grub_supp.h"

namespace zarn {

namespace {

// Converts byte by byte without decoding a character set, so the result is exact for ASCII text.
std::u16string Widen(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  // Keeping the low byte undoes Widen exactly; a character above 0xFF loses its high part.
  for (char16_t c : text) out.push_back(static_cast<char>(c & 0xFF));
  return out;
}

std::u16string Decimal(std::uint64_t value) {
  return Widen(std::to_string(value));
}

// The disk's or partition's wide name text, used in messages.
std::u16string NameOf(partition_info& partition) { return partition.GetStrid(); }
std::u16string NameOf(disk_info& disk) { return disk.GetStrid(); }

Common::Error MachineNotOpened(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::GrubSuppMachineNotOpened, Common::LocalizeText(Msg::GrubSuppMachineNotOpened));
}

}  // namespace

// Both arguments are always handed to the message, so a pattern with fewer places can be given
// empty strings.
Common::Error MakeGrubError(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage pattern,
                            const std::u16string& first, const std::u16string& second) {
  Fdisk::FormatMessage text(Common::LocalizeText(pattern));
  text.AddArgumentW(first);
  text.AddArgumentW(second);
  return Common::Error(where, id, text.Text().c_str());
}

// The error is taken by value and returned, so a freshly made error can be extended within one
// return statement.
Common::Error AddGrubCause(Common::Error error, const Common::Error& cause) {
  error.AddError(cause);
  return error;
}

std::u16string GrubName(const std::shared_ptr<disk_info>& disk) { return disk ? disk->GetStrid() : std::u16string(); }
std::u16string GrubName(const std::shared_ptr<partition_info>& p) { return p ? p->GetStrid() : std::u16string(); }

void GrubTrace(const std::u16string& pattern, const std::u16string& first, const std::u16string& second) {
  Fdisk::FormatMessage text(pattern);
  text.AddArgumentW(first);
  text.AddArgumentW(second);
  Common::Trace::Log(2, kGrubTraceCategory, 0, text.Text().c_str());
}

// A missing disk gives an empty reference. Callers that need a machine test its `computer` member
// before searching.
ComputerRef ComputerOfDisk(const std::shared_ptr<disk_info>& disk) {
  if (!disk) return {};
  return ComputerRef{disk->GetComputer(), disk->GetPit()};
}

// Compares the text exactly, including letter case, and takes the first partition that matches.
// The output is cleared first, so it stays null when nothing is found.
Common::Error GetPartitionByFSUuid(const ComputerRef& computer, const std::string& uuid,
                                   std::shared_ptr<partition_info>& partition) {
  partition.reset();
  std::shared_ptr<disk_iterator> disks = computer.GetDisks();
  for (; disks && disks->IsValid(); disks->Next()) {
    std::shared_ptr<disk_info> disk = disks->Get();
    std::shared_ptr<partition_iterator> parts = disk ? disk->GetPartitions() : nullptr;
    for (; parts && parts->IsValid(); parts->Next()) {
      std::shared_ptr<partition_info> p = parts->Get();
      if (!p) continue;
      const std::string own = FsUuidText(p->GetFsSerial(), p->GetKind());
      // A partition whose serial gives no text is passed over, so an empty UUID matches nothing.
      if (!own.empty() && own == uuid) {
        partition = std::move(p);
        return {};
      }
    }
  }
  return NoMatchError(CORVANE_HERE);
}

// ---------------------------------------------------------------- layout

namespace {

// Disks handed out this way read and write through PartitionedIODiskInfo. Null stays null, so a
// failed lookup passes straight through.
std::shared_ptr<disk_info> Wrapped(std::shared_ptr<disk_info> disk) {
  return disk ? PartitionedIODiskInfo::Create(std::move(disk)) : nullptr;
}

// The layout of one boot disk. Its machine is derived from that disk at each lookup, so searches
// reach the other disks of the same computer.
class RegularGrubLayout : public GrubLayout {
 public:
  RegularGrubLayout(std::shared_ptr<disk_info> disk, std::shared_ptr<Fdisk::SimpleDisk> device)
      : disk_(std::move(disk)), device_(std::move(device)) {}

  // A borrowed pointer that the layout keeps owning; it is null when the layout was made without a
  // device.
  Fdisk::SimpleDisk* GetDiskDevice() override { return device_.get(); }
  // Hands out the disk as it was given, without the splitting wrapper that the lookups below add.
  std::shared_ptr<disk_info> GetDisk() override { return disk_; }

  // The accessor lives for this call alone, so its memory of an earlier search does not carry over
  // to the next one.
  std::shared_ptr<partition_info> GetBiosBootPartition(const std::shared_ptr<disk_info>& disk) override {
    return BiosBootPartitionAccessor(disk).Get();
  }

  std::shared_ptr<disk_info> GetDiskByBiosNumber(std::uint8_t number) override {
    // 0xFF stands for the layout's own disk here. That disk is also recognised by its number
    // before the computer is searched.
    if (number == 0xFF || number == disk_->GetBiosNumber()) return Wrapped(disk_);
    std::shared_ptr<disk_info> found;
    (void)zarn::GetDiskByBiosNumber(ComputerOfDisk(disk_), number, found);
    // The search's error is not passed on; a disk that was not found comes out as null.
    return Wrapped(std::move(found));
  }

  std::shared_ptr<disk_info> GetDiskByGuid(const Guid& guid) override {
    // A zero GUID means "none", so it is refused as the one sought and skipped as a disk's own.
    // Otherwise two disks without a GUID would match.
    if (IsZeroGuid(guid)) return nullptr;
    std::shared_ptr<disk_iterator> disks = ComputerOfDisk(disk_).GetDisks();
    for (; disks && disks->IsValid(); disks->Next()) {
      std::shared_ptr<disk_info> d = disks->Get();
      if (!d) continue;
      const Guid own = d->GetGptGuid();
      if (!IsZeroGuid(own) && own == guid) return Wrapped(std::move(d));
    }
    return nullptr;
  }

  std::shared_ptr<partition_info> FindPartitionByDiskSector(const std::shared_ptr<disk_info>& disk,
                                                            std::uint64_t sector) override {
    if (!disk) return nullptr;
    // The disk's own partitions are asked first; the search over volume extents covers sectors
    // that belong to a volume without such a partition.
    if (std::shared_ptr<partition_info> own = disk->GetPartitionBySector(sector)) return own;
    std::shared_ptr<partition_info> volume;
    (void)FindVolumeByDiskSector(disk, sector, volume);
    return volume;
  }

  std::shared_ptr<partition_info> GetPartitionByIndex(const std::shared_ptr<disk_info>& disk,
                                                      std::uint64_t index) override {
    // The index counts from 0 and partition numbers from 1. The largest index is refused because
    // adding 1 would wrap it to 0.
    if (!disk || index == std::numeric_limits<std::uint64_t>::max()) return nullptr;
    return disk->GetPartitionByNumber(0, index + 1);
  }

  std::shared_ptr<disk_info> GetDiskOfPartition(const std::shared_ptr<partition_info>& partition) override {
    return partition ? Wrapped(partition->GetDisk()) : nullptr;
  }

  Common::Error FindPartitionByDeviceName(const std::string& name,
                                          std::shared_ptr<partition_info>& partition) override {
    const ComputerRef computer = ComputerOfDisk(disk_);
    // Without a computer there is nothing to search, which is reported as its own error and not as
    // "not found"; `partition` is then left as it was. The three lookups below keep the same rule.
    if (!computer.computer) return MachineNotOpened(CORVANE_HERE);
    return GetPartitionByDeviceName(computer, name, partition);
  }
  Common::Error FindPartitionByGuid(const Guid& guid, std::shared_ptr<partition_info>& partition) override {
    const ComputerRef computer = ComputerOfDisk(disk_);
    if (!computer.computer) return MachineNotOpened(CORVANE_HERE);
    return GetPartitionByGuid(computer, guid, partition);
  }
  Common::Error FindPartitionByFSUuid(const std::string& uuid, std::shared_ptr<partition_info>& partition) override {
    const ComputerRef computer = ComputerOfDisk(disk_);
    if (!computer.computer) return MachineNotOpened(CORVANE_HERE);
    return GetPartitionByFSUuid(computer, uuid, partition);
  }
  Common::Error FindPartitionByFSLabel(const std::u16string& label,
                                       std::shared_ptr<partition_info>& partition) override {
    const ComputerRef computer = ComputerOfDisk(disk_);
    if (!computer.computer) return MachineNotOpened(CORVANE_HERE);
    return GetPartitionByFSLabel(computer, label, partition);
  }

 private:
  // Must not be null: the lookup by BIOS number dereferences it without a check.
  std::shared_ptr<disk_info> disk_;
  std::shared_ptr<Fdisk::SimpleDisk> device_;
};

}  // namespace

std::shared_ptr<GrubLayout> CreateGrubLayout(std::shared_ptr<disk_info> disk,
                                             std::shared_ptr<Fdisk::SimpleDisk> device) {
  return std::make_shared<RegularGrubLayout>(std::move(disk), std::move(device));
}

// ---------------------------------------------------------------- device names

std::string ExtractGrubDevice(const std::string& text) {
  // Searches from the end, so the last parentheses count: "(hd0,1)/boot/grub" gives "(hd0,1)". The
  // parentheses stay in the result, as ParseGrubDeviceName needs them.
  const std::size_t open = text.rfind('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  return text.substr(open, close - open + 1);
}

// The counterpart of ExtractGrubDevice: "(hd0,1)/boot/grub" gives "/boot/grub", and text without a
// pair of parentheses is returned whole.
std::string ExtractGrubPath(const std::string& text) {
  const std::size_t close = text.rfind(')');
  if (text.find('(') == std::string::npos || close == std::string::npos) return text;
  return text.substr(close + 1);
}

// The name between "(" and the comma, or the closing parenthesis when there is no comma: both
// "(hd0,1)" and "(hd0)" give "hd0". The text must start with the parenthesis. "(,1)" gives an
// empty name, just like text that does not parse.
std::string ExtractGrubDiskName(const std::string& text) {
  if (text.empty() || text[0] != '(') return {};
  const std::size_t close = text.find(')');
  if (close == std::string::npos) return {};
  const std::size_t comma = text.find(',');
  if (comma != std::string::npos && comma > close) return {};
  const std::size_t end = comma == std::string::npos ? close : comma;
  return text.substr(1, end - 1);
}

// "(hd0,msdos1)" gives "msdos1", with the partition table's prefix kept. A device without a comma
// names no partition and gives an empty string.
std::string ExtractGrubPartitionName(const std::string& text) {
  if (text.empty() || text[0] != '(') return {};
  const std::size_t close = text.find(')');
  const std::size_t comma = text.find(',');
  if (close == std::string::npos || comma == std::string::npos || comma > close) return {};
  return text.substr(comma + 1, close - comma - 1);
}

// Compares the text from "(" up to the comma, so "(hd0,1)" and "(hd0,5)/boot" are on the same
// disk. A name without a comma matches nothing, not even itself.
bool IsSameGrubDisk(const std::string& a, const std::string& b) {
  const std::size_t openA = a.find('('), commaA = a.find(',');
  const std::size_t openB = b.find('('), commaB = b.find(',');
  if (openA == std::string::npos || commaA == std::string::npos || openB == std::string::npos ||
      commaB == std::string::npos || commaA < openA || commaB < openB) {
    return false;
  }
  return a.compare(openA, commaA - openA, b, openB, commaB - openB) == 0;
}

// Disk 0 with partition 1 gives "(hd0,1)", no disk with partition 2 gives "(,2)", and neither
// gives an empty string. The partition number is printed as it comes, so the caller chooses
// whether counting starts at 0 or 1.
std::string FormatGrubDiskName(std::uint64_t disk, std::uint64_t partition) {
  if (disk != kGrubNoDevice) {
    Fdisk::FormatMessage text(u"(hd{0},{1})");
    text.AddArgumentW(Decimal(disk));
    text.AddArgumentW(Decimal(partition));
    return Narrow(text.Text());
  }
  if (partition == kGrubNoDevice) return {};
  Fdisk::FormatMessage text(u"(,{0})");
  text.AddArgumentW(Decimal(partition));
  return Narrow(text.Text());
}

bool ParseGrubPartitionNumber(const std::string& text, std::uint64_t& number) {
  // Set before parsing, so a failed call leaves "not given" and not an old value.
  number = kGrubNotGiven;
  std::string rest = text;
  // A leading partition table name is dropped: "msdos1", "gpt1" and "1" all yield 1. The table
  // type itself is not reported.
  if (rest.rfind("msdos", 0) == 0) {
    rest.erase(0, 5);
  } else if (rest.rfind("gpt", 0) == 0) {
    rest.erase(0, 3);
  }
  std::uint64_t value = 0;
  if (!Common::ParseNumber64(value, rest.c_str(), 10)) return false;
  number = value;
  return true;
}

// Accepts "(hdB)", "(hdB,N)" and "(,N)". "(hd0,msdos1)" gives 0 and 1, "(hd1)" gives 1 and
// kGrubNotGiven, and "(,gpt2)" gives kGrubNoDevice and 2. Text after the closing parenthesis is
// ignored, and other device names, such as those of RAID volumes, are refused.
bool ParseGrubDeviceName(const std::string& text, std::uint64_t& disk, std::uint64_t& partition) {
  const std::size_t close = text.find(')');
  if (close == std::string::npos) return false;
  std::size_t comma = text.find(',');
  if (comma != std::string::npos && comma > close) return false;
  std::uint64_t diskNumber = kGrubNotGiven;
  std::uint64_t partitionNumber = kGrubNotGiven;
  if (text.rfind("(hd", 0) == 0) {
    const std::size_t end = comma == std::string::npos ? close : comma;
    // "(hd" takes three characters, so the name needs at least one more before the comma or
    // parenthesis; "(hd)" ends at 3 and is refused.
    if (end <= 3) return false;
    const std::string digits = text.substr(3, end - 3);
    if (!Common::ParseNumber64(diskNumber, digits.c_str(), 10)) return false;
  } else if (text.rfind("(,", 0) == 0) {
    diskNumber = kGrubNoDevice;
  } else {
    return false;
  }
  if (comma != std::string::npos) {
    if (!ParseGrubPartitionNumber(text.substr(comma + 1, close - comma - 1), partitionNumber)) return false;
  }
  // The outputs are written once everything has parsed, so a failed call leaves the caller's
  // values alone.
  disk = diskNumber;
  partition = partitionNumber;
  return true;
}

// ---------------------------------------------------------------- sector access

std::shared_ptr<disk_info> PartitionedIODiskInfo::Create(std::shared_ptr<disk_info> disk) {
  return std::make_shared<PartitionedIODiskInfo>(std::move(disk));
}

Common::Error PartitionedIODiskInfo::IoOp(std::uint32_t operation, std::uint64_t first, void* buffer,
                                          std::uint64_t count) {
  // Reads and writes are split by partition; other operations go to the wrapped disk unchanged.
  if (operation == kModelRead || operation == kModelWrite) return SafeIoOp(operation, first, buffer, count);
  return wrapped_->IoOp(operation, first, buffer, count);
}

namespace {

Common::Error SectorFailed(const Common::ErrorLocation& where, std::uint32_t operation, const std::u16string& device,
                           std::uint64_t sector, const Common::Error& cause) {
  // An operation that is not a read is worded as a write. That suits SafeIoOp, which gets just
  // these two from IoOp.
  const bool read = operation == kModelRead;
  Fdisk::FormatMessage text(read ? Common::LocalizeText(Msg::GrubSuppReadSectorFailed)
                                 : Common::LocalizeText(Msg::GrubSuppWriteSectorFailed));
  text.AddArgumentW(device);
  text.AddArgumentW(Decimal(sector));
  Common::Error error(where, read ? Msg::Id::GrubSuppReadSectorFailed : Msg::Id::GrubSuppWriteSectorFailed,
                      text.Text().c_str());
  error.AddError(cause);
  return error;
}

}  // namespace

// Carries a transfer over the disk in pieces: sectors inside a partition go through that
// partition's own access, the rest through the disk. It stops at the first failure, so the pieces
// before that one have already been read or written.
Common::Error PartitionedIODiskInfo::SafeIoOp(std::uint32_t operation, std::uint64_t first, void* buffer,
                                              std::uint64_t count) {
  if (count == 0) return {};
  const std::uint64_t sectorSize = wrapped_->GetSectorSize();
  // The request must lie on the disk and its buffer must be addressable.
  const std::uint64_t sectors = wrapped_->GetSize();
  // Comparing with `sectors - first` instead of adding keeps a huge count from wrapping past the
  // check, and the division does the same for the size in bytes.
  if (sectorSize == 0 || first > sectors || count > sectors - first ||
      count > std::numeric_limits<std::size_t>::max() / sectorSize) {
    return SectorFailed(CORVANE_HERE, operation, NameOf(*wrapped_), first,
                        Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnSectorIo));
  }
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  while (count != 0) {
    // Looked up anew for each piece, because the previous one may have ended at a partition's
    // border.
    std::shared_ptr<partition_info> partition = wrapped_->GetPartitionBySector(first);
    if (partition) {
      const std::uint64_t offset = first - partition->GetStart();
      // With a partition at 2048 of 100 sectors, a request for 20 sectors from 2140 has offset 92
      // and room 8. Eight sectors go through the partition, and the loop goes on at 2148 with 12
      // left.
      const std::uint64_t room = partition->GetLength() - offset;
      const std::uint64_t n = count < room ? count : room;
      Common::Error error = partition->IoOp(operation, offset, bytes, n);
      // The sector in this message counts from the start of the partition it names, not from the
      // start of the disk.
      if (error.HasError()) return SectorFailed(CORVANE_HERE, operation, NameOf(*partition), offset, error);
      bytes += n * sectorSize;
      first += n;
      count -= n;
    } else {
      // Unpartitioned space goes one sector at a time, so that a partition starting at the next
      // sector is noticed. The call uses the wrapped disk, since this object's own IoOp would lead
      // back here.
      Common::Error error = wrapped_->IoOp(operation, first, bytes, 1);
      if (error.HasError()) return SectorFailed(CORVANE_HERE, operation, NameOf(*wrapped_), first, error);
      bytes += sectorSize;
      ++first;
      --count;
    }
  }
  return {};
}

// Checks a whole fragment list before anything is allocated or transferred and returns its size in
// bytes. Fragments of 8 and 24 sectors of 512 bytes give 32 * 512 = 16384. An oversized list, a
// fragment beyond the disk or a sector size of 0 throws.
std::uint64_t DiskHelper::CheckedBytes(const FragmentList& fragments) {
  const std::uint64_t sectorSize = disk_.GetSectorSize();
  const std::uint64_t sectors = disk_.GetSize();
  std::uint64_t total = 0;
  bool tooLarge = false;
  for (const SectorRegion& f : fragments) {
    // `total` never exceeds the limit, so the subtraction cannot wrap, and neither can the sum.
    if (f.count > kMaxFragmentedSectors - total) {
      tooLarge = true;
      break;
    }
    total += f.count;
  }
  if (tooLarge) {
    throw Common::Error(CORVANE_HERE, Msg::Id::GrubSuppStageTooLarge, Common::LocalizeText(Msg::GrubSuppStageTooLarge));
  }
  for (const SectorRegion& f : fragments) {
    if (f.first > sectors || f.count > sectors - f.first) {
      throw Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnSectorIo);
    }
  }
  if (sectorSize == 0) throw Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnSectorIo);
  return total * sectorSize;
}

// Joins the fragments in list order, not in disk order, so the list must follow the order of the
// data.
std::vector<std::uint8_t> DiskHelper::ReadFragmentedData(const FragmentList& fragments) {
  const std::uint64_t size = CheckedBytes(fragments);
  const std::uint64_t sectorSize = disk_.GetSectorSize();
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
  std::uint8_t* at = data.data();
  for (const SectorRegion& f : fragments) {
    // An empty fragment adds no bytes and needs no access to the disk.
    if (f.count == 0) continue;
    Common::Error error = disk_.IoOp(kModelRead, f.first, at, f.count);
    if (error.HasError()) throw error;
    at += f.count * sectorSize;
  }
  return data;
}

// Writes as many sectors as the fragments hold, whatever the length of `bytes`. A failure part-way
// throws and leaves the earlier fragments written.
void DiskHelper::WriteFragmentedData(const FragmentList& fragments, const std::vector<std::uint8_t>& bytes) {
  const std::uint64_t size = CheckedBytes(fragments);
  const std::uint64_t sectorSize = disk_.GetSectorSize();
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size), 0);
  // Shorter data is followed by the zeros the buffer was filled with, and longer data is cut at
  // the end of the last fragment. A caller that must not lose the tail has to compare the sizes
  // first.
  std::memcpy(data.data(), bytes.data(), bytes.size() < data.size() ? bytes.size() : data.size());
  std::uint8_t* at = data.data();
  for (const SectorRegion& f : fragments) {
    if (f.count == 0) continue;
    Common::Error error = disk_.IoOp(kModelWrite, f.first, at, f.count);
    if (error.HasError()) throw error;
    at += f.count * sectorSize;
  }
}

// A volume of several extents has no single place on a disk, so it gives a default region, as does
// one whose only location is missing.
SectorRegion GetSingleExtent(partition_info& partition) {
  const VolumeLocations locations = partition.GetLocations();
  if (locations.size() != 1 || !locations[0]) return {};
  return {locations[0]->GetStart(), locations[0]->GetLength()};
}

SectorRegion GetTrack0Region(disk_info& disk) {
  DiskGeometry geometry;
  disk.GetGeometry(geometry);
  // The region begins after the boot sector: 63 sectors per track give 62 sectors from sector 1.
  // Without a geometry the count is 0, since subtracting 1 would wrap.
  if (geometry.sectorsPerTrack == 0) return {1, 0};
  return {1, static_cast<std::uint64_t>(geometry.sectorsPerTrack) - 1};
}

// Searches once and remembers the outcome, including that nothing was found. The object passes
// itself to the walk, which answers through OnFound.
std::shared_ptr<partition_info> BiosBootPartitionAccessor::Get() {
  if (!searched_) {
    if (disk_) (void)IterateDisk(disk_, *this);
    searched_ = true;
  }
  return found_;
}

// Keeps the first partition reported and ends the walk.
std::uint32_t BiosBootPartitionAccessor::OnFound(const std::shared_ptr<partition_info>& partition) {
  found_ = partition;
  return kVisitStop;
}

// ---------------------------------------------------------------- volume searches

namespace {

// Shared walk of the volume searches: disks in the order of the computer's list, then their
// partitions, up to the first match. `partition` is written on a match alone, so callers clear it
// beforehand. A missing disk list is an error of its own, while a disk without partitions is
// passed over.
template <typename Predicate>
Common::Error FindVolumeByPredicate(const ComputerRef& computer, Predicate matches,
                                    std::shared_ptr<partition_info>& partition) {
  std::shared_ptr<disk_iterator> disks = computer.GetDisks();
  if (!disks) return WalkError(CORVANE_HERE);
  for (; disks->IsValid(); disks->Next()) {
    std::shared_ptr<disk_info> disk = disks->Get();
    std::shared_ptr<partition_iterator> parts = disk ? disk->GetPartitions() : nullptr;
    for (; parts && parts->IsValid(); parts->Next()) {
      std::shared_ptr<partition_info> p = parts->Get();
      if (p && matches(p)) {
        partition = std::move(p);
        return {};
      }
    }
  }
  return NotFoundError(CORVANE_HERE);
}

// Disks are compared by identifier and not by pointer, because the same disk may be represented by
// separate or wrapped objects. A missing disk equals nothing.
bool SameDisk(const std::shared_ptr<disk_info>& a, const std::shared_ptr<disk_info>& b) {
  return a && b && DiskMatchesIdentifierFilter(a, b);
}

// True when one of the volume's extents lies on `disk` and `accept` takes it.
template <typename Accept>
bool AnyExtentOn(partition_info& volume, const std::shared_ptr<disk_info>& disk, Accept accept) {
  for (const std::shared_ptr<volume_location>& location : volume.GetLocations()) {
    if (location && SameDisk(location->GetDisk(), disk) && accept(*location)) return true;
  }
  return false;
}

// The search over the computer of `disk`; 0x600005 when it has none.
template <typename Predicate>
Common::Error FindVolumeOnComputerOf(const std::shared_ptr<disk_info>& disk, Predicate matches,
                                     std::shared_ptr<partition_info>& partition) {
  partition.reset();
  const ComputerRef computer = ComputerOfDisk(disk);
  if (!computer.computer) return NoMatchError(CORVANE_HERE);
  return FindVolumeByPredicate(computer, matches, partition);
}

}  // namespace

Common::Error FindVolumeByDiskSector(const std::shared_ptr<disk_info>& disk, std::uint64_t sector,
                                     std::shared_ptr<partition_info>& partition) {
  return FindVolumeOnComputerOf(
      disk,
      [&](const std::shared_ptr<partition_info>& p) {
        return AnyExtentOn(*p, disk, [sector](volume_location& l) {
          const std::uint64_t start = l.GetStart();
          // Subtracting avoids an overflow of start plus length. An extent at 2048 of 100 sectors
          // holds sectors 2048 to 2147.
          return start <= sector && sector - start < l.GetLength();
        });
      },
      partition);
}

Common::Error FindVolumeOnDiskByFile(const std::shared_ptr<disk_info>& disk, const std::string& path,
                                     std::shared_ptr<partition_info>& partition) {
  return FindVolumeOnComputerOf(
      disk,
      [&](const std::shared_ptr<partition_info>& p) {
        // The extent test comes first because it is cheap, while the file search has to mount the
        // volume.
        if (!AnyExtentOn(*p, disk, [](volume_location&) { return true; })) return false;
        // A helper per candidate: its destructor gives back the mount before the walk goes on to
        // the next volume.
        GrubPartitionHelper helper(p, ROPartitionMounter::Instance());
        std::string found;
        return helper.FindGrubFile(path, found) != nullptr;
      },
      partition);
}

// Finds the volume that is built on a location, such as a RAID volume over one of its member
// partitions.
Common::Error FindVolumeByLocation(const ComputerRef& computer, const std::shared_ptr<volume_location>& location,
                                   std::shared_ptr<partition_info>& partition) {
  partition.reset();
  return FindVolumeByPredicate(
      computer,
      [&](const std::shared_ptr<partition_info>& p) {
        // The partition that itself starts at the location is the member, not the volume over it,
        // so it must not match.
        if (IsPartitionAtLocation(p, location)) return false;
        for (const std::shared_ptr<volume_location>& own : p->GetLocations()) {
          if (IsSameLocation(own, location)) return true;
        }
        return false;
      },
      partition);
}

// Finds what to mount for a member of a composite volume. An ordinary partition is returned as it
// is.
Common::Error GetMountablePartition(const std::shared_ptr<partition_info>& partition,
                                    std::shared_ptr<partition_info>& mountable) {
  // Set first, so the partition itself remains the answer on the paths that find no better one.
  mountable = partition;
  if (!partition || !partition->IsPartOfComposite()) return {};
  std::shared_ptr<disk_info> disk = partition->GetDisk();
  if (!disk) return NoMatchError(CORVANE_HERE);
  const ComputerRef computer = ComputerOfDisk(disk);
  if (!computer.computer) return NoMatchError(CORVANE_HERE);
  const VolumeLocations locations = partition->GetLocations();
  // The search below starts from one location, so a partition with several or none keeps itself as
  // the answer.
  if (locations.size() != 1) return {};
  std::shared_ptr<partition_info> volume;
  if (FindVolumeByLocation(computer, locations[0], volume).IsOk() && volume) mountable = std::move(volume);
  return {};
}

// The opposite direction to GetMountablePartition: from a volume to a partition on a disk that
// carries it.
Common::Error GetPhysicalPartition(const std::shared_ptr<partition_info>& volume,
                                   std::shared_ptr<partition_info>& partition) {
  partition.reset();
  if (!volume) return {};
  const VolumeLocations locations = volume->GetLocations();
  // A volume without locations, or one that starts where its single extent does, is already the
  // physical partition.
  if (locations.empty() || (locations.size() == 1 && IsPartitionAtLocation(volume, locations[0]))) {
    partition = volume;
    return {};
  }
  std::shared_ptr<volume_location> chosen;
  std::uint32_t lowest = 0;
  for (const std::shared_ptr<volume_location>& location : locations) {
    std::shared_ptr<disk_info> disk = location ? location->GetDisk() : nullptr;
    const std::uint32_t bios = disk ? disk->GetBiosNumber() : 0;
    // Takes the extent on the disk with the lowest BIOS number: of 0x81 and 0x80 it picks 0x80.
    // The number 0 means the disk has none and does not compete.
    if (bios != 0 && (lowest == 0 || bios < lowest)) {
      lowest = bios;
      chosen = location;
    }
  }
  // When no disk has a BIOS number, the first extent stands in.
  if (!chosen) chosen = locations[0];
  std::shared_ptr<disk_info> disk = chosen ? chosen->GetDisk() : nullptr;
  // The partition must begin exactly where the extent does; an extent that starts inside a
  // partition ends in "not found".
  std::shared_ptr<partition_info> found = disk ? disk->GetPartitionByStart(chosen->GetStart()) : nullptr;
  if (!found) return NotFoundError(CORVANE_HERE);
  partition = std::move(found);
  return {};
}

bool IsPartitionAtLocation(const std::shared_ptr<partition_info>& partition,
                           const std::shared_ptr<volume_location>& location) {
  if (!partition || !location) return false;
  // Disk and start decide, and lengths are not compared. IsSameLocation below keeps the same rule.
  return SameDisk(partition->GetDisk(), location->GetDisk()) && partition->GetStart() == location->GetStart();
}

bool IsSameLocation(const std::shared_ptr<volume_location>& a, const std::shared_ptr<volume_location>& b) {
  if (!a || !b) return false;
  return SameDisk(a->GetDisk(), b->GetDisk()) && a->GetStart() == b->GetStart();
}

// ---------------------------------------------------------------- files of a partition

namespace {

constexpr int kEntryDirectory = FileType::kDirectory;

// A directory object that carries no pending failure.
bool Usable(const file_object* object) { return object != nullptr && !object->Failed(); }

// Opens a second handle on the same folder, so that a walk can own and replace its current folder
// while the caller keeps its own.
std::unique_ptr<i_dir> OpenSelf(i_dir* dir) {
  if (!Usable(dir)) return nullptr;
  std::unique_ptr<i_dir> self(dir->OpenDir(u"."));
  return Usable(self.get()) ? std::move(self) : nullptr;
}

// "." stays, ".." goes up (the root's parent is the root); null when the
// name is neither.
std::unique_ptr<i_dir> DotComponent(i_dir* root, i_dir* current, const std::u16string& name, bool& handled) {
  handled = name == u"." || name == u"..";
  if (name == u".") return OpenSelf(current);
  if (name != u"..") return nullptr;
  std::unique_ptr<i_dir> parent(current->OpenDir(u".."));
  if (Usable(parent.get())) return parent;
  current->ClearError();
  // A folder without a parent is its own parent only at the root, as in "/../boot". Elsewhere the
  // failed step ends the walk. The error is cleared first because OpenSelf refuses a folder with a
  // pending failure.
  return current->GetPath() == root->GetPath() ? OpenSelf(current) : nullptr;
}

// Resolves one path with its symbolic links. The links left are counted across the whole
// resolution, including links met inside link targets, so each path needs a new object.
class Resolver {
 public:
  explicit Resolver(i_dir* root) : root_(root) {}

  std::unique_ptr<ri_file> File(i_dir* start, const std::u16string& path, std::u16string& resolved);

 private:
  // Walks the folders of `path` from `start` (a separator starts again at
  // the root). With `last`, the final name is not entered but handed out
  // (empty when the path ends with a separator); without it every name is a
  // folder.
  std::unique_ptr<i_dir> Folders(i_dir* start, const std::u16string& path, std::u16string* last);
  // The folder `name` of `current`: ".", "..", a folder or a link to one.
  std::unique_ptr<i_dir> Enter(i_dir* current, const std::u16string& name);
  // Allows kMaxSymbolicLinks links and refuses the next, which ends links that point at each other
  // in a circle.
  bool TakeLink() { return linksLeft_-- > 0; }

  i_dir* root_;
  int linksLeft_ = kMaxSymbolicLinks;
};

std::unique_ptr<i_dir> Resolver::Enter(i_dir* current, const std::u16string& name) {
  bool dot = false;
  // `dot` decides, not the pointer: a "." or ".." that could not be opened returns null here and
  // is not looked up as an ordinary entry.
  if (std::unique_ptr<i_dir> moved = DotComponent(root_, current, name, dot); dot) return moved;
  std::unique_ptr<i_dir::iterator> entry(current->GetIterator(name.c_str()));
  if (!Usable(entry.get())) return nullptr;
  std::unique_ptr<i_dir> next;
  if (entry->FileType() == FileType::kSymLinkFile) {
    const std::u16string target = entry->SymbolicLinkTarget();
    if (target.empty() || !TakeLink()) return nullptr;
    // A link's target is walked from the folder that holds the link, or from the root when it
    // starts with a separator.
    next = Folders(current, target, nullptr);
  } else {
    next.reset(current->OpenDir(entry.get()));
  }
  return Usable(next.get()) ? std::move(next) : nullptr;
}

std::unique_ptr<i_dir> Resolver::Folders(i_dir* start, const std::u16string& path, std::u16string* last) {
  std::unique_ptr<i_dir> current = OpenSelf(start);
  std::size_t at = 0;
  while (current && at < path.size()) {
    // Separators after a name are skipped further down, so this branch meets those at the start of
    // the path, which make it absolute.
    if (current->IsSeparator(path[at])) {
      current = OpenSelf(root_);
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < path.size() && !current->IsSeparator(path[end])) ++end;
    const std::u16string name = path.substr(at, end - at);
    // For "boot/grub/grub.cfg" the walk enters boot and grub, then returns the folder grub with
    // grub.cfg as the last name.
    if (last && end == path.size()) {
      *last = name;
      return current;
    }
    while (end < path.size() && current->IsSeparator(path[end])) ++end;
    if (last && end == path.size()) {
      last->clear();  // the path names a folder
      return nullptr;
    }
    at = end;
    // Enter works on the old folder, which lives until its result replaces it. A null result ends
    // the loop and is returned.
    current = Enter(current.get(), name);
  }
  return current;
}

// Opens the file at the end of the path. `resolved` is set on success alone and holds the path
// after links were followed, without the root's part.
std::unique_ptr<ri_file> Resolver::File(i_dir* start, const std::u16string& path, std::u16string& resolved) {
  if (path.empty()) return nullptr;
  std::u16string name;
  std::unique_ptr<i_dir> folder = Folders(start, path, &name);
  // The name is also empty for a path of separators alone, which leads to the root and names no
  // file.
  if (!folder || name.empty()) return nullptr;
  std::unique_ptr<i_dir::iterator> entry(folder->GetIterator(name.c_str()));
  if (!Usable(entry.get())) return nullptr;
  if (entry->FileType() == FileType::kSymLinkFile) {
    const std::u16string target = entry->SymbolicLinkTarget();
    if (target.empty() || !TakeLink()) return nullptr;
    entry.reset();
    // The link is followed from the folder it lies in, which stays open during the inner call. A
    // link to another link takes the same route and uses up one more of the allowance.
    return File(folder.get(), target, resolved);
  }
  if (entry->FileType() == kEntryDirectory) return nullptr;
  std::unique_ptr<ri_file> file(folder->OpenI(entry.get(), false));
  if (!Usable(file.get())) return nullptr;
  std::u16string full = folder->GetPath() + name;
  const std::u16string rootPath = root_->GetPath();
  // The root's own path is cut off so that the result can be opened below the same root again.
  if (full.compare(0, rootPath.size(), rootPath) == 0) full.erase(0, rootPath.size());
  resolved = std::move(full);
  return file;
}

}  // namespace

std::unique_ptr<ri_file> ResolvePath(i_dir* root, i_dir* start, const std::u16string& path, std::u16string& resolved) {
  // A null folder, or one with a pending failure, gives no file instead of being walked.
  if (!Usable(root) || !Usable(start)) return nullptr;
  return Resolver(root).File(start, path, resolved);
}

bool FindGrubConfigFile(i_dir& directory, std::u16string& name) {
  static const char16_t* const kNames[] = {
      u"grub.cfg",           u"grub.conf",           u"menu.lst",           u"grub/grub.cfg",
      u"grub/grub.conf",     u"grub/menu.lst",       u"grub2/grub.cfg",     u"boot/grub.cfg",
      u"boot/grub.conf",     u"boot/menu.lst",       u"boot/grub/grub.cfg", u"boot/grub/grub.conf",
      u"boot/grub/menu.lst", u"boot/grub2/grub.cfg"};
  // The order is the priority: at each level grub.cfg goes before grub.conf, and a name directly
  // in the folder wins over those below grub, grub2 or boot.
  for (const char16_t* candidate : kNames) {
    std::unique_ptr<ri_file> file(directory.OpenI(candidate, false));
    const bool opened = Usable(file.get());
    // Cleared after each try, so a missing candidate leaves no failure behind on the caller's
    // folder.
    directory.ClearError();
    if (opened) {
      name = candidate;
      return true;
    }
  }
  return false;
}

// What is written through the helper reaches the disk on its own: files are
// replaced through ReplaceFileContents, which flushes the volume, and the
// environment block is overwritten in place and flushed with its file.
GrubPartitionHelper::~GrubPartitionHelper() { static_cast<void>(ReleaseMountedRoot(root_)); }  // read only

// For callers that want to know whether the release failed; the destructor discards that result.
Common::Error GrubPartitionHelper::Release() { return ReleaseMountedRoot(root_); }

// Mounts on the first call and returns at once afterwards. root_ is set after the check below, so
// a root that does not answer is not kept.
void GrubPartitionHelper::MountRoot() {
  if (root_) return;
  std::unique_ptr<i_dir> root = mounter_.Mount(partition_.get());
  bool answers = false;
  if (root) {
    // A mount can give a root that cannot be read; asking for the root's own entry shows whether
    // it answers.
    std::unique_ptr<i_dir::iterator> self(root->GetSelfIterator());
    answers = Usable(self.get());
  }
  if (!answers) {
    static_cast<void>(ReleaseMountedRoot(root));  // nothing was written
    throw MakeErrorWithWideArg(CORVANE_HERE, Msg::Id::ZarnVolumeNotMounted,
                               Common::LocalizeText(Msg::ZarnVolumeNotMounted),
                               partition_ ? NameOf(*partition_) : std::u16string());
  }
  root_ = std::move(root);
}

// Turns the exception of MountRoot into a plain answer for the methods that report by null. A
// failed mount is tried again at the next call.
bool GrubPartitionHelper::TryMount() {
  try {
    MountRoot();
    return true;
  } catch (const Common::Error&) {
    return false;
  }
}

std::unique_ptr<ri_file> GrubPartitionHelper::OpenFile(const std::string& path) {
  std::unique_ptr<i_dir> directory;
  return OpenFileInDir(path, directory);
}

// Returns the file together with the folder it really lies in. Null can mean a failed mount as
// well as a missing file.
std::unique_ptr<ri_file> GrubPartitionHelper::OpenFileInDir(const std::string& path,
                                                            std::unique_ptr<i_dir>& directory) {
  directory.reset();
  if (!TryMount()) return nullptr;
  std::unique_ptr<i_dir> start = OpenSelf(root_.get());
  if (!start) return nullptr;
  std::u16string resolved;
  std::unique_ptr<ri_file> file = ResolvePath(start.get(), start.get(), Widen(path), resolved);
  if (!file) return nullptr;
  // The resolved path is used, not the one asked for, so a file reached through a link gives the
  // folder of the link's target.
  const char16_t* rest = resolved.c_str();
  directory.reset(root_->OpenPathDir(rest));
  // A folder that did not open must not leave root_ failed for later calls. The file is still
  // returned, so a caller needs to check `directory` on its own.
  root_->ClearError();
  return file;
}

// Tries the usual GRUB folders in turn, each first directly and then with i386-pc below it. For
// "core.img" that means grub/core.img, grub/i386-pc/core.img, grub2/core.img and so on, with the
// root of the partition last. `found` receives the path that opened and is untouched otherwise.
std::unique_ptr<ri_file> GrubPartitionHelper::FindGrubFile(const std::string& name, std::string& found) {
  if (!TryMount()) return nullptr;
  static const char* const kPrefixes[] = {"grub/", "grub2/", "boot/", "boot/grub/", "boot/grub2/", ""};
  static const char* const kSubPrefixes[] = {"", "i386-pc/"};
  for (const char* prefix : kPrefixes) {
    for (const char* sub : kSubPrefixes) {
      const std::string candidate = std::string(prefix) + sub + name;
      if (std::unique_ptr<ri_file> file = OpenFile(candidate)) {
        found = candidate;
        return file;
      }
    }
  }
  return nullptr;
}

std::unique_ptr<rio_file> GrubPartitionHelper::OpenFileForWrite(const std::string& path) {
  std::unique_ptr<i_dir> directory;
  std::unique_ptr<ri_file> found = OpenFileInDir(path, directory);
  if (!found) return nullptr;
  // The reading handle was needed to find the folder and is closed before the name is opened for
  // writing.
  found.reset();
  const std::size_t slash = path.rfind('/');
  const std::u16string name = Widen(slash == std::string::npos ? path : path.substr(slash + 1));
  // The cast gives null both for a missing folder and for one that cannot be written, and both end
  // in a null result.
  auto* writable = dynamic_cast<rio_dir*>(directory.get());
  std::unique_ptr<rio_file> file(writable ? writable->OpenIO(name.c_str(), false) : nullptr);
  if (!file || file->Failed()) return nullptr;
  return file;
}

std::unique_ptr<ri_file> GrubPartitionHelper::OpenGrubConfig(std::string& found) {
  if (!TryMount()) return nullptr;
  std::u16string name;
  if (!FindGrubConfigFile(*root_, name)) return nullptr;
  // Set before the file is opened, so it can hold a name even when the result is null.
  found = Narrow(name);
  // Opened again through the resolver, which follows symbolic links below the mounted root.
  return OpenFile(found);
}

// Gives the disk sector that holds byte `offset` of the file and throws when it cannot be worked
// out. The file must belong to this helper's partition.
std::uint64_t GrubPartitionHelper::GetFileDiskSector(ri_file& file, std::uint64_t offset) {
  std::uint64_t sector = 0;
  Common::Error error = GetMountPointDiskPosition(*partition_, file, offset, sector);
  if (error.HasError()) throw error;
  return sector;
}

// ---------------------------------------------------------------- BIOS factories

namespace {

// Sector 0 of the layout's disk; false (nothing read) on a disk whose
// sectors are not 512 bytes. A read failure is thrown.
bool ReadBootSector(GrubLayout& layout, std::array<std::uint8_t, 512>& sector) {
  Fdisk::SimpleDisk* device = layout.GetDiskDevice();
  // The buffer holds 512 bytes, so one larger sector would run past its end.
  if (device == nullptr || device->GetSectorSize() != 512) return false;
  Common::Error error = device->IoOp(Fdisk::kIoRead, 0, sector.data(), 1);
  if (error.HasError()) throw error;
  return true;
}

}  // namespace

// Null stands both for "no GRUB here" and for a failed detection; the latter is written to the
// trace, with its cause.
std::shared_ptr<GrubActivator> GrubActivator::Create(const std::shared_ptr<GrubLayout>& layout) {
  try {
    std::array<std::uint8_t, 512> sector{};
    // The layout is tested before it is dereferenced, and a disk that gives no 512-byte sector is
    // treated as one without GRUB.
    if (!layout || !ReadBootSector(*layout, sector)) return nullptr;
    // GRUB legacy is recognised first.
    if (Grub1::IsGrub1Stage1(sector)) return Grub1::CreateActivator(sector, layout);
    if (Grub2::IsGrub2BootImage(sector)) return Grub2::CreateActivator(sector.data(), layout);
    return nullptr;
  } catch (const Common::Error& cause) {
    Common::Error error(CORVANE_HERE, Msg::Id::GrubActivatorDetectFailed,
                        Common::LocalizeText(Msg::GrubActivatorDetectFailed));
    error.AddError(cause);
    Common::Trace::LogError(4, error);
    return nullptr;
  }
}

// Recognises the loader in the same order as the activator's factory but hands failures to the
// caller through `error`. An unknown boot sector returns null and adds nothing there, so the two
// cases can be told apart.
std::shared_ptr<GrubLoader> GrubLoader::Create(const std::shared_ptr<GrubLayout>& layout, Common::Error* error) {
  if (!layout) return nullptr;
  try {
    std::array<std::uint8_t, 512> sector{};
    if (!ReadBootSector(*layout, sector)) return nullptr;
    if (Grub1::IsGrub1Stage1(sector)) return Grub1::CreateLoader(sector, layout);
    if (Grub2::IsGrub2BootImage(sector)) return Grub2::CreateLoader(sector.data(), layout);
    return nullptr;
  } catch (const Common::Error& cause) {
    // `error` is optional; without it a failure looks the same as a disk without GRUB.
    if (error != nullptr) {
      Common::Error failure(CORVANE_HERE, Msg::Id::GrubLoaderDetectFailed,
                            Common::LocalizeText(Msg::GrubLoaderDetectFailed));
      failure.AddError(cause);
      error->AddError(failure);
    }
    return nullptr;
  }
}

}  // namespace zarn
