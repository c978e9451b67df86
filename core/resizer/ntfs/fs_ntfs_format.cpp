// The NTFS format: an empty volume of version 1.2 on the processor's
// placement. In cluster order: $Boot (our boot program and the boot sector),
// $MFT:$BITMAP, $MFT with the 16 system records, $UpCase, $AttrDef, the root
// folder's index block, $MFTMirr, $LogFile (0xFF: no restart area, nothing to
// replay) and $Bitmap; the rest is free and the partition's last sector holds
// the backup boot sector. Records 0 to 10 are the system files, record 9 is
// $Quota (there is no $Extend in this version), records 11 to 15 are reserved
// and in use, and security descriptors live in each record.
#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <vector>

#include "core/codec/le.h"
#include "core/resizer/library/upcase_table.h"
#include "core/resizer/ntfs/bootcode/ntfs_bootcode.h"
#include "core/resizer/ntfs/ntfs_processor.h"
#include "messages/core_resizer_ntfs.h"

namespace resizer {

namespace ntfs = Codec::Ntfs;
using Codec::StoreUtf16Le;

namespace {

// The layout, the $MFT rounding and the batch size all build on this record size.
// CalculateFormatParameters copies it to fileRecordSize_, which the writers use, so both must hold
// the same value.
constexpr std::uint32_t kFormatRecordSize = 1024;
constexpr std::uint32_t kFormatMirrorRecords = 4;
constexpr std::uint32_t kUpcaseBytes = 0x20000;
constexpr std::uint32_t kAttrDefBytes = 36000;
constexpr std::uint32_t kBootBytes = 8192;
// Upper aim for one write buffer. WriteMftRecords and WriteLogAndBitmap divide it into records or
// clusters, and raise the result to at least one cluster when a cluster is larger than this.
constexpr std::size_t kWriteBatch = 4 * 1024 * 1024;
constexpr std::uint32_t kHiddenSystem = 0x00000006;
constexpr std::uint32_t kHiddenSystemIndex = 0x10000006;

// The system files' names, by record number.
const char16_t* const kSystemNames[] = {u"$MFT",     u"$MFTMirr", u"$LogFile", u"$Volume", u"$AttrDef", u".",
                                        u"$Bitmap",  u"$Boot",    u"$BadClus", u"$Quota",  u"$UpCase"};

// Self-relative security descriptors with a DACL, owner and group the
// Administrators group. A: Local System and Administrators may read; B:
// Everyone has full access, inherited by everything below (the root folder of
// a new, empty volume); C: as A with read and write.
constexpr std::uint16_t kSelfRelativeWithDacl = 0x8004;
constexpr std::uint8_t kDescriptorRevision = 1;
constexpr std::uint8_t kAclRevision = 2;
constexpr std::uint8_t kAccessAllowed = 0;
constexpr std::uint8_t kInheritToAll = 0x03;  // objects and containers below
constexpr std::uint8_t kNtAuthority = 5;
constexpr std::uint8_t kWorldAuthority = 1;

struct AccessEntry {
  std::uint8_t flags;
  std::uint32_t mask;
  std::vector<std::uint8_t> sid;
};

std::vector<std::uint8_t> Sid(std::uint8_t authority, std::initializer_list<std::uint32_t> subAuthorities) {
  return ntfs::EncodeSid(authority, std::span<const std::uint32_t>(subAuthorities.begin(), subAuthorities.size()));
}

// The DACL's entries follow the head; owner and group follow the DACL.
std::vector<std::uint8_t> Descriptor(char which) {
  const std::vector<std::uint8_t> admins = Sid(kNtAuthority, {32, 544});
  std::vector<AccessEntry> entries;
  if (which == 'B') {
    entries.push_back({kInheritToAll, 0x001F01FF, Sid(kWorldAuthority, {0})});
  } else {
    const std::uint32_t mask = which == 'A' ? 0x00120089 : 0x0012019F;
    entries.push_back({0, mask, Sid(kNtAuthority, {18})});
    entries.push_back({0, mask, admins});
  }
  std::size_t aclBytes = ntfs::AclHeadView::kSize;
  for (const AccessEntry& e : entries) aclBytes += ntfs::AccessAceView::kSize + e.sid.size();
  const std::size_t dacl = ntfs::SecurityDescriptorHeadView::kSize;
  const std::size_t owner = dacl + aclBytes;
  // The Administrators SID is stored twice, once as owner and once as group, hence twice its size
  // after the DACL.
  std::vector<std::uint8_t> d(owner + 2 * admins.size(), 0);

  const auto head = Codec::ViewOver<ntfs::SecurityDescriptorHeadView>(d.data());
  head.SetRevision(kDescriptorRevision);
  head.SetControl(kSelfRelativeWithDacl);
  head.SetOwnerOffset(static_cast<std::uint32_t>(owner));
  head.SetGroupOffset(static_cast<std::uint32_t>(owner + admins.size()));
  head.SetDaclOffset(static_cast<std::uint32_t>(dacl));
  const auto acl = Codec::ViewOver<ntfs::AclHeadView>(d.data() + dacl);
  acl.SetRevision(kAclRevision);
  acl.SetSize(static_cast<std::uint16_t>(aclBytes));
  acl.SetAceCount(static_cast<std::uint16_t>(entries.size()));
  std::size_t at = dacl + ntfs::AclHeadView::kSize;
  for (const AccessEntry& e : entries) {
    const auto ace = Codec::ViewOver<ntfs::AceHeadView>(d.data() + at);
    ace.SetType(kAccessAllowed);
    ace.SetFlags(e.flags);
    // The entry's size covers its SID, which lies directly behind the mask. A reader steps from
    // entry to entry by this size, so it must equal the amount `at` advances.
    ace.SetSize(static_cast<std::uint16_t>(ntfs::AccessAceView::kSize + e.sid.size()));
    Codec::ViewOver<ntfs::AccessAceView>(d.data() + at).SetMask(e.mask);
    std::copy(e.sid.begin(), e.sid.end(), d.begin() + static_cast<std::ptrdiff_t>(at + ntfs::AccessAceView::kSize));
    at += ntfs::AccessAceView::kSize + e.sid.size();
  }
  std::copy(admins.begin(), admins.end(), d.begin() + static_cast<std::ptrdiff_t>(owner));
  std::copy(admins.begin(), admins.end(), d.begin() + static_cast<std::ptrdiff_t>(owner + admins.size()));
  return d;
}

// Gives B to the root folder, C to $Volume, record 9 and the reserved records from 11 on, and A to
// the other system files. InitFileRecord returns before asking for a descriptor when a record is
// not a system record.
char DescriptorOf(std::uint32_t n) {
  if (n == ntfs::kRootRecord) return 'B';
  if (n == ntfs::kVolumeRecord || n == 9 || n > 10) return 'C';
  return 'A';
}

struct AttrDefEntry {
  const char16_t* name;
  std::uint32_t type;
  std::uint32_t flags;
  std::uint64_t minimum;
  std::uint64_t maximum;
};

// All bits set, stored as the maximum size of attributes without an upper bound.
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
// Kept in rising order of type. WriteUpcaseAndAttrDef writes the entries in this order from the
// start of a zeroed buffer, so the rest of $AttrDef stays zero.
const AttrDefEntry kAttrDef[] = {
    {u"$STANDARD_INFORMATION", 0x10, 0x40, 48, 48},
    {u"$ATTRIBUTE_LIST", 0x20, 0x80, 0, kNoLimit},
    {u"$FILE_NAME", 0x30, 0x42, 68, 578},
    {u"$VOLUME_VERSION", 0x40, 0x40, 8, 8},
    {u"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, kNoLimit},
    {u"$VOLUME_NAME", 0x60, 0x40, 2, 256},
    {u"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},
    {u"$DATA", 0x80, 0, 0, kNoLimit},
    {u"$INDEX_ROOT", 0x90, 0x40, 0, kNoLimit},
    {u"$INDEX_ALLOCATION", 0xA0, 0x80, 0, kNoLimit},
    {u"$BITMAP", 0xB0, 0x80, 0, kNoLimit},
    {u"$SYMBOLIC_LINK", 0xC0, 0x80, 0, kNoLimit},
    {u"$EA_INFORMATION", 0xD0, 0x40, 8, 8},
    {u"$EA", 0xE0, 0, 0, 65536},
};

// Returns the distance to the next multiple of `step`, not the rounded value: 8 with step 64 gives
// 56. The outer remainder turns a full step into 0 when `value` is already a multiple. `step` must
// not be 0.
std::uint64_t RoundUpPadding(std::uint64_t value, std::uint64_t step) { return (step - value % step) % step; }

// Counts up to the terminator or 32 units, whichever comes first, so a label that fills all 32
// units needs no terminator. The result is in bytes, at most 64, and 0 for an empty label.
std::uint32_t LabelByteLength(const char16_t* label) {
  std::uint32_t units = 0;
  while (units < 32 && label[units]) ++units;
  return 2 * units;
}

// A resident attribute with its value at 24 (name at 24 when named, value
// after it), inserted at `position`; returns the position after it.
std::size_t AddResident(NTFSProcessor::FileRecord& record, std::size_t position, std::uint32_t type,
                        std::u16string_view name, std::span<const std::uint8_t> value, std::uint8_t residentFlags = 0) {
  // The name is padded to 8 bytes so that the value behind it starts aligned. "$I30" takes 4
  // units, 8 bytes, which puts the value at 32; without a name it starts at 24.
  const std::size_t nameBytes = (2 * name.size() + 7) & ~std::size_t{7};
  const std::uint16_t valueOffset = static_cast<std::uint16_t>(24 + nameBytes);
  const auto length = static_cast<std::uint32_t>(valueOffset + ((value.size() + 7) & ~std::size_t{7}));
  position = record.ResizeAttribute(position, length, true);
  // The header is read after ResizeAttribute and written back at the end. This keeps what the
  // resize left in it and stores the raised nextAttributeId, so the next attribute gets an id of
  // its own.
  ntfs::FileRecordHeader h = record.Header();
  ntfs::AttributeHeader a;
  a.type = type;
  a.length = length;
  a.nameLength = static_cast<std::uint8_t>(name.size());
  a.nameOffset = 24;
  a.id = h.nextAttributeId++;
  a.valueLength = static_cast<std::uint32_t>(value.size());
  a.valueOffset = valueOffset;
  a.residentFlags = residentFlags;
  const auto bytes = record.Data().subspan(position, length);
  ntfs::EncodeAttributeHeader(a, bytes);
  StoreUtf16Le(bytes.data() + 24, name);
  if (!value.empty()) std::memcpy(bytes.data() + valueOffset, value.data(), value.size());
  ntfs::EncodeFileRecordHeader(h, record.Data());
  return position + length;
}

}  // namespace

// ---------------------------------------------------------------------------
// Layout

std::uint32_t NTFSProcessor::MftClusters() const {
  // The product is formed in 64 bits because records times record size can pass 32 bits. The
  // division leaves no remainder: CalculateFormatParameters rounds the record count to whole
  // clusters where a cluster holds several records.
  return static_cast<std::uint32_t>(std::uint64_t{mftRecordCount_} * fileRecordSize_ / ClusterBytes());
}

void NTFSProcessor::ComputeFormatLayout(std::uint32_t spc) {
  // Set before anything else, because the cluster size and the cluster counts below are worked out
  // for the size being tried.
  sectorsPerBlock_ = spc;
  const std::uint32_t cluster = ClusterBytes();
  bootFileClusters_ = (kBootBytes - 1) / cluster + 1;
  mftBitmapLcn_ = bootFileClusters_;
  mftBitmapClusters_ = MftBitmapClusters();
  mftLcn_ = bootFileClusters_ + mftBitmapClusters_;
  // Each of the three quotients is a rounded-up cluster count lacking its 1, and the final 3
  // supplies them. With 512-byte sectors and 8 per cluster, $UpCase gives 31, $AttrDef 8 and the
  // index block 0; with the 3 that makes 42, which is 32 + 9 + 1 clusters.
  mftMirrLcn_ = mftLcn_ + MftClusters() + (kUpcaseBytes - 1) / cluster + (kAttrDefBytes - 1) / cluster +
                (standardIndexBlockSectors_ - 1) / spc + 3;
}

// Chooses cluster size, record count and placement, and must run before the writers, which read
// the members it sets. A cluster size the caller asks for is checked but not adjusted; only the
// automatic choice looks at volume size and alignment.
void NTFSProcessor::CalculateFormatParameters(const TargetParameters& target) {
  if (sectorSize_ < 512) throw FormatImpossible(CORVANE_HERE);
  std::uint32_t d = target.wantedClusterSectors;
  if (d == 0) {
    // 4 KiB clusters, or single sectors for a minimal volume; smaller on
    // small volumes, so that a cluster is at most 1/2^19 of the volume.
    d = target.minimalSize ? 1 : 4095 / sectorSize_ + 1;
    // The lower bound of 1 stops the halving at one sector. A volume of 1,048,576 sectors gives 2,
    // so 8 sectors per cluster drop to 4 and then to 2; at 4,194,304 sectors the limit is 8 and
    // nothing is halved.
    const std::uint64_t m = std::max<std::uint64_t>(1, fsSectors_ >> 19);
    while (d > m) d /= 2;
    // An alignment that is itself a valid cluster size can raise the cluster to that size, even
    // above the volume-based limit; any other alignment is ignored here.
    if (ntfs::IsValidClusterFactor(target.alignmentSectors, sectorSize_)) d = std::max(d, target.alignmentSectors);
  }
  if (!ntfs::IsValidClusterFactor(d, sectorSize_)) throw FormatImpossible(CORVANE_HERE);

  fileRecordSize_ = kFormatRecordSize;
  // Index blocks are 4 KiB rounded up to whole sectors: 8 sectors of 512 bytes, or 1 of 4096.
  standardIndexBlockSectors_ = 4095 / sectorSize_ + 1;
  const std::uint32_t clusterBytes = d * sectorSize_;
  std::uint64_t records = std::max<std::uint32_t>(ntfs::kFirstUserRecord, target.wantedMftRecords);
  // Fills the last $MFT cluster with records, so 30 wanted records become 32 with 4 KiB clusters.
  // With clusters of 1024 bytes or less a record takes up one or more whole clusters and needs no
  // rounding.
  if (clusterBytes >= 2048) {
    const std::uint32_t perCluster = clusterBytes / kFormatRecordSize;
    records = (records + perCluster - 1) / perCluster * perCluster;
  }
  // The count is held in 64 bits up to here because the rounding can carry it past 32 bits.
  if (records > 0xFFFFFFFFu) throw FormatImpossible(CORVANE_HERE);
  mftRecordCount_ = static_cast<std::uint32_t>(records);
  mftHeadRecords_ = ntfs::kFirstUserRecord;
  mftMirrRecordCount_ = kFormatMirrorRecords;
  // Entries for cluster sizes the loop does not try stay 0.
  std::fill(std::begin(reqBlocks_), std::end(reqBlocks_), 0);
  // Clusters in use up to the end of $MFTMirr (without the MFT bitmap) at
  // each larger cluster size, the last pass leaving the layout for d.
  for (int k = 12 - std::countr_zero(d); k >= 0; --k) {
    // k counts doublings of d, up to clusters of 4096 sectors: d = 8 runs k from 9 down to 0. The
    // loop has to end at k = 0, because each pass overwrites sectorsPerBlock_ and the placement,
    // and the writers use what the last one left.
    ComputeFormatLayout(d << k);
    const std::uint32_t mirror = (mftMirrRecordCount_ * fileRecordSize_ - 1) / ClusterBytes() + 1;
    // With 4 KiB clusters, 512-byte sectors and 16 records, this is boot 2, $MFT 4, $UpCase,
    // $AttrDef and index block 42, and mirror 1, so 49 clusters.
    reqBlocks_[k] = mftMirrLcn_ + mirror - mftBitmapClusters_;
  }
  controlStructuresLoaded_ = 1;
}

// Repeats the order laid down in ComputeFormatLayout, so a change to the placement must be made in
// both. The place of $Bitmap also depends on logFileClusters_, which must be set by then. Records
// without clusters of their own, and the root folder, end in the internal error.
std::uint32_t NTFSProcessor::FileFirstBlock(std::uint32_t n) const {
  const std::uint32_t cluster = ClusterBytes();
  switch (n) {
    case ntfs::kMftRecord:
      return mftLcn_;
    case ntfs::kMftMirrRecord:
      return mftMirrLcn_;
    case ntfs::kLogFileRecord:
      return mftMirrLcn_ + (fileRecordSize_ * mftMirrRecordCount_ - 1) / cluster + 1;
    case ntfs::kAttrDefRecord:
      return mftLcn_ + MftClusters() + (kUpcaseBytes - 1) / cluster + 1;
    case ntfs::kBitmapRecord:
      return FileFirstBlock(ntfs::kLogFileRecord) + logFileClusters_;
    case ntfs::kBootRecord:
      return 0;
    case ntfs::kUpCaseRecord:
      return mftLcn_ + MftClusters();
    default:
      ThrowInternalError(CORVANE_HERE, Msg::NtfsIntFileFirstBlock);
  }
}

// Used both for the $DATA attribute and for the sizes in the file name, so the two agree. Records
// that fall to the default, such as the root folder and $Volume, show a size of 0 in their names.
std::uint64_t NTFSProcessor::SystemFileDataSize(std::uint32_t n) const {
  switch (n) {
    case ntfs::kMftRecord:
      return std::uint64_t{fileRecordSize_} * mftRecordCount_;
    case ntfs::kMftMirrRecord:
      return std::uint64_t{fileRecordSize_} * mftMirrRecordCount_;
    case ntfs::kLogFileRecord:
      return std::uint64_t{logFileClusters_} * ClusterBytes();
    case ntfs::kAttrDefRecord:
      return kAttrDefBytes;
    case ntfs::kBitmapRecord:
      // One bit per cluster, rounded up to whole 8-byte words: 100 clusters need 2 words, 16
      // bytes. WriteLogAndBitmap leaves the surplus bits set.
      return (std::uint64_t{blockCount_} + 63) / 64 * 8;
    case ntfs::kBootRecord:
      return std::uint64_t{bootFileClusters_} * ClusterBytes();
    case ntfs::kUpCaseRecord:
      return kUpcaseBytes;
    default:
      return 0;
  }
}

// The clock is read once and the value kept, so the records and the root folder's entries carry
// the same time however long the writing takes.
std::uint64_t NTFSProcessor::FormatTime() {
  if (!formatTime_) {
    formatTime_ = (static_cast<std::uint64_t>(std::time(nullptr)) + 11644473600ull) * 10000000ull;
  }
  return *formatTime_;
}

// With an empty destination it only returns the length needed; callers ask first and then pass a
// buffer of that length. The record's $FILE_NAME and the root folder's index entry both come from
// here, which keeps the two copies equal.
std::size_t NTFSProcessor::GetFileNameStream(std::uint32_t n, std::span<std::uint8_t> destination) {
  if (n > ntfs::kUpCaseRecord) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntFileNameStream);
  ntfs::FileNameValue v;
  // The second argument is the sequence number, and the root record uses its own number for it, as
  // WriteRootIndexBlock does in its references. The root folder is its own parent.
  v.parent = ntfs::MakeReference(ntfs::kRootRecord, ntfs::kRootRecord);
  v.creationTime = v.modificationTime = v.recordChangeTime = v.accessTime = FormatTime();
  const std::uint64_t size = SystemFileDataSize(n);
  const std::uint64_t cluster = ClusterBytes();
  v.allocatedSize = size == 0 ? 0 : (size + cluster - 1) / cluster * cluster;
  v.dataSize = size;
  v.fileAttributes = n == ntfs::kRootRecord ? kHiddenSystemIndex : kHiddenSystem;
  v.nameSpace = ntfs::kWin32AndDosNamespace;
  v.name = kSystemNames[n];
  if (!destination.empty()) ntfs::EncodeFileName(v, destination);
  return ntfs::FileNameValueLength(v);
}

// ---------------------------------------------------------------------------
// Records

std::size_t NTFSProcessor::CreateNonresAttr(FileRecord& record, std::size_t position, std::uint32_t type,
                                            std::u16string_view name, std::uint32_t first, std::uint64_t size) {
  // A size of 0 would wrap in the (size - 1) below and yield a huge cluster count. Empty data must
  // go through AddResident instead.
  if (size == 0) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntZeroSizeNonresident);
  const std::uint32_t cluster = ClusterBytes();
  const std::uint32_t nameBytes = static_cast<std::uint32_t>((2 * name.size() + 7) & ~std::size_t{7});
  const auto clusters = static_cast<std::uint32_t>((size - 1) / cluster + 1);
  RunlistBuilder runs(0xFFFFFFFFu);
  // The content is one contiguous run, which holds for this format because the placement gives
  // each file a single stretch of clusters.
  runs.Add(first, clusters);
  const std::uint32_t pairs = runs.Size();
  const std::uint32_t length = 64 + nameBytes + pairs;
  position = record.ResizeAttribute(position, length, true);
  ntfs::FileRecordHeader h = record.Header();
  ntfs::AttributeHeader a;
  a.type = type;
  a.length = (length + 7) & ~7u;
  a.nonResident = 1;
  a.nameLength = static_cast<std::uint8_t>(name.size());
  a.nameOffset = 64;
  a.id = h.nextAttributeId++;
  a.startVcn = 0;
  // The last VCN is inclusive. For $AttrDef with 4 KiB clusters, 36000 bytes take 9 clusters: the
  // last VCN is 8 and the allocated size 36864, while the data size stays 36000.
  a.lastVcn = clusters - 1;
  a.mappingPairsOffset = static_cast<std::uint16_t>(64 + nameBytes);
  a.allocatedSize = std::uint64_t{clusters} * cluster;
  a.dataSize = a.initializedSize = size;
  const auto bytes = record.Data().subspan(position, a.length);
  ntfs::EncodeAttributeHeader(a, bytes);
  StoreUtf16Le(bytes.data() + 64, name);
  std::memcpy(bytes.data() + 64 + nameBytes, runs.Data(), pairs);
  ntfs::EncodeFileRecordHeader(h, record.Data());
  return position + a.length;
}

std::size_t NTFSProcessor::AddVolumeAttributes(FileRecord& record, std::size_t position) {
  std::vector<std::uint8_t> label(LabelByteLength(label_));
  StoreUtf16Le(label.data(), std::u16string_view(label_, label.size() / 2));
  position = AddResident(record, position, ntfs::kVolumeName, u"", label);
  std::uint8_t info[ntfs::kVolumeInformationLength] = {};
  const auto version = Codec::ViewOver<ntfs::VolumeInformationView>(info);
  version.SetMajorVersion(1);  // version 1.2
  version.SetMinorVersion(2);
  // The dirty flag marks the volume as needing a disk check; it is set only when the caller forces
  // one.
  version.SetFlags(forceCheck_ ? ntfs::kVolumeDirty : 0);
  return AddResident(record, position, ntfs::kVolumeInformation, u"", info);
}

std::size_t NTFSProcessor::AddBadClusters(FileRecord& record, std::size_t position) {
  RunlistBuilder runs(0xFFFFFFFFu);
  // kNone32 in place of a start cluster makes the run a hole, so the stream spans the volume
  // without owning any cluster of it.
  runs.Add(kNone32, blockCount_);
  const std::uint32_t pairs = runs.Size();
  // The 64-byte header is followed by the four units of "$Bad", 8 bytes, so the mapping pairs
  // start at 0x48.
  const std::uint32_t length = (0x48 + pairs + 7) & ~7u;
  position = record.ResizeAttribute(position, length, true);
  ntfs::FileRecordHeader h = record.Header();
  ntfs::AttributeHeader a;
  a.type = ntfs::kData;
  a.length = length;
  a.nonResident = 1;
  a.nameLength = 4;
  a.nameOffset = 0x40;
  a.id = h.nextAttributeId++;
  a.lastVcn = blockCount_ - 1;
  a.mappingPairsOffset = 0x48;
  a.allocatedSize = a.dataSize = std::uint64_t{blockCount_} * ClusterBytes();
  const auto bytes = record.Data().subspan(position, length);
  ntfs::EncodeAttributeHeader(a, bytes);
  StoreUtf16Le(bytes.data() + 0x40, u"$Bad");
  std::memcpy(bytes.data() + 0x48, runs.Data(), pairs);
  ntfs::EncodeFileRecordHeader(h, record.Data());
  return position + length;
}

std::size_t NTFSProcessor::AddRootIndex(FileRecord& record, std::size_t position) {
  // The 56 bytes are the 16-byte index head, a 16-byte node header and one 24-byte entry.
  std::uint8_t root[56] = {};
  const auto head = Codec::ViewOver<ntfs::IndexRootView>(root);
  head.SetIndexedType(ntfs::kFileName);
  head.SetCollationRule(ntfs::kCollationFileName);
  const std::uint32_t blockBytes = sectorSize_ * standardIndexBlockSectors_;
  head.SetBlockSize(blockBytes);
  head.SetClustersPerBlock(static_cast<std::uint8_t>(ntfs::IndexVcnsPerBlock(blockBytes, ClusterBytes())));
  // Offsets count from the node header: the first entry is at 16, and used and allocated size both
  // end at 40, which is 16 + 24.
  ntfs::EncodeIndexNodeHeader({16, 40, 40, ntfs::kIndexNodeHasChildren}, std::span(root).subspan(16));
  const auto entry = Codec::ViewOver<ntfs::IndexEntryHeaderView>(root + ntfs::kIndexRootMinimum);
  // 16 bytes of entry header and 8 for the child block's VCN. The VCN is never set because the
  // zeroed array already holds block 0.
  entry.SetLength(24);
  entry.SetFlags(ntfs::kIndexEntrySubnode | ntfs::kIndexEntryLast);
  position = AddResident(record, position, ntfs::kIndexRoot, u"$I30", root);
  // The index block sits directly in front of $MFTMirr. WriteRootIndexBlock works out the same
  // start on its own, and the two must agree or this attribute would point at the wrong clusters.
  const std::uint32_t rootClusters = (standardIndexBlockSectors_ - 1) / sectorsPerBlock_ + 1;
  position = CreateNonresAttr(record, position, ntfs::kIndexAllocation, u"$I30", mftMirrLcn_ - rootClusters,
                              blockBytes);
  // Bit 0 marks index block 0, the only one, as in use.
  const std::uint8_t used[8] = {1};
  position = AddResident(record, position, ntfs::kBitmap, u"$I30", used);
  ntfs::FileRecordHeader h = record.Header();
  h.flags |= ntfs::kRecordIsDirectory;
  ntfs::EncodeFileRecordHeader(h, record.Data());
  return position;
}

// Attributes are appended in rising order of type, which NTFS requires within a record, so the
// order of the steps below is part of the format. `position` carries the place for the next
// attribute from step to step.
void NTFSProcessor::InitFileRecord(FileRecord& record) {
  const std::uint32_t n = record.RecordNumber();
  ntfs::FileRecordHeader h = record.Header();
  // A fresh record holds nothing but the 8-byte end marker behind its header. Anything more would
  // mean that Init was not called for it, and the attributes added here would be mixed with old
  // ones.
  if (h.bytesInUse != h.firstAttributeOffset + 8u ||
      ntfs::DecodeAttributeHeader(record.Data().subspan(h.firstAttributeOffset)).type != ntfs::kEndOfAttributes) {
    ThrowInternalError(CORVANE_HERE, Msg::NtfsIntRecordNotInitialized);
  }
  std::size_t position = h.firstAttributeOffset;
  const std::uint64_t time = FormatTime();

  std::uint8_t standard[ntfs::kStandardInformationMinimum] = {};
  const auto info = Codec::ViewOver<ntfs::StandardInformationView>(standard);
  info.SetCreationTime(time);
  info.SetModificationTime(time);
  info.SetRecordChangeTime(time);
  info.SetAccessTime(time);
  info.SetFileAttributes(n == ntfs::kRootRecord ? kHiddenSystemIndex : kHiddenSystem);
  position = AddResident(record, position, ntfs::kStandardInformation, u"", standard);

  // Records past the system range get only their standard information and are marked free,
  // matching the zero bits that WriteMftRecords leaves for them in the $MFT bitmap.
  if (n >= ntfs::kFirstUserRecord) {
    h = record.Header();
    h.flags &= static_cast<std::uint16_t>(~ntfs::kRecordInUse);
    ntfs::EncodeFileRecordHeader(h, record.Data());
    return;
  }
  // Records 11 to 15 have no name and no entry in the root folder, so their link count is not set
  // to 1.
  if (n <= ntfs::kUpCaseRecord) {
    h = record.Header();
    h.linkCount = 1;
    ntfs::EncodeFileRecordHeader(h, record.Data());
    std::vector<std::uint8_t> name(GetFileNameStream(n, {}));
    (void)GetFileNameStream(n, name);
    // The indexed flag says that this value is also a key in an index, here that of the root
    // folder.
    position = AddResident(record, position, ntfs::kFileName, u"", name, ntfs::kResidentIndexed);
  }
  position = AddResident(record, position, ntfs::kSecurityDescriptor, u"", Descriptor(DescriptorOf(n)));

  if (n == ntfs::kVolumeRecord) position = AddVolumeAttributes(record, position);

  switch (n) {
    case ntfs::kMftRecord:
    case ntfs::kMftMirrRecord:
    case ntfs::kLogFileRecord:
    case ntfs::kAttrDefRecord:
    case ntfs::kBitmapRecord:
    case ntfs::kBootRecord:
    case ntfs::kUpCaseRecord:
      position = CreateNonresAttr(record, position, ntfs::kData, u"", FileFirstBlock(n), SystemFileDataSize(n));
      break;
    case ntfs::kRootRecord:
      break;
    default:
      // The remaining system records, among them $Volume, $BadClus and the reserved ones, get an
      // empty unnamed $DATA with no clusters. The root folder, being a directory, gets none.
      position = AddResident(record, position, ntfs::kData, u"", {});
      break;
  }

  // $Bad: one hole over the whole volume; bad clusters would be runs in it.
  if (n == ntfs::kBadClusRecord) position = AddBadClusters(record, position);
  if (n == ntfs::kMftRecord) {
    position = CreateNonresAttr(record, position, ntfs::kBitmap, u"", mftBitmapLcn_,
                                (std::uint64_t{mftRecordCount_} + 63) / 64 * 8);
  }
  // $INDEX_ROOT "$I30": a large index whose one entry leads to block 0.
  if (n == ntfs::kRootRecord) (void)AddRootIndex(record, position);
}

// ---------------------------------------------------------------------------
// Writing

void NTFSProcessor::WriteBootArea() {
  const std::uint32_t cluster = ClusterBytes();
  AlignedBuffer area(std::size_t{bootFileClusters_} * cluster, sectorSize_);
  std::memset(area.Data(), 0, area.Size());
  const auto program = NtfsBootProgram();
  std::memcpy(area.Data(), program.data(), program.size());
  // Decoding the copied program first means that fields not assigned below keep the values the
  // program carries; encoding then puts the changed ones back in place.
  ntfs::BootSector boot = ntfs::DecodeBootSector(area.Span());
  boot.bytesPerSector = static_cast<std::uint16_t>(sectorSize_);
  boot.sectorsPerClusterCode = ntfs::EncodeClusterFactor(sectorsPerBlock_);
  // The low 16 bits hold sectors per track and the high 16 bits the heads. Without a disk both are
  // written as 0.
  const std::uint32_t geometry = disk_ ? GetDiskGeometryWord() : 0;
  boot.sectorsPerTrack = static_cast<std::uint16_t>(geometry);
  boot.heads = static_cast<std::uint16_t>(geometry >> 16);
  boot.hiddenSectors = hiddenSectors_;
  // Counts whole clusters only, so it can be smaller than fsSectors_.
  boot.totalSectors = std::uint64_t{blockCount_} * sectorsPerBlock_;
  boot.mftLcn = mftLcn_;
  boot.mftMirrLcn = mftMirrLcn_;
  boot.fileRecordCode = ntfs::EncodeStructSize(fileRecordSize_, cluster);
  boot.indexBlockCode = ntfs::EncodeStructSize(sectorSize_ * standardIndexBlockSectors_, cluster);
  boot.serialNumber = SerialNumber();
  ntfs::EncodeBootSector(boot, area.Span());
  Write(0, std::uint64_t{bootFileClusters_} * sectorsPerBlock_, area.Span());
  // The backup is the finished first sector, fields included, so it has to be taken after
  // EncodeBootSector. Format counts it as the one extra sector.
  Write(fsSectors_ - 1, 1, area.Span().first(sectorSize_));
}

void NTFSProcessor::WriteMftRecords() {
  const std::uint32_t cluster = ClusterBytes();
  // $MFT:$BITMAP: records 0 to 15 in use.
  {
    AlignedBuffer bitmap(std::size_t{mftBitmapClusters_} * cluster, sectorSize_);
    std::memset(bitmap.Data(), 0, bitmap.Size());
    bitmap.Data()[0] = bitmap.Data()[1] = 0xFF;
    Write(std::uint64_t{mftBitmapLcn_} * sectorsPerBlock_, std::uint64_t{mftBitmapClusters_} * sectorsPerBlock_,
          bitmap.Span());
  }
  // 4096 records at the usual size, but no fewer than the mirrored ones unless $MFT itself is
  // shorter, since the mirror is cut from the first batch.
  std::uint32_t batch = std::min(mftRecordCount_, std::max(static_cast<std::uint32_t>(kWriteBatch / fileRecordSize_),
                                                           mftMirrRecordCount_));
  const std::uint32_t perCluster = cluster / fileRecordSize_;
  // Whole clusters keep each batch starting on a cluster boundary, and make the first one long
  // enough for the mirror: with 64 KiB clusters the mirror takes one cluster, which holds 64
  // records.
  if (perCluster > 1) batch = (batch + perCluster - 1) / perCluster * perCluster;
  AlignedBuffer buffer(std::size_t{batch} * fileRecordSize_, sectorSize_);
  FileRecord record(*this, false);
  const std::uint32_t mirrorClusters = (mftMirrRecordCount_ * fileRecordSize_ - 1) / cluster + 1;
  for (std::uint32_t first = 0; first < mftRecordCount_; first += batch) {
    const std::uint32_t count = std::min(batch, mftRecordCount_ - first);
    for (std::uint32_t i = 0; i < count; ++i) {
      // The same object serves every record, so Init must come before InitFileRecord, which
      // insists on an empty record.
      record.Init(first + i);
      InitFileRecord(record);
      record.Save(buffer.Span().subspan(std::size_t{i} * fileRecordSize_, fileRecordSize_));
    }
    const std::uint64_t bytes = std::uint64_t{count} * fileRecordSize_;
    // The sector position counts from the start of $MFT, not of the volume. The run list that
    // Format fills beforehand turns it into a place on the volume.
    WriteRunlistSectors(buffer.Span(), mftRunlist_, std::uint64_t{first} * fileRecordSize_ / sectorSize_,
                        bytes / sectorSize_);
    if (first == 0) {
      // Written from the buffer just used for $MFT, so the records are identical. Whole clusters
      // are written, which with large clusters takes in more than the four mirrored records.
      Write(std::uint64_t{mftMirrLcn_} * sectorsPerBlock_, std::uint64_t{mirrorClusters} * sectorsPerBlock_,
            buffer.Span().first(std::size_t{mirrorClusters} * cluster));
    }
    AdvanceProgress();
  }
}

void NTFSProcessor::WriteUpcaseAndAttrDef() {
  const std::uint32_t cluster = ClusterBytes();
  {
    const auto& table = ExpandedUpcaseTable();
    AlignedBuffer upcase(kUpcaseBytes, sectorSize_);
    StoreUtf16Le(upcase.Data(), std::u16string_view(table.data(), table.size()));
    // Only the table's own sectors are written, not the rest of a larger last cluster. Format
    // leaves that padding out of its sum.
    Write(std::uint64_t{FileFirstBlock(ntfs::kUpCaseRecord)} * sectorsPerBlock_, kUpcaseBytes / sectorSize_,
          upcase.Span());
    AdvanceProgress();
  }
  const std::uint32_t clusters = (kAttrDefBytes - 1) / cluster + 1;
  AlignedBuffer attrDef(std::size_t{clusters} * cluster, sectorSize_);
  std::memset(attrDef.Data(), 0, attrDef.Size());
  for (std::size_t i = 0; i < std::size(kAttrDef); ++i) {
    const auto e = Codec::ViewOver<ntfs::AttrDefEntryView>(attrDef.Data() + ntfs::AttrDefEntryView::kSize * i);
    const AttrDefEntry& d = kAttrDef[i];
    const std::u16string_view name(d.name);
    for (std::size_t u = 0; u < name.size(); ++u) e.SetNameUnit(u, name[u]);
    e.SetType(d.type);
    e.SetFlags(d.flags);
    e.SetMinimumSize(d.minimum);
    e.SetMaximumSize(d.maximum);
  }
  Write(std::uint64_t{FileFirstBlock(ntfs::kAttrDefRecord)} * sectorsPerBlock_, std::uint64_t{clusters} * sectorsPerBlock_,
        attrDef.Span());
  AdvanceProgress();
}

// $LogFile and $Bitmap lie side by side, so one loop fills both. Every buffer starts as 0xFF,
// which is the whole content of the log and means "in use" in the bitmap; only the bits of free
// clusters are then cleared.
void NTFSProcessor::WriteLogAndBitmap() {
  const std::uint32_t cluster = ClusterBytes();
  const std::uint32_t start = FileFirstBlock(ntfs::kLogFileRecord);
  const std::uint32_t bitmapStart = start + logFileClusters_;
  const std::uint32_t volumeBitmapClusters = VolumeBitmapClusters();
  const std::uint32_t total = logFileClusters_ + volumeBitmapClusters;
  const std::uint32_t usedEnd = start + total;  // everything before it is in use
  const std::uint32_t batch =
      std::min(std::max<std::uint32_t>(static_cast<std::uint32_t>(kWriteBatch / cluster), 1), total);
  AlignedBuffer buffer(std::size_t{batch} * cluster, sectorSize_);
  for (std::uint32_t at = 0; at < total; at += batch) {
    const std::uint32_t count = std::min(batch, total - at);
    // Refilled on each pass, because the one before may have cleared bits in the buffer.
    std::memset(buffer.Data(), 0xFF, buffer.Size());
    // In the $Bitmap part, the clusters from usedEnd to the volume's end are
    // free; bits past the volume stay set.
    const std::uint32_t first = start + at;
    // Starting at bitmapStart skips the log's clusters in a mixed batch and keeps the subtraction
    // below from wrapping.
    for (std::uint32_t c = std::max(first, bitmapStart); c < first + count; ++c) {
      const std::uint64_t bitBase = std::uint64_t{c - bitmapStart} * cluster * 8;
      // With 4 KiB clusters each bitmap cluster covers 32768 bits. If usedEnd is 1000 and the
      // volume has 40000 clusters, the first pass clears bits 1000 to 32767 and the second 32768
      // to 39999, local bits 0 to 7231. Where `from` reaches `to`, nothing is cleared.
      const std::uint64_t from = std::max<std::uint64_t>(bitBase, usedEnd);
      const std::uint64_t to = std::min<std::uint64_t>(bitBase + std::uint64_t{cluster} * 8, blockCount_);
      std::uint8_t* bits = buffer.Data() + std::size_t{c - first} * cluster;
      for (std::uint64_t b = from; b < to; ++b) {
        const std::uint64_t local = b - bitBase;
        bits[local / 8] &= static_cast<std::uint8_t>(~(1u << (local % 8)));
      }
    }
    Write(std::uint64_t{first} * sectorsPerBlock_, std::uint64_t{count} * sectorsPerBlock_,
          buffer.Span().first(std::size_t{count} * cluster));
    AdvanceProgress();
  }
}

void NTFSProcessor::WriteRootIndexBlock() {
  const std::uint32_t blockBytes = standardIndexBlockSectors_ * sectorSize_;
  AlignedBuffer block(blockBytes, sectorSize_);
  std::uint8_t* b = block.Data();
  std::memset(b, 0, blockBytes);
  const auto head = Codec::ViewOver<ntfs::IndexBlockHeadView>(b);
  head.SetMagic(ntfs::kIndexMagic);
  head.SetUsaOffset(ntfs::kIndexUsaMinimum);
  // One slot for each kFixupStride bytes and one more for the sequence number itself.
  const std::uint16_t usaCount = static_cast<std::uint16_t>(blockBytes / ntfs::kFixupStride + 1);
  head.SetUsaCount(usaCount);
  // The entries start behind the update sequence array, 8-aligned; the node
  // header counts from its own start.
  const std::uint32_t firstEntry = ((ntfs::kIndexUsaMinimum + 2u * usaCount + 7) & ~7u) -
                                   static_cast<std::uint32_t>(ntfs::kIndexBlockHeaderOffset);
  // The entries sorted by the upper-case form of their names.
  static const std::uint32_t kOrder[] = {4, 8, 6, 7, 2, 0, 1, 9, 10, 3, 5};
  std::size_t at = ntfs::kIndexBlockHeaderOffset + firstEntry;
  // The order matters because a lookup in the index relies on it. All names with "$" come before
  // the root's ".", whose character code is higher, so record 5 is last.
  for (const std::uint32_t n : kOrder) {
    const std::size_t valueLength = GetFileNameStream(n, {});
    const std::size_t length = (ntfs::kIndexEntryHeaderSize + valueLength + 7) & ~std::size_t{7};
    // Also keeps room for the closing entry, which is written after the loop without a check of
    // its own.
    if (at + length + ntfs::kIndexEntryHeaderSize > blockBytes) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntRootOverflow);
    const auto entry = Codec::ViewOver<ntfs::IndexEntryHeaderView>(b + at);
    // A record's sequence number equals its record number, except that $MFT uses 1. The reference
    // must match the number stored in the record.
    entry.SetReference(ntfs::MakeReference(n, static_cast<std::uint16_t>(n == 0 ? 1 : n)));
    entry.SetLength(static_cast<std::uint16_t>(length));
    // The key length is exact, while the entry's length is rounded up to 8 so that the next entry
    // starts aligned.
    entry.SetKeyLength(static_cast<std::uint16_t>(valueLength));
    (void)GetFileNameStream(n, block.Span().subspan(at + ntfs::kIndexEntryHeaderSize, valueLength));
    at += length;
  }
  // The closing entry has no key, and no subnode flag either, since this block is a leaf.
  const auto last = Codec::ViewOver<ntfs::IndexEntryHeaderView>(b + at);
  last.SetLength(static_cast<std::uint16_t>(ntfs::kIndexEntryHeaderSize));
  last.SetFlags(ntfs::kIndexEntryLast);
  at += ntfs::kIndexEntryHeaderSize;
  ntfs::EncodeIndexNodeHeader({firstEntry, static_cast<std::uint32_t>(at - ntfs::kIndexBlockHeaderOffset),
                               blockBytes - static_cast<std::uint32_t>(ntfs::kIndexBlockHeaderOffset), 0},
                              block.Span().subspan(ntfs::kIndexBlockHeaderOffset));
  // Must be the last change to the block: it moves the end of each stride into the update sequence
  // array, and a later edit there would be lost or break the check on reading.
  if (!ntfs::ApplyFixups(block.Span())) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntUnpatch);
  const std::uint32_t rootClusters = (standardIndexBlockSectors_ - 1) / sectorsPerBlock_ + 1;
  Write(std::uint64_t{mftMirrLcn_ - rootClusters} * sectorsPerBlock_, standardIndexBlockSectors_, block.Span());
  AdvanceProgress();
}

// Expects CalculateFormatParameters to have run, and blockCount_, freeBlocks_ and logFileClusters_
// to be set.
void NTFSProcessor::Format() {
  const std::uint64_t spc = sectorsPerBlock_;
  // Sectors of all clusters in use, less the padding that is not written behind $UpCase and the
  // index block, plus the backup boot sector. With 64 sectors of 512 bytes per cluster, $UpCase
  // has no padding and the index block 56. A writer that puts out a different number of sectors
  // needs a change here too.
  expectedSectors_ = spc * (blockCount_ - freeBlocks_) - RoundUpPadding(kUpcaseBytes / sectorSize_, spc) -
                     RoundUpPadding(standardIndexBlockSectors_, spc) + 1;
  progress_.Start(expectedSectors_, sectorSize_);
  mftRunlist_.Clear();
  // One run from VCN 0 over the whole $MFT. It has to be in place before WriteMftRecords, which
  // writes through it.
  mftRunlist_.Add(0, mftLcn_, MftClusters());
  WriteBootArea();
  WriteMftRecords();
  WriteUpcaseAndAttrDef();
  WriteLogAndBitmap();
  WriteRootIndexBlock();
  CheckSectorsCopied();
}

}  // namespace resizer
