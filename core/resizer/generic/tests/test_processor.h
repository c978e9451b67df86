// A small file-system processor for the interpreter's tests: sector 0 byte 0
// names its kind, byte 1 set means a damaged header. It copies its used blocks
// (all of them) and can refuse a label in place.
#pragma once

#include <cstring>
#include <map>

#include "core/resizer/generic/fs_processor.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"

namespace resizer::test {

struct Behaviour {
  bool labelNeedsResize = false;   // SetVolumeLabel raises ResizeRequired
  bool resizeWritesLabel = true;   // a full copy takes the target's label
  int failAfterWrites = -1;        // Resize raises after this many sector writes
  std::uint8_t* cancelDuringResize = nullptr;  // set to 1 when Resize starts
};
inline Behaviour gBehaviour;
inline std::map<std::uint32_t, int> gSuperblockReads;
// ReadsOnly() as the last ReadControlStructures saw it (-1: not called).
inline int gReadsOnlyAtRead = -1;
// What ServesLaterResize answers.
inline bool gServesLaterResize = false;

template <std::uint32_t Kind>
class TestProcessor : public FSProcessor {
 public:
  std::uint32_t GetType() const override { return Kind; }
  void ReadSuperblock() override {
    ++gSuperblockReads[Kind];
    AlignedBuffer sector(sectorSize_, sectorSize_);
    Read(0, 1, sector.Span());
    if (sector.Data()[0] != Kind) throw InvalidFileSystem(CORVANE_HERE);
    if (sector.Data()[1] != 0)
      throw ErrorInSuperblock(CORVANE_HERE, Msg::Id::ResizerUnsupportedVersion, Msg::ResizerUnsupportedVersion);
    blockCount_ = static_cast<std::uint32_t>(fsSectors_);
    std::memcpy(label_, u"OLD", 8);
  }
  void ReadControlStructures(std::uint32_t, const PartitionParameters*) override { gReadsOnlyAtRead = ReadsOnly(); }
  bool ServesLaterResize() const override { return gServesLaterResize; }
  void CalculateParameters(const TargetParameters& target, FSProcessor* source) override {
    if (target.setLabel) std::memcpy(wanted_, target.label, sizeof wanted_);
    wantLabel_ = target.setLabel != 0;
    if (source) {
      PartitionParameters info;
      source->GetInformation(info);
      std::memcpy(label_, info.label, sizeof label_);
    }
  }
  void Resize(FSProcessor& source) override {
    if (gBehaviour.cancelDuringResize) *gBehaviour.cancelDuringResize = 1;
    AlignedBuffer sector(sectorSize_, sectorSize_);
    for (std::uint64_t s = 0; s < fsSectors_; ++s) {
      if (gBehaviour.failAfterWrites >= 0 && sectorsWritten_ == std::uint64_t(gBehaviour.failAfterWrites))
        throw WriteError(CORVANE_HERE, Common::Error(CORVANE_HERE, 0x100C05, u"test"));
      source.Read(s, 1, sector.Span());
      Write(s, 1, sector.Span());
    }
    if (wantLabel_ && gBehaviour.resizeWritesLabel) std::memcpy(label_, wanted_, sizeof label_);
  }
  void Format() override {}
  void GetBitmap(Bitmap& bitmap) override { bitmap.Create(blockCount_); }
  void SetVolumeLabel(const TargetParameters& target) override {
    if (gBehaviour.labelNeedsResize) throw ResizeRequired(CORVANE_HERE);
    std::memcpy(label_, target.label, sizeof label_);
  }

 private:
  char16_t wanted_[kLabelUnits] = {};
  bool wantLabel_ = false;
};

// Installs a creator for a kind for a test's duration.
class ScopedKind {
 public:
  ScopedKind(std::uint32_t kind, ProcessorCreator creator) : kind_(kind), saved_(GetProcessorCreator(kind)) {
    SetProcessorCreator(kind, creator);
  }
  ~ScopedKind() { SetProcessorCreator(kind_, saved_); }

 private:
  std::uint32_t kind_;
  ProcessorCreator saved_;
};

template <std::uint32_t Kind>
std::unique_ptr<FSProcessor> MakeTest() {
  return std::make_unique<TestProcessor<Kind>>();
}

}  // namespace resizer::test
