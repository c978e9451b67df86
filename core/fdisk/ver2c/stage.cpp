/*
 * Keeps a stage's computers in a map that owns them, so a pointer from GetComputer is valid only
 * until RemoveComputer or the stage's end.
 */
#include "core/fdisk/ver2c/stage.h"

#include "core/fdisk/ver2c/local_computer.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk {

Stage::~Stage() {
  // Computers go in ascending id order.
  while (!computers_.empty()) computers_.erase(computers_.begin());
}

ObjectId Stage::CreateLocalComputer() {
  auto computer = std::make_unique<LocalComputer>(GetId());
  // Read before the move, which leaves the pointer empty.
  const ObjectId id = computer->GetId();
  computers_[id] = std::move(computer);
  return id;
}

Computer* Stage::GetComputer(ObjectId id) {
  auto it = computers_.find(id);
  if (it == computers_.end()) throw Stage::Error(Common::Error(CORVANE_HERE, Msg::Id::PsComputerNotFound, Msg::PsComputerNotFound));
  return it->second.get();
}

// An id that is not held is ignored.
void Stage::RemoveComputer(ObjectId id) { computers_.erase(id); }

}  // namespace Fdisk
