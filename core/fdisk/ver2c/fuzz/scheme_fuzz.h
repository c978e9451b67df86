// Shared part of the scheme engine's fuzz targets: a local computer whose only
// disk is the memory disk, refreshed so that the drivers read every scheme on
// it, then every portion of the layers is visited and read through its device.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/fdisk/ver2c/local_computer.h"
#include "core/fdisk/ver2c/master.h"
#include "core/fdisk/ver2c/ps_manager.h"
#include "core/fdisk/ver2c/ps_portion.h"
#include "core/fdisk/ver2c/stage.h"
#include "fuzz/memory_disk.h"
#include "testing/fake_classic.h"

namespace schemefuzz {

// Reads the first and the last sector of a portion through its device.
inline void ReadEnds(Fdisk::SimpleDisk* device) {
  if (!device || device->SectorCount() == 0) return;
  std::vector<std::uint8_t> sector(device->GetSectorSize());
  (void)device->IoOp(Fdisk::kIoRead, 0, sector.data(), 1);
  (void)device->IoOp(Fdisk::kIoRead, device->GetSize(), sector.data(), 1);
}

class Visitor : public Fdisk::LocationVisitor {
 public:
  void VisitMbr(Fdisk::MbrLocation& l) override {
    (void)l.GetStart(), (void)l.GetLength(), (void)l.GetEntryLength(), (void)l.GetRelativeStart();
    (void)l.GetType(), (void)l.GetNumber(0);
    ReadEnds(l.GetSimpleDisk());
  }
  void VisitGpt(Fdisk::GptLocation& l) override {
    (void)l.GetStart(), (void)l.GetSize(), (void)l.GetIndex(), (void)l.GetGuid(), (void)l.GetTypeGuid();
    ReadEnds(l.GetSimpleDisk());
  }
};

inline void VisitLayer(Fdisk::PortionMap& layer) {
  Visitor visitor;
  for (auto& [id, portion] : layer) {
    portion.GetLocation().Accept(visitor);
    if (!portion.IsFree()) ReadEnds(&portion.GetWindow());
  }
}

// Refreshes a computer whose only disk holds `bytes`, twice (the second
// refresh meets the layers the first one built), visiting the layers after each.
inline void RefreshAndVisit(fuzzdisk::DiskBytes& bytes) {
  testkit::FakeClassicAccess access;
  testkit::FakeClassicDisk classic;
  classic.device = std::make_unique<fuzzdisk::MemorySimpleDisk>(bytes);
  classic.number = 1;
  classic.handle = 2;
  const Fdisk::ObjectId stageId = Fdisk::Master::Acquire();
  try {
    Fdisk::Stage* stage = Fdisk::Master::Instance()->GetStage(stageId);
    Fdisk::Computer* computer = stage->GetComputer(stage->CreateLocalComputer());
    Fdisk::ClearOldDiskList(*computer);
    Fdisk::AddOldDisk(*computer, classic.AsClassic());
    for (int pass = 0; pass < 2; ++pass) {
      try {
        computer->Refresh();
      } catch (const Common::Error&) {
        // A refused layout is an answer; what matters is that nothing breaks.
      }
      VisitLayer(computer->GetPSManager()->GetRawLayer());
      VisitLayer(computer->GetPSManager()->GetHeadLayer());
    }
  } catch (const Common::Error&) {
    // A portion device that refuses a read throws the engine's error.
  }
  Fdisk::Master::Release();
}

}  // namespace schemefuzz
