#include "exe/ombrik_main.h"

#include <csignal>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/message_catalog.h"
#include "core/common/status_error.h"
#include "core/common/text_convert.h"
#include "core/common/trace.h"
#include "core/platform/drvgate/drvgate.h"
#include "core/platform/registry/registry_api.h"
#include "core/resizer/generic/partition_parameters.h"
#include "messages/core_common.h"
#include "messages/exe.h"

namespace OmbrikSize {

namespace {

constexpr std::uint32_t kDefaultGiB = 4;
constexpr std::int32_t kMaxGiB = 25;

std::atomic<std::uint64_t> g_wantedSize{0};

void Print(std::FILE* out, Common::NarrowMessage line) {
  std::fputs(Common::LocalizeText(line), out);
  std::fflush(out);
}

// The reason line of a failure the engine gave no error for.
void PrintReason(std::FILE* diagnostics, Common::NarrowMessage line) { Print(diagnostics, line); }

// The stop signals while the run writes. The handler may only touch these
// lock-free atomics, make the engine's signal-safe stop call and write(2).
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<Engine*> g_stopEngine{nullptr};
std::atomic<bool> g_stopAsked{false};
std::atomic<int> g_stopFd{STDERR_FILENO};
char g_stopText[160];
std::atomic<std::size_t> g_stopLength{0};

extern "C" void OnStopSignal(int) {
  const int savedErrno = errno;
  if (!g_stopAsked.exchange(true)) {
    if (Engine* engine = g_stopEngine.load()) engine->RequestStop();
    const ssize_t written = ::write(g_stopFd.load(), g_stopText, g_stopLength.load());
    (void)written;
  }
  errno = savedErrno;
}

// While alive, the stop signals ask the engine to stop at its next safe
// point instead of ending the process; the former actions come back after.
class StopSignalsDeferred {
 public:
  StopSignalsDeferred(Engine& engine, std::FILE* diagnostics) {
    const char* text = Common::LocalizeText(Msg::ExeStopping);
    const std::size_t length = std::min(std::strlen(text), sizeof g_stopText);
    std::memcpy(g_stopText, text, length);
    g_stopLength.store(length);
    g_stopFd.store(::fileno(diagnostics));
    g_stopAsked.store(false);
    g_stopEngine.store(&engine);
    struct sigaction action {};
    action.sa_handler = &OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &action, &old_[i]);
  }
  ~StopSignalsDeferred() {
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &old_[i], nullptr);
    g_stopEngine.store(nullptr);
  }
  StopSignalsDeferred(const StopSignalsDeferred&) = delete;
  StopSignalsDeferred& operator=(const StopSignalsDeferred&) = delete;

 private:
  struct sigaction old_[std::size(kStopSignals)] {};
};

bool IsRescueLabel(const char16_t* label) {
  return label && std::u16string_view(label) == std::u16string_view(kRescueLabel);
}

// Holds the operation's one reference and gives it up on every way out.
class OperationRef {
 public:
  OperationRef(Engine& engine, SizeOperation* op) : engine_(engine), op_(op) {}
  ~OperationRef() { engine_.Release(op_); }
  OperationRef(const OperationRef&) = delete;
  OperationRef& operator=(const OperationRef&) = delete;
  SizeOperation* operator->() const { return op_; }

 private:
  Engine& engine_;
  SizeOperation* op_;
};

// Selects a partition, makes a holder for it, hands it over and releases it.
template <typename HandOver>
void WithHolderOf(Engine& engine, std::uint64_t partitionId, HandOver handOver) {
  engine.DaSetProperty(Prop::kPartitionId, partitionId);
  Holder* holder = engine.CreateHolderForSelection();
  struct Release {
    Engine& engine;
    Holder* holder;
    ~Release() { engine.Release(holder); }
  } release{engine, holder};
  handOver(holder);
}

// The repairs that failed are named; the run keeps its result.
void ReportFailedRepairs(Engine& engine, std::FILE* diagnostics) {
  for (const Common::Error& failure : engine.TakeFailedRepairs()) PrintErrorChain(diagnostics, failure);
}

// Whether the chain holds the disk access library's status of a disk that
// left the system (a pulled cable, a disk that lost its power).
bool DiskWentAway(const Common::Error& error) {
  for (const Common::ErrorRecord* record = error.Head(); record; record = record->cause) {
    if (record->messageId == Common::kStatusMessageId &&
        record->ops->GetNumberField(record, "code") == drvgate::kDeviceNotConnected)
      return true;
  }
  return false;
}

// The reason of a run that failed; the disk by its name when it went away;
// and, when a partition had already moved to its new place, that a second
// run goes on from there.
void ReportFailedRun(Engine& engine, std::FILE* diagnostics, const Common::Error& cause, const std::string& disk) {
  PrintErrorChain(diagnostics, cause);
  if (DiskWentAway(cause)) {
    std::fputs(Common::LocalizeText(Msg::ExeDiskGone), diagnostics);
    std::fputs(disk.empty() ? "?" : disk.c_str(), diagnostics);
    std::fputs(".\n", diagnostics);
    std::fflush(diagnostics);
  }
  if (engine.MovesDone() > 0) Print(diagnostics, Msg::ExeRunAgain);
}

// The current disk's device path and model, "/dev/sdb (MODEL)".
std::string CurrentDiskName(Engine& engine) {
  const auto address = [&](std::uint32_t property) {
    return static_cast<std::uintptr_t>(engine.DaGetProperty(property));
  };
  const auto* path = reinterpret_cast<const char16_t*>(address(Prop::kDiskName));
  const auto* model = reinterpret_cast<const char*>(address(Prop::kDiskModel));
  std::string name = path ? Common::WideToUtf8(path) : std::string();
  if (model && *model) name += name.empty() ? std::string(model) : " (" + std::string(model) + ")";
  return name;
}

int RunSteps(Engine& engine, std::FILE* out, WantedSizeSource wantedSize, std::FILE* diagnostics) {
  engine.DaProcessStartup();
  SizeOperation* created = engine.CreateIncreaseOperation();
  if (!created) throw Common::Error(CORVANE_HERE, Msg::Id::NullReference, Msg::NullReference);
  OperationRef op(engine, created);

  if (!op->LoadDisks()) {
    Print(out, Msg::ExeLoadDisksFailed);
    PrintErrorChain(diagnostics, op->FailureCause());
    return 1;
  }
  FoundPartitions found = FindOmbrikPartitions(engine);
  if (found.rescue == 0) {
    Print(out, Msg::ExeNoOmbrikPartition);
    if (found.unreadable.HasError()) {
      Print(diagnostics, Msg::ExeUnreadableVolume);
      PrintErrorChain(diagnostics, found.unreadable);
    } else {
      PrintReason(diagnostics, Msg::ExeNoOmbrikReason);
    }
    return 1;
  }
  if (found.donor == 0) {
    Print(out, Msg::ExeNoBackupPartition);
    PrintReason(diagnostics, Msg::ExeNoBackupReason);
    return 1;
  }
  WithHolderOf(engine, found.rescue, [&](Holder* h) { op->SetTarget(h); });

  // The rescue partition is still selected: sector size and length are its
  // own. A file system that did not grow with its partition counts at its
  // own length: the job then grows it into the partition.
  const std::uint64_t wanted = wantedSize();
  const std::uint64_t sectorSize = engine.DaGetProperty(Prop::kSectorSize);
  std::uint64_t length = engine.DaGetProperty(Prop::kLengthSectors);
  const std::uint64_t fsLength = engine.DaGetProperty(Prop::kFsSectors);
  if (resizer::FileSystemShortOfPartition(fsLength, length, static_cast<std::uint32_t>(sectorSize))) length = fsLength;
  const std::uint64_t current = sectorSize * length;
  if (current >= wanted) {
    Print(out, Msg::ExeNothingToIncrease);
    return 0;
  }
  WithHolderOf(engine, found.donor, [&](Holder* h) { op->AddSource(h); });
  op->SetSize(wanted);

  if (op->Prepare(0)) {
    int result = 0;
    Common::Error cause;
    {
      StopSignalsDeferred deferred(engine, diagnostics);
      result = op->Run(0);
      if (result != 0) cause = op->FailureCause();
      op->Finish();
    }
    ReportFailedRepairs(engine, diagnostics);
    Print(out, result == 0 ? Msg::ExeCompleted : Msg::ExeOperationFailed);
    if (result != 0) ReportFailedRun(engine, diagnostics, cause, found.disk);
    return result;
  }
  const Common::Error cause = op->FailureCause();
  // Tell a disk in use (files open on it) from another failure: try to lock
  // every volume of the rescue partition's disk. The lock is left as it is.
  engine.DaSetProperty(Prop::kPartitionId, found.rescue);
  const bool lockable = engine.DaSetProperty(Prop::kLockVolumes, 1) != 0;
  Print(out, lockable ? Msg::ExePrepareFailed : Msg::ExeLockFailed);
  PrintErrorChain(diagnostics, cause);
  return 1;
}

}  // namespace

FoundPartitions FindOmbrikPartitions(Engine& engine) {
  FoundPartitions found;
  engine.DaSetProperty(Prop::kPushSetting, Prop::kJournalOff);
  engine.DaSetProperty(Prop::kJournalOff, 1);
  engine.DaSetProperty(Prop::kDiskNumber, 0);
  while (found.rescue == 0) {
    engine.DaSetProperty(Prop::kNextDisk, 0);
    if (engine.DaGetProperty(Prop::kDiskNumber) == 0) break;
    if (engine.DaGetProperty(Prop::kBusType) != kBusUsb) continue;
    engine.DaSetProperty(Prop::kEntry, 0);
    for (;;) {
      engine.DaSetProperty(Prop::kNextEntry, 0);
      if (engine.DaGetProperty(Prop::kEntry) == 0) break;
      if (engine.DaGetProperty(Prop::kIsPartition) == 0) continue;  // free space
      const auto* label = reinterpret_cast<const char16_t*>(
          static_cast<std::uintptr_t>(engine.DaGetProperty(Prop::kLabel)));
      if (IsRescueLabel(label)) {
        found.rescue = engine.DaGetProperty(Prop::kPartitionId);
        found.disk = CurrentDiskName(engine);
      } else if (found.rescue != 0 && found.donor == 0) {
        found.donor = engine.DaGetProperty(Prop::kPartitionId);
      } else if (found.unreadable.IsEmpty()) {
        found.unreadable = engine.SelectedFileSystemFault();
      }
    }
  }
  engine.DaSetProperty(Prop::kPopSetting, Prop::kJournalOff);
  return found;
}

std::uint64_t ReadWantedSize(const Windows::Registry& localMachine, const std::u16string& keyPath,
                             const std::u16string& valueName) {
  auto n = static_cast<std::int32_t>(localMachine.GetDword(keyPath, valueName, kDefaultGiB));
  if (n <= 0 || n > kMaxGiB) n = kDefaultGiB;
  return static_cast<std::uint64_t>(n) * kGiB;
}

std::uint64_t GetWantedOmbrikSize(std::FILE* diagnostics) {
  if (std::uint64_t cached = g_wantedSize.load()) return cached;
  const char16_t* valueName = Common::GetResourceXmlString("ombrik_size");
  const char16_t* keyPath = Common::GetResourceXmlString("registry_settings");
  std::uint64_t wanted = kDefaultGiB * kGiB;
  if (valueName && keyPath) {
    Windows::Registry localMachine(PlatformReg::LocalMachine(), 0);
    wanted = ReadWantedSize(localMachine, keyPath, valueName);
    // A file that cannot be read reads as an empty registry: the size the
    // user set there is not the one used, which the user must learn.
    const std::string problem = PlatformReg::RegistryFileProblem();
    if (!problem.empty()) {
      std::fputs(Common::LocalizeText(Msg::ExeRegistryUnreadable), diagnostics);
      std::fputs(problem.c_str(), diagnostics);
      std::fputc('\n', diagnostics);
      std::fflush(diagnostics);
    }
  }
  g_wantedSize.store(wanted);
  return wanted;
}

std::uint64_t GetWantedOmbrikSize() { return GetWantedOmbrikSize(stderr); }

void ResetWantedOmbrikSizeForTesting() { g_wantedSize.store(0); }

int RefuseArguments(std::FILE* diagnostics) {
  Print(diagnostics, Msg::ExeTakesNoArguments);
  return 1;
}

void PrintErrorChain(std::FILE* diagnostics, const Common::Error& error) {
  std::string line;
  for (const Common::ErrorRecord* record = error.Head(); record; record = record->cause) {
    std::string text = Common::WideToUtf8(record->GetText());
    // One line: a text's own line breaks and trailing stops become spaces.
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
    if (text.empty()) continue;
    if (!line.empty()) line += ": ";
    line += text;
  }
  if (line.empty()) {
    if (error.IsEmpty()) return;
    char code[32];
    std::snprintf(code, sizeof code, "error 0x%X", static_cast<unsigned>(error.GetCode()));
    line = code;
  }
  line += ".\n";
  std::fputs(line.c_str(), diagnostics);
  std::fflush(diagnostics);
}

int RunMain(Engine& engine, std::FILE* out, WantedSizeSource wantedSize, std::FILE* diagnostics) {
  Print(out, Msg::ExeStarted);
  try {
    return RunSteps(engine, out, wantedSize, diagnostics);
  } catch (const Common::Error& e) {
    // The engine reports its own errors; the program ends in order.
    Common::Trace::LogError(2, e);
    PrintErrorChain(diagnostics, e);
    ReportFailedRepairs(engine, diagnostics);
    return 1;
  } catch (const std::exception& e) {
    Common::Trace::LogA(2, 0, 0, e.what());
    std::fprintf(diagnostics, "%s\n", e.what());
    std::fflush(diagnostics);
    ReportFailedRepairs(engine, diagnostics);
    return 1;
  }
}

}  // namespace OmbrikSize
