// Thinned file systems: the façade's view of a partition's file system with
// a file filter applied. The resizer walks the file system with the filter
// and reports which blocks would still be in use once the filtered files are
// left out; those figures stand for the partition in a filtered copy, which
// runs through the same filter. One object exists per source description and
// filter text, in one process-wide list that the engine reset empties.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/common/error.h"
#include "core/da_api/exclude_filter.h"
#include "core/resizer/generic/fs_processor.h"
#include "core/resizer/generic/partition_parameters.h"
#include "core/resizer/library/bitmap.h"

struct DaFsRecord;

// Detect flags.
inline constexpr std::uint32_t kThinnedAnySourceState = 0x4;  // a source never seen counts as changed as it stands
inline constexpr std::uint32_t kThinnedForget = 0x10;         // a changed source also forgets the last counter

// The identity hash of a filter description's rules: over the bytes after
// the 32-bit length prefix, h = h ^ (b + 0x9E3779B9 + h * 64 + h / 4).
std::uint32_t ThinnedFilterHash(std::span<const std::uint8_t> rules);

class thinned_fs : public resizer::PartitionParameters {
 public:
  thinned_fs(std::shared_ptr<DaFsRecord> source, std::uint32_t hash);
  thinned_fs(const thinned_fs&) = delete;
  thinned_fs& operator=(const thinned_fs&) = delete;
  virtual ~thinned_fs();

  // Computes the figures when there are none yet or the source volume was
  // written since; `detected` tells whether they were computed now. An error
  // of the resizer leaves no state behind, so the next call tries again.
  virtual Common::Error Detect(std::uint32_t flags, bool& detected);
  // Copies `source` into `destination` as `target` asks, leaving out what the
  // filter left out at the last detection.
  virtual Common::Error FilteredCopy(resizer::PartitionParameters& destination, resizer::PartitionParameters& source,
                                     const resizer::TargetParameters& target);

  // The write-counter hooks of the source partition's façade data: reset
  // forgets the last counter, resync also reads the volume's counter now.
  // A resync that finds the volume written since the figures were computed
  // drops them, so that the next detection computes them again even under
  // the lock that follows. Neither changes anything while the journal is
  // replayed.
  void ResetWriteCounter();
  void ResyncWriteCounter();

  std::uint32_t FilterHash() const { return hash_; }
  const std::shared_ptr<DaFsRecord>& Source() const { return source_; }
  ExcludeFileFilter& Filter() { return filter_; }
  // The caller's destination value given when the object was made.
  std::uint64_t DestinationValue() const { return destination_; }
  void SetDestinationValue(std::uint64_t value) { destination_ = value; }
  bool HasResizerState() const { return state_ != nullptr; }
  std::uint64_t LastWriteCounter() const { return lastWriteCounter_; }

 private:
  // Whether the source volume may have changed since the last detection.
  bool SourceChanged(std::uint32_t flags);
  void Compute();

  std::uint32_t hash_;
  std::shared_ptr<DaFsRecord> source_;
  ExcludeFileFilter filter_;
  std::uint64_t lastWriteCounter_ = 0;
  // The volume's counter when the figures were computed; the hooks leave it.
  std::uint64_t computedAtCounter_ = 0;
  std::uint64_t destination_ = 0;
  // What the detection leaves for the copy: the filter's own record of what
  // it kept (its layout is the file system's).
  struct ResizerState {
    resizer::Bitmap kept;
    resizer::FileFilterArg arg{&kept};
  };
  std::unique_ptr<ResizerState> state_;
};

// The thinned file system of that source description and filter
// description (a 32-bit little-endian total length, then the UTF-16 rules
// text), made when there is none; null when either is missing or the
// description's length does not fit it.
thinned_fs* GetThinnedFs(const std::shared_ptr<DaFsRecord>& source, std::span<const std::uint8_t> description,
                         std::uint64_t destinationValue);
// A shared handle on one of the list's thinned file systems, for holders of
// a link that must not outlive it (null for one the list does not hold).
std::shared_ptr<thinned_fs> DaShareThinnedFs(const thinned_fs* fs);
// How many exist (inspection).
std::size_t DaThinnedFsCount();
// Deletes every one (engine reset).
void DaReleaseAllThinnedFs();
