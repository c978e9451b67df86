/*
 * Answers the façade's calls from one model in memory, so the boot-restore step can be tested
 * without disks. Get and Set serve property numbers from the selection and the settings or, while
 * a queue walk is on, from the current operation. Moving the cursor switches which first sector a
 * partition shows, and Commit calls the step's hooks around a counted commit.
 */
#include "processor/tests/fake_facade.h"

namespace fake {

Model& Facade() {
  static Model model;
  return model;
}

namespace {

// Null outside a walk and past the end of the queue; kOpNext then reads 0, which marks the end of
// a walk.
const Op* CurrentOp() {
  const Model& m = Facade();
  return m.opMode && m.opIndex < m.queue.size() ? &m.queue[m.opIndex] : nullptr;
}

void SelectPartition(std::uint64_t id) {
  Model& m = Facade();
  auto found = m.partitions.find(id);
  if (found == m.partitions.end()) {
    // An unknown id selects nothing.
    m.partition = m.disk = m.computer = 0;
    return;
  }
  m.partition = id;
  m.disk = found->second.disk;
  m.computer = m.disks[m.disk].computer;
}

void SelectDisk(std::uint64_t id) {
  Model& m = Facade();
  m.partition = 0;
  // An unknown disk clears the disk but keeps the computer, unlike an unknown partition, which
  // clears all three.
  auto found = m.disks.find(id);
  m.disk = found == m.disks.end() ? 0 : id;
  if (m.disk) m.computer = found->second.computer;
}

// The partition of the current disk that holds the sector (as the model
// shows it now).
void FindInterior(std::uint64_t sector) {
  Model& m = Facade();
  m.partition = 0;
  // Only a first sector equal to the value matches. The loop does not stop at a match, so of
  // several the highest id stays.
  for (const auto& [id, p] : m.partitions)
    if (p.disk == m.disk && m.Begin(p) == sector) m.partition = id;
}

std::uint64_t Set(std::uint32_t number, std::uint64_t value);

std::uint64_t Get(std::uint32_t number) {
  Model& m = Facade();
  const Op* op = CurrentOp();
  if (op) {
    auto found = op->values[m.opPart].find(number);
    if (found != op->values[m.opPart].end()) return found->second;
    if (number == kOpDuration) return op->duration;
  }
  switch (number) {
    case kComputer: return m.computer;
    case kCurDisk: return m.disk;
    case kId: return op ? op->ids[m.opPart] : m.partition;
    case kDisk: return op ? op->disks[m.opPart] : m.disk;
    case kHolder: return m.partition;
    case kBegin: return m.partition ? m.Begin(m.partitions[m.partition]) : 0;
    case kComputerArchive: return m.IsArchive(m.computer) ? 1 : 0;
    case kDiskArchivePit: return m.disk ? m.disks[m.disk].pit : 0;
    case kOpNext: return op ? 1 : 0;
    case kOpCode: return op ? op->code : 0;
    case kParameter: return op ? op->parameter : 0;
    default: return m.settings[number];
  }
}

std::uint64_t Set(std::uint32_t number, std::uint64_t value) {
  Model& m = Facade();
  switch (number) {
    case kComputer:
      m.computer = value;
      m.disk = 0;
      m.partition = 0;
      break;
    case kCurDisk: SelectDisk(value); break;
    case kId: SelectPartition(value); break;
    case kFindInterior: FindInterior(value); break;
    // The value is a property number; what gets pushed is that property's present reading.
    case kPush: m.stack.push_back(Get(static_cast<std::uint32_t>(value))); break;
    case kPop:
      if (!m.stack.empty()) {
        const std::uint64_t saved = m.stack.back();
        m.stack.pop_back();
        Set(static_cast<std::uint32_t>(value), saved);
      }
      break;
    case kOpMode: m.opMode = value; break;
    case kOpNext: m.opIndex = value == 0 ? 0 : m.opIndex + 1; break;
    case kOpPart: m.opPart = value ? 1 : 0; break;
    default: m.settings[number] = value; break;
  }
  return 0;
}

Common::Error LastError() { return Facade().lastError; }

void MoveCursor(bool forward, bool, std::uint32_t) {
  Facade().cursorMoves.push_back(forward);
  // Backward means the journal's start, forward its end; the other arguments are ignored.
  Facade().cursorAtStart = !forward;
}

void Commit(da_api_boot_restore* step) {
  Model& m = Facade();
  // Cleared first, so an earlier failure is not reported again. A failing commit is counted too
  // and skips only the restore.
  m.lastError = Common::Error();
  if (step) step->PrepareRestore();
  ++m.commits;
  if (m.failCommit) m.lastError = Common::Error(CORVANE_HERE, kCommitFailure, u"The fake commit failed.");
  else if (step) step->RestoreBootability();
  if (step) step->Finish();
}

const Processor::FacadeCalls kCalls = {Get, Set, LastError, MoveCursor, Commit};

}  // namespace

void Install() {
  // Assigned in place: references to the model stay valid, but whatever was filled in before is
  // lost.
  Facade() = Model();
  Processor::SetFacadeCallsForTest(&kCalls);
}

void Uninstall() { Processor::SetFacadeCallsForTest(nullptr); }

}  // namespace fake
