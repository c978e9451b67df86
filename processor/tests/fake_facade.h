// A small fake of the disk-administrator façade for the processor's tests:
// computers, disks and partitions with a selection, the value stack, a queue
// of operations with its walk, a journal cursor and a commit that calls the
// boot-restore step. Install() puts it in the façade's place.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/common/error.h"
#include "processor/facade_link.h"
#include "properties/property_ids.h"

namespace fake {

using namespace DaProp;

inline constexpr Common::MessageId kCommitFailure = 0x2160099;

struct Computer {
  std::uint64_t id;
  bool archive;
};
struct Disk {
  std::uint64_t computer;
  std::uint64_t pit;
};
struct Partition {
  std::uint64_t disk;
  std::uint64_t beginBefore;  // first sector while the cursor is at the journal's start
  std::uint64_t beginAfter;   // first sector with the plan applied
};
// A queued operation: its code, the ids and disks of its first and second
// object, its parameter.
struct Op {
  std::uint64_t code;
  std::uint64_t ids[2];
  std::uint64_t disks[2];
  std::uint64_t parameter;
  std::uint64_t duration;
  // Further properties of the state before (0) and after (1) the change.
  std::map<std::uint32_t, std::uint64_t> values[2];
};

struct Model {
  std::vector<Computer> computers;
  std::map<std::uint64_t, Disk> disks;
  std::map<std::uint64_t, Partition> partitions;
  std::vector<Op> queue;

  std::uint64_t computer = 0, disk = 0, partition = 0;
  std::map<std::uint32_t, std::uint64_t> settings;  // tmp, sort flags, discard_redo
  std::vector<std::uint64_t> stack;
  std::uint64_t opMode = 0, opIndex = 0, opPart = 0;
  bool cursorAtStart = false;
  std::vector<bool> cursorMoves;  // forward flag of each move
  bool failCommit = false;
  int commits = 0;
  Common::Error lastError;

  std::uint64_t Begin(const Partition& p) const { return cursorAtStart ? p.beginBefore : p.beginAfter; }
  bool IsArchive(std::uint64_t computerId) const {
    for (const Computer& c : computers)
      if (c.id == computerId) return c.archive;
    return false;
  }
};

Model& Facade();
// A fresh model, installed as the façade (Uninstall gives the real one back).
void Install();
void Uninstall();

}  // namespace fake
