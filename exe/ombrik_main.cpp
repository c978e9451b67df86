#include "exe/ombrik_main.h"

#include <atomic>
#include <exception>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/message_catalog.h"
#include "core/common/trace.h"
#include "core/platform/registry/registry_api.h"
#include "messages/core_common.h"
#include "messages/exe.h"

namespace OmbrikSize {

namespace {

constexpr Common::MessageId kNullReferenceId = 0x10001;
constexpr std::uint32_t kDefaultGiB = 4;
constexpr std::int32_t kMaxGiB = 25;

std::atomic<std::uint64_t> g_wantedSize{0};

void Print(std::FILE* out, Common::NarrowMessage line) {
  std::fputs(Common::LocalizeText(line), out);
  std::fflush(out);
}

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

int RunSteps(Engine& engine, std::FILE* out, WantedSizeSource wantedSize) {
  engine.DaProcessStartup();
  SizeOperation* created = engine.CreateIncreaseOperation();
  if (!created) throw Common::Error(CORVANE_HERE, kNullReferenceId, Msg::NullReference);
  OperationRef op(engine, created);

  if (!op->LoadDisks()) {
    Print(out, Msg::ExeLoadDisksFailed);
    return 1;
  }
  FoundPartitions found = FindOmbrikPartitions(engine);
  if (found.rescue == 0) {
    Print(out, Msg::ExeNoOmbrikPartition);
    return 1;
  }
  if (found.donor == 0) {
    Print(out, Msg::ExeNoBackupPartition);
    return 1;
  }
  WithHolderOf(engine, found.rescue, [&](Holder* h) { op->SetTarget(h); });

  // The rescue partition is still selected: sector size and length are its own.
  const std::uint64_t wanted = wantedSize();
  const std::uint64_t current = engine.DaGetProperty(Prop::kSectorSize) * engine.DaGetProperty(Prop::kLengthSectors);
  if (current >= wanted) {
    Print(out, Msg::ExeNothingToIncrease);
    return 0;
  }
  WithHolderOf(engine, found.donor, [&](Holder* h) { op->AddSource(h); });
  op->SetSize(wanted);

  if (op->Prepare(0)) {
    const int result = op->Run(0);
    op->Finish();
    Print(out, result == 0 ? Msg::ExeCompleted : Msg::ExeOperationFailed);
    return result;
  }
  // Tell a disk in use (files open on it) from another failure: try to lock
  // every volume of the rescue partition's disk. The lock is left as it is.
  engine.DaSetProperty(Prop::kPartitionId, found.rescue);
  const bool lockable = engine.DaSetProperty(Prop::kLockVolumes, 1) != 0;
  Print(out, lockable ? Msg::ExePrepareFailed : Msg::ExeLockFailed);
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
      } else if (found.rescue != 0 && found.donor == 0) {
        found.donor = engine.DaGetProperty(Prop::kPartitionId);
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

int RefuseArguments(std::FILE* diagnostics) {
  Print(diagnostics, Msg::ExeTakesNoArguments);
  return 1;
}

int RunMain(Engine& engine, std::FILE* out, WantedSizeSource wantedSize) {
  Print(out, Msg::ExeStarted);
  try {
    return RunSteps(engine, out, wantedSize);
  } catch (const Common::Error& e) {
    // The engine reports its own errors; the program ends in order.
    Common::Trace::LogError(2, e);
    return 1;
  } catch (const std::exception& e) {
    Common::Trace::LogA(2, 0, 0, e.what());
    return 1;
  }
}

}  // namespace OmbrikSize
