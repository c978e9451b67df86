/*
 * Keeps the map from a stream's virtual clusters (VCN) to volume clusters (LCN) as a sorted list
 * of runs, and converts it from and to NTFS mapping pairs. Decoding numbers the runs one after
 * another from the start VCN, and the editing methods keep them adjoining, which the binary search
 * in FindRun relies on. The encoded size is cached: decoding fills it, a change to the runs marks
 * it stale, and PackedSize measures again when needed.
 */
#include "core/file/filesys/ntfs/ntfs_runlist.h"

#include <algorithm>
#include <limits>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/file.h"
#include "core/file/filesys/filesys_errors.h"

namespace ntfs {

namespace codec = Codec::Ntfs;

RunList::RunList(std::span<const std::uint8_t> pairs, std::uint64_t startVcn, std::uint64_t lastVcn,
                 std::uint64_t clusterCount) {
  // Runs of length 0 map nothing; NTFS accepts them, and so does the driver.
  codec::MappingPairsDecoder decoder(pairs, clusterCount, codec::MappingPairsDecoder::EmptyRuns::kSkip);
  std::uint64_t next = startVcn;
  codec::Run run;
  while (true) {
    const auto step = decoder.Next(run);
    if (step == codec::MappingPairsDecoder::Step::End) break;
    if (step == codec::MappingPairsDecoder::Step::Corrupt) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    // Refuses a length that would wrap the VCN count, which would break the ascending order of the
    // runs.
    if (run.length > std::numeric_limits<std::uint64_t>::max() - next) {
      filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    }
    Run r;
    r.lcn = run.IsSparse() ? Run::kSparse : static_cast<std::int64_t>(run.lcn);
    // The pairs store lengths, not VCNs. From start 0, lengths 4 and 3 give runs at 0 and 4 and
    // next 7, so lastVcn must be 6.
    r.vcn = next;
    r.length = run.length;
    runs_.push_back(r);
    next += run.length;
  }
  // The runs must end exactly at the extent's last VCN (next - 1, wrapping for
  // an empty list that starts at VCN 0).
  if (next - 1 != lastVcn) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  packedSize_ = decoder.Consumed() + 1;
  packedValid_ = true;
}

RunList RunList::FromAttribute(std::span<const std::uint8_t> attribute, std::uint64_t clusterCount) {
  const codec::AttributeHeader h = codec::DecodeAttributeHeader(attribute);
  if (!h.nonResident) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  return RunList(codec::MappingPairs(attribute), h.startVcn, h.lastVcn, clusterCount);
}

std::size_t RunList::FindRun(std::uint64_t vcn) const {
  // Finds the first run starting after vcn; the one before it is the only candidate. For runs at 0
  // (length 4) and 4 (length 3), VCN 5 gives index 1, while 7 gives the list's size, meaning not
  // found.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), vcn,
                             [](std::uint64_t v, const Run& r) { return v < r.vcn; });
  if (it == runs_.begin()) return runs_.size();
  --it;
  if (vcn >= it->EndVcn()) return runs_.size();
  return static_cast<std::size_t>(it - runs_.begin());
}

void RunList::Append(Run run) {
  packedValid_ = false;
  if (!runs_.empty()) {
    Run& last = runs_.back();
    // Sparse runs are tested apart because their lcn is a marker, not a place. LCN 100 with length
    // 8 joins a run at 108; one at 109 stays separate.
    const bool joins = (last.IsSparse() && run.IsSparse()) ||
                       (!last.IsSparse() && !run.IsSparse() &&
                        static_cast<std::uint64_t>(last.lcn) + last.length == static_cast<std::uint64_t>(run.lcn));
    if (joins) {
      last.length += run.length;
      return;
    }
    run.vcn = last.EndVcn();
  }
  runs_.push_back(run);
}

void RunList::AppendRange(std::span<const Run> runs) {
  if (runs.empty()) return;
  // Only the first run can merge with the old end; the rest are copied with new VCNs. The span
  // must not view this list's own runs, as adding may move them.
  Append(runs.front());
  for (std::size_t i = 1; i < runs.size(); ++i) {
    Run r = runs[i];
    r.vcn = runs_.back().EndVcn();
    runs_.push_back(r);
  }
  packedValid_ = false;
}

RunList RunList::SplitAt(std::uint64_t vcn) {
  RunList tail;
  auto it = std::find_if(runs_.begin(), runs_.end(), [vcn](const Run& r) { return r.EndVcn() > vcn; });
  if (it == runs_.end()) return tail;
  // A cut inside a run divides it: VCN 0, length 10, LCN 100 split at 4 leaves length 4 here and
  // gives the tail VCN 4, length 6, LCN 104. At a run's start the whole run moves.
  if (vcn > it->vcn) {
    const std::uint64_t head = vcn - it->vcn;
    Run cut = *it;
    cut.vcn = vcn;
    cut.length = it->length - head;
    if (!cut.IsSparse()) cut.lcn = it->lcn + static_cast<std::int64_t>(head);
    it->length = head;
    tail.runs_.push_back(cut);
    ++it;
  }
  tail.runs_.insert(tail.runs_.end(), it, runs_.end());
  runs_.erase(it, runs_.end());
  packedValid_ = false;
  tail.packedValid_ = false;
  return tail;
}

namespace {

// Encodes (or, with an empty span, measures) the runs; returns the size with
// the terminator.
std::size_t EncodeRuns(std::span<const Run> runs, std::span<std::uint8_t> out) {
  std::uint8_t scratch[1 + 8 + 8];
  std::size_t size = 0;
  std::int64_t previous = 0;
  for (const Run& r : runs) {
    // Offsets are relative to the last run that has clusters; holes do not count. LCNs 100, hole,
    // 90 give 100, no offset, -10.
    const std::int64_t delta = r.IsSparse() ? 0 : r.lcn - previous;
    std::span<std::uint8_t> target = out.empty() ? std::span<std::uint8_t>(scratch) : out.subspan(size);
    const std::size_t n = codec::EncodeRun(target, r.length, delta, r.IsSparse());
    if (n == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
    size += n;
    if (!r.IsSparse()) previous = r.lcn;
  }
  if (!out.empty()) out[size] = 0;
  return size + 1;
}

}  // namespace

std::size_t RunList::EncodedSize(std::span<const Run> runs) { return EncodeRuns(runs, {}); }

std::vector<std::uint8_t> RunList::Encode(std::span<const Run> runs) {
  // The size is at least 1 for the terminator, so the second pass never gets the empty span that
  // means measuring only.
  std::vector<std::uint8_t> out(EncodedSize(runs));
  EncodeRuns(runs, out);
  return out;
}

std::size_t RunList::PackedSize() {
  if (!packedValid_) {
    packedSize_ = EncodedSize(runs_);
    packedValid_ = true;
  }
  return packedSize_;
}

}  // namespace ntfs
