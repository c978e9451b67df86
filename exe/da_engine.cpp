#include "exe/da_engine.h"

#include "core/activator/new/wakg_activator.h"
#include "core/da_api/commit.h"
#include "core/da_api/da_api.h"
#include "core/da_api/engine.h"
#include "core/da_api/facade_state.h"
#include "core/da_api/fs_records.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/operation/facade_operations.h"
#include "core/fdisk/comput_l.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/ver2c/classic_model.h"
#include "core/fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "core/grub_parser/uefi_bootvars/local_computer_provider.h"
#include "core/products/zarn/cfg_os/failed_repairs.h"
#include "core/products/zarn/cfg_os/other_systems.h"
#include "core/products/zarn/cfg_os/wakg_activation.h"
#include "core/products/zarn/os_enum/grub_os.h"
#include "core/products/zarn/os_enum/letter_setter.h"
#include "core/products/zarn/processor_link.h"
#include "core/resizer/library/errors.h"
#include "core/restore_aw/bootability/bootability.h"
#include "processor/batch/batch_text.h"
#include "processor/diskadm/holder.h"
#include "processor/diskadm/increase.h"
#include "processor/formatting.h"

namespace OmbrikSize {

// The seam's opaque holder is the processor's holder interface.
struct Holder {
  DaProcessor::Holder* holder;
};

namespace {

// The seam's operation over the processor's increase operation. The main
// function prepares and runs without a caller object: no progress sink, no
// question handler (questions get their defaults).
class SizeOperationAdapter final : public SizeOperation {
 public:
  explicit SizeOperationAdapter(Processor::Ref<DaProcessor::SizeOperation> op) : op_(std::move(op)) {}
  ~SizeOperationAdapter() = default;

  bool LoadDisks() override {
    cause_ = {};
    if (!op_->LoadDisks()) return false;
    // A disk library that could not start (a refused drive table, say)
    // leaves its computer with the error and no disk to look at.
    for (da_computer* c = da_computer::GetFirst(); c; c = da_computer::NextComputer(c)) {
      if (c->ErrorRecord().HasError()) {
        cause_ = c->ErrorRecord();
        return false;
      }
    }
    return true;
  }
  bool SetTarget(Holder* holder) override { return op_->SetTarget(holder ? holder->holder : nullptr); }
  bool AddSource(Holder* holder) override { return op_->AddSource(holder ? holder->holder : nullptr); }
  bool SetSize(std::uint64_t bytes) override {
    op_->SetSize(bytes);
    return true;
  }
  bool Prepare(int) override {
    cause_ = {};
    if (op_->Prepare(nullptr)) return true;
    cause_ = Failure();
    return false;
  }
  int Run(int) override {
    cause_ = {};
    const int result = op_->Run(nullptr);
    if (result != 0) cause_ = Failure();
    return result;
  }
  void Finish() override { (void)op_->Finish(); }
  Common::Error FailureCause() override { return cause_; }

 private:
  // The processor operation's own record of why it failed, else the façade's
  // last error.
  Common::Error Failure() {
    if (auto* impl = dynamic_cast<DaProcessor::OperationImpl*>(op_.get()); impl && !impl->Failure().IsEmpty())
      return impl->Failure();
    return DaGetLastError();
  }

  Processor::Ref<DaProcessor::SizeOperation> op_;
  Common::Error cause_;
};

}  // namespace

DaEngine::~DaEngine() {
  if (started_) da_computer::ReleaseAll();
}

std::uint64_t DaEngine::DaGetProperty(std::uint32_t number) { return ::DaGetProperty(number); }

std::uint64_t DaEngine::DaSetProperty(std::uint32_t number, std::uint64_t value) {
  return ::DaSetProperty(number, value);
}

void DaEngine::DaProcessStartup() {
  SetLocalComputerFactory(WindowsComputer::Create);
  // The firmware boot variables of the local computer (CORVANE_EFIVARS).
  Uefi::InstallIntoLocalComputer();
  Fdisk::InstallClassicModel();
  Fdisk::InstallLdmDriver();
  started_ = true;
  // The boot restorer and the OS-side lookup of the commit's boot-restore step;
  // it hands the Linux and Mac systems of the changed disks to their
  // bootability restore.
  zarn::InstallIntoProcessor();
  zarn::InstallOtherSystemsRestorer(static_cast<zarn::OtherSystemsRestorer>(&RestoreAnywhere::RestoreBootability));
  // The OS enumeration finds Linux systems through the GRUB loader code.
  zarn::InstallGrubOsDetection();
  // Volumes take the letters of the computer's only installed system.
  zarn::InstallSingleOsLetterSetter();
  // The recovery loader's check and re-activation, for the boot restore.
  zarn::InstallWakgActivator(LoaderActivator::CreateWakgActivator());
  // Regional numbers, sizes, dates and error texts for the processor's values.
  Processor::InstallFormatting();
  // The operations' batch text: their plans written as text and replayed.
  batch::InstallBatchText();
  // The merge and split that the façade's commands drive.
  parter_operation::InstallFacadeOperations();
  // The façade's start-up registers the file-system kinds and the reader of
  // ext volumes whose journal needs recovery.
  ::DaProcessStartup();
}

SizeOperation* DaEngine::CreateIncreaseOperation() {
  Processor::Ref<DaProcessor::SizeOperation> op = DaProcessor::CreateIncreaseOperation();
  if (!op) return nullptr;
  return new SizeOperationAdapter(std::move(op));
}

Holder* DaEngine::CreateHolderForSelection() {
  Processor::Ref<DaProcessor::Holder> holder = DaProcessor::CreateHolderForSelection();
  if (!holder) return nullptr;
  return new Holder{holder.Detach()};
}

void DaEngine::Release(SizeOperation* operation) { delete static_cast<SizeOperationAdapter*>(operation); }

void DaEngine::RequestStop() noexcept { DaRequestStop(); }

std::vector<Common::Error> DaEngine::TakeFailedRepairs() { return zarn::TakeFailedRepairs(); }

Common::Error DaEngine::SelectedFileSystemFault() {
  holder* h = DaCurrentHolder();
  const std::shared_ptr<virt_fs> data = h ? GetHolderUserData(h) : nullptr;
  const DaFsRecord* record = data ? data->Description() : nullptr;
  // Bytes that are no file system the engine knows are not a fault.
  if (!record || record->params.error.GetCode() == Msg::Id::ResizerInvalidFormat) return {};
  return record->params.error;
}

std::uint32_t DaEngine::MovesDone() { return DaCommitMovesDone(); }

void DaEngine::Release(Holder* holder) {
  if (!holder) return;
  Processor::InterfacePtrRelease(holder->holder);
  delete holder;
}

}  // namespace OmbrikSize
