// The clusters of one non-resident attribute extent as runs: decoded from the
// extent's mapping pairs (through the NTFS codec) and checked against the
// extent's VCN range and the volume's cluster count before any cluster is
// touched, looked up by VCN, extended, split and encoded back. Every length,
// VCN and LCN is 64-bit; encoding uses the fewest bytes of each field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ntfs {

struct Run {
  static constexpr std::int64_t kSparse = -1;
  std::int64_t lcn = kSparse;  // first cluster; kSparse for a hole
  std::uint64_t vcn = 0;       // first cluster of the run within the attribute
  std::uint64_t length = 0;    // clusters
  bool IsSparse() const { return lcn == kSparse; }
  std::uint64_t EndVcn() const { return vcn + length; }
  bool operator==(const Run&) const = default;
};

class RunList {
 public:
  RunList() = default;
  // Decodes `pairs` for an extent that covers [startVcn, lastVcn] of a volume
  // of `clusterCount` clusters. Raises 0x4000D for a malformed field, a
  // missing terminator, a run outside the volume or a VCN total that does not
  // end at lastVcn (an empty list needs lastVcn = startVcn - 1).
  RunList(std::span<const std::uint8_t> pairs, std::uint64_t startVcn, std::uint64_t lastVcn,
          std::uint64_t clusterCount);
  // The same from a checked non-resident attribute header (the attribute's bytes).
  static RunList FromAttribute(std::span<const std::uint8_t> attribute, std::uint64_t clusterCount);

  const std::vector<Run>& Runs() const { return runs_; }
  bool Empty() const { return runs_.empty(); }
  // The index of the run holding `vcn`, or Runs().size() when none does.
  std::size_t FindRun(std::uint64_t vcn) const;
  // Adds a run at the end; it joins the last run when it continues its
  // clusters (or both are holes). The run's VCN is taken from the list.
  void Append(Run run);
  // Append for the first, plain appends for the rest.
  void AppendRange(std::span<const Run> runs);
  // The runs from `vcn` on move to the returned list (a run holding it is cut).
  RunList SplitAt(std::uint64_t vcn);

  // Mapping pairs of `runs` with the terminator, and their size. The first
  // delta counts from LCN 0.
  static std::size_t EncodedSize(std::span<const Run> runs);
  static std::vector<std::uint8_t> Encode(std::span<const Run> runs);
  // The cached encoded size of the whole list.
  std::size_t PackedSize();

 private:
  std::vector<Run> runs_;
  std::size_t packedSize_ = 0;
  bool packedValid_ = false;
};

}  // namespace ntfs
