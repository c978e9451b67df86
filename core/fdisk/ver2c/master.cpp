/*
 * Keeps one reference-counted master per process, which owns the stages and resolves stage and
 * computer ids. The first Acquire creates it and the matching last Release deletes it, so lookups
 * work only between the two.
 */
#include "core/fdisk/ver2c/master.h"

#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk {

namespace {
Master* g_instance = nullptr;
std::int32_t g_useCount = 0;
}  // namespace

Master::Master() {
  auto stage = std::make_unique<RealStage>();
  // Read before the move below empties the pointer.
  realStageId_ = stage->GetId();
  stages_[realStageId_] = std::move(stage);
}

// Stages are erased while Instance() still returns this master, since Release clears the pointer
// only after the delete.
Master::~Master() {
  while (!stages_.empty()) stages_.erase(stages_.begin());
}

ObjectId Master::Acquire() {
  if (!g_instance) {
    g_instance = new Master();
    g_useCount = 0;
  }
  ++g_useCount;
  return g_instance->realStageId_;
}

void Master::Release() {
  if (--g_useCount != 0) return;
  delete g_instance;
  g_instance = nullptr;
}

Master* Master::Instance() { return g_instance; }

Stage* Master::GetStage(ObjectId id) {
  auto it = stages_.find(id);
  if (it == stages_.end()) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsStageNotFound, Msg::PsStageNotFound));
  return it->second.get();
}

Computer& LookUpComputer(ObjectId stageId, ObjectId computerId) {
  Master* master = Master::Instance();
  if (!master) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsStageNotFound, Msg::PsStageNotFound));
  return *master->GetStage(stageId)->GetComputer(computerId);
}

}  // namespace Fdisk
