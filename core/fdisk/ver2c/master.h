// The process-wide root of the engine. Each user acquires it once and releases
// it once; the last release deletes it with every stage and computer.
#pragma once

#include <map>
#include <memory>

#include "core/fdisk/ver2c/stage.h"

namespace Fdisk {

class Master {
 public:
  // Makes the Master on first use; returns the real stage's id.
  static ObjectId Acquire();
  static void Release();
  static Master* Instance();

  ObjectId GetRealStageId() const { return realStageId_; }
  // Throws 0x101C02 "Object 'Stage' cannot be found." as Fdisk::Error.
  Stage* GetStage(ObjectId id);

  ~Master();

 private:
  Master();
  std::map<ObjectId, std::unique_ptr<Stage>> stages_;
  ObjectId realStageId_ = 0;
};

// The computer named by (stage id, computer id), through the Master.
Computer& LookUpComputer(ObjectId stageId, ObjectId computerId);

}  // namespace Fdisk
