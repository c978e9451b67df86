// Whether the NTFS volume may be written by this processor. Writing under a
// journal that still holds transactions, or under a hibernated system, loses
// what they hold: the journal is replayed over (or the resumed system writes
// its own view over) the moved metadata, and a run replaces $LogFile. So a
// volume whose dirty flag is set, whose root folder holds a hibernation file
// with a saved system, or whose $LogFile restart area shows pending
// transactions is refused before the first write; so is one where any of
// these cannot be read. The facts are read here; the decision is the codec's.
#include <algorithm>
#include <cstring>
#include <set>

#include "core/resizer/ntfs/ntfs_processor.h"
#include "messages/core_resizer_ntfs.h"

namespace resizer {

namespace ntfs = Codec::Ntfs;

namespace {

struct CauseText {
  ntfs::UncleanCause cause;
  std::uint32_t flag;
  Common::MessageId id;
  Common::WideMessage text;
};

const CauseText kCauses[] = {
    {ntfs::UncleanCause::Dirty, NTFSProcessor::kFlagVolumeDirty, Msg::Id::NtfsVolumeDirty, Msg::NtfsVolumeDirty},
    {ntfs::UncleanCause::Hibernated, NTFSProcessor::kFlagHibernated, Msg::Id::NtfsVolumeHibernated,
     Msg::NtfsVolumeHibernated},
    {ntfs::UncleanCause::LogPending, NTFSProcessor::kFlagLogPending, Msg::Id::NtfsLogPending, Msg::NtfsLogPending},
    {ntfs::UncleanCause::Unreadable, NTFSProcessor::kFlagStateUnreadable, Msg::Id::NtfsStateUnreadable,
     Msg::NtfsStateUnreadable},
};

}  // namespace

ntfs::UncleanCause NTFSProcessor::CleanState() {
  if (!(flags_ & kFlagCleanChecked)) {
    // A processor made from a stored record without the decision cannot tell;
    // the run reads the disk again before it writes.
    if (!disk_ || !superblockRead_) return ntfs::UncleanCause::None;
    const ntfs::UncleanCause cause = ReadCleanState(cleanStateError_);
    flags_ = (flags_ & ~kCleanStateFlags) | kFlagCleanChecked;
    for (const CauseText& c : kCauses) {
      if (c.cause == cause) flags_ |= c.flag;
    }
  }
  for (const CauseText& c : kCauses) {
    if (flags_ & c.flag) return c.cause;
  }
  return ntfs::UncleanCause::None;
}

void NTFSProcessor::RefuseUnlessClean() {
  const ntfs::UncleanCause cause = CleanState();
  for (const CauseText& c : kCauses) {
    if (c.cause != cause) continue;
    Common::Error why(CORVANE_HERE, c.id, c.text);
    if (cleanStateError_.HasError()) why.AddError(cleanStateError_);
    throw UnfinishedTransactions(CORVANE_HERE, why);
  }
}

ntfs::UncleanCause NTFSProcessor::ReadCleanState(Common::Error& unreadable) {
  std::vector<std::uint8_t> volumeInformation, hibernation, log;
  ntfs::CleanFacts facts;
  // Each fact is read on its own; a fact that cannot be read is left empty,
  // which the decision takes as a reason to refuse, and the first such error
  // is kept as the refusal's cause.
  const auto gather = [&](auto&& read, std::vector<std::uint8_t>& bytes,
                          std::optional<std::span<const std::uint8_t>>& fact) {
    try {
      read(bytes);
      fact = bytes;
    } catch (const Common::Error& error) {
      if (!unreadable.HasError()) unreadable = error;
    }
  };
  gather(
      [&](std::vector<std::uint8_t>& out) {
        MinimalReadControlStructures();
        FileRecord record(*this, false);
        record.Load(ntfs::kVolumeRecord);
        File file(record);
        const Attr info = file.FindAttr(ntfs::kVolumeInformation, 0, u"");
        if (!info || info.Header().nonResident) throw CorruptFileRecord(CORVANE_HERE);
        const auto value = ntfs::ResidentValue(std::span<const std::uint8_t>(info.Bytes()));
        out.assign(value.begin(), value.end());
      },
      volumeInformation, facts.volumeInformation);
  gather(
      [&](std::vector<std::uint8_t>& out) {
        MinimalReadControlStructures();
        const std::optional<std::uint64_t> reference = FindInRootFolder(u"hiberfil.sys");
        if (!reference) return;  // no hibernation file
        FileRecord record(*this, false);
        record.Load(Get(*reference));
        record.CheckFileRef(*reference);
        File file(record);
        ReadHead(file, ntfs::kData, u"", ntfs::kHibernationHeadBytes, out);
      },
      hibernation, facts.hibernationHead);
  gather(
      [&](std::vector<std::uint8_t>& out) {
        MinimalReadControlStructures();
        FileRecord record(*this, false);
        record.Load(ntfs::kLogFileRecord);
        File file(record);
        ReadHead(file, ntfs::kData, u"", ntfs::kLogHeadBytes, out);
      },
      log, facts.logHead);
  const ntfs::UncleanCause cause = ntfs::DecideClean(facts);
  if (cause == ntfs::UncleanCause::None || !facts.logHead) return cause;
  // A move forward that an earlier run finished all but the partition
  // table may have put the new $Boot over the head of this volume's
  // $LogFile: the log then reads as that $Boot. The move checked the log
  // before it wrote anything, and nothing has written the log since (it
  // would have gone over the boot sector); the volume is as clean as the
  // rest of its facts say, and the resize takes the finished move.
  static const std::vector<std::uint8_t> emptyLog(2 * ntfs::kDefaultLogPageSize, 0xFF);
  ntfs::CleanFacts withoutLog = facts;
  withoutLog.logHead = std::span<const std::uint8_t>(emptyLog);
  if (ntfs::DecideClean(withoutLog) == ntfs::UncleanCause::None && FinishedMoveOverLog())
    return ntfs::UncleanCause::None;
  return cause;
}

void NTFSProcessor::ReadHead(File& file, std::uint32_t type, std::u16string_view name, std::size_t bytes,
                             std::vector<std::uint8_t>& out) {
  out.clear();
  const Attr a = file.FindAttr(type, 0, name);
  if (!a) return;
  const ntfs::AttributeHeader h = a.Header();
  if (!h.nonResident) {
    const auto value = ntfs::ResidentValue(std::span<const std::uint8_t>(a.Bytes()));
    out.assign(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(std::min(bytes, value.size())));
    return;
  }
  // Compressed or encrypted data cannot be read as it lies.
  if (h.flags & (ntfs::kAttributeCompressionMask | ntfs::kAttributeEncrypted)) throw CorruptFileRecord(CORVANE_HERE);
  const std::uint64_t wanted = std::min<std::uint64_t>(bytes, h.dataSize);
  out.assign(static_cast<std::size_t>(wanted), 0);
  // What lies past the initialized size reads as zeros, and so do holes.
  const std::uint64_t readable = std::min<std::uint64_t>(wanted, h.initializedSize);
  if (readable == 0) return;
  Runlist runs(*this, a);
  std::uint64_t lcn;
  std::uint32_t length;
  std::uint64_t done = 0;
  const std::uint32_t cluster = ClusterBytes();
  while (done < readable && runs.GetRun(lcn, length)) {
    const std::uint64_t pieceBytes = std::min<std::uint64_t>(readable - done, std::uint64_t{length} * cluster);
    if (lcn != ntfs::kSparseLcn) {
      const std::uint64_t sectors = (pieceBytes + sectorSize_ - 1) / sectorSize_;
      AlignedBuffer buffer(static_cast<std::size_t>(sectors * sectorSize_), sectorSize_);
      Read(lcn * sectorsPerBlock_, sectors, buffer.Span());
      std::memcpy(out.data() + done, buffer.Data(), static_cast<std::size_t>(pieceBytes));
    }
    done += pieceBytes;
  }
  if (done < readable) throw CorruptRunList(CORVANE_HERE);  // the runs end before the data
}

std::optional<std::uint64_t> NTFSProcessor::FindInRootFolder(std::u16string_view name) {
  FileRecord record(*this, false);
  record.Load(ntfs::kRootRecord);
  File file(record);
  const Attr rootAttr = file.FindAttr(ntfs::kIndexRoot, 0, u"$I30");
  if (!rootAttr || rootAttr.Header().nonResident) throw CorruptIndex(CORVANE_HERE);
  const std::vector<std::uint8_t> value = [&] {
    const auto v = ntfs::ResidentValue(std::span<const std::uint8_t>(rootAttr.Bytes()));
    return std::vector<std::uint8_t>(v.begin(), v.end());
  }();
  if (value.size() < ntfs::kIndexRootMinimum) throw CorruptIndex(CORVANE_HERE);
  const ntfs::IndexRootValue root = ntfs::DecodeIndexRoot(value);
  if (root.clustersPerBlock == 0) throw CorruptIndex(CORVANE_HERE);

  std::optional<std::uint64_t> found;
  std::vector<std::uint64_t> pending;
  // Looks at every entry of one node: a name that matches, and the nodes below.
  const auto walk = [&](std::span<const std::uint8_t> node, std::uint32_t size) {
    const auto ok = ntfs::WalkIndexNode(node, size, root.clustersPerBlock, [&](std::size_t at, const ntfs::IndexEntry& e) {
      if (e.flags & ntfs::kIndexEntrySubnode) pending.push_back(e.subnodeVcn);
      if (!(e.flags & ntfs::kIndexEntryLast) && e.keyLength >= ntfs::kFileNameValueMinimum) {
        const auto key = ntfs::DecodeFileName(node.subspan(at + ntfs::kIndexEntryHeaderSize, e.keyLength));
        if (key && ntfs::NamesEqual(key->name, name) && !found) found = e.reference;
      }
      return true;
    });
    if (!ok) throw CorruptIndex(CORVANE_HERE);
  };
  walk(std::span<const std::uint8_t>(value).subspan(ntfs::kIndexRootHeaderOffset),
       static_cast<std::uint32_t>(value.size() - ntfs::kIndexRootHeaderOffset));
  if (pending.empty() || found) return found;

  StoredRunlist runs;
  const std::uint64_t size = LoadRunlist(runs, file, ntfs::kIndexAllocation, u"$I30", Msg::Id::ResizerCorruptIndex);
  if (root.blockSize == 0 || root.blockSize % sectorSize_ != 0) throw CorruptIndex(CORVANE_HERE);
  const std::uint64_t unitBytes = root.blockSize < ClusterBytes() ? 512 : ClusterBytes();
  const std::uint64_t blockSectors = root.blockSize / sectorSize_;
  AlignedBuffer block(root.blockSize, sectorSize_);
  std::set<std::uint64_t> seen;
  while (!pending.empty() && !found) {
    const std::uint64_t vcn = pending.back();
    pending.pop_back();
    // Each block once: a loop in a damaged index ends here.
    if (!seen.insert(vcn).second || vcn * unitBytes + root.blockSize > size) throw CorruptIndex(CORVANE_HERE);
    ReadRunlistSectors(block.Span(), runs, vcn * unitBytes / sectorSize_, blockSectors);
    const ntfs::IndexBlockHeader h = ntfs::DecodeIndexBlockHeader(block.Span());
    if (h.magic != ntfs::kIndexMagic || h.vcn != vcn || !ntfs::RemoveFixups(block.Span(), ntfs::kIndexUsaMinimum)) {
      throw CorruptIndex(CORVANE_HERE);
    }
    walk(block.Span().subspan(ntfs::kIndexBlockHeaderOffset),
         root.blockSize - static_cast<std::uint32_t>(ntfs::kIndexBlockHeaderOffset));
  }
  return found;
}

}  // namespace resizer
