/*
 * Connects the façade's merge and split commands to the operations that do the work. Each call of
 * the factory builds one operation, and an adapter owns it through the common base class. Most
 * calls are passed straight on to that base; a typed pointer kept beside it serves the few that
 * only a merge or only a split understands. The commands get their operations from here once the
 * factory has been installed.
 */
#include "core/da_api/operation/facade_operations.h"

#include <memory>
#include <utility>

#include "core/da_api/merge_split.h"
#include "core/da_api/operation/main_operation.h"
#include "core/da_api/operation/merge_operation.h"
#include "core/da_api/operation/split_operation.h"

namespace parter_operation {
namespace {

// A merge or split behind the commands' interface.
class FacadeOperation : public DaFileOperation {
 public:
  // The two raw pointers are second views of the object that the first argument owns, so they must
  // never be deleted and are valid just as long as it is. The factory sets one and leaves the
  // other null, and the null one marks the calls that do not apply.
  FacadeOperation(std::unique_ptr<MainOperation> operation, Merge* merge, Split* split)
      : operation_(std::move(operation)), merge_(merge), split_(split) {}

  Common::Error Check(bool first) override { return operation_->Check(first); }
  std::uint64_t Plan() override { return operation_->Plan(); }
  std::uint64_t Commit() override { return operation_->Commit(); }
  Common::Error Failure() override { return operation_->Failure(); }
  std::uint64_t GetResult() override { return operation_->GetResult(); }
  std::uint8_t* GetParams() override { return operation_->GetParams(); }
  void SetResult(const std::uint8_t* block) override { operation_->SetResult(block); }
  std::uint8_t* GetCheckParams() override { return operation_->GetCheckParams(); }
  void SetCheckParams(const std::uint8_t* block) override { operation_->SetCheckParams(block); }
  // Without statistics the counts stay zero. The number of files that could not be opened is not
  // passed on, as the commands' structure has no field for it.
  DaFileOperationCounts GetCounts() override {
    DaFileOperationCounts counts;
    if (const OperationStatistics* statistics = operation_->GetStatistics()) {
      counts.sparse = statistics->sparse;
      counts.links = statistics->links;
      counts.encrypted = statistics->encrypted;
      counts.compressed = statistics->compressed;
    }
    return counts;
  }
  std::uint64_t UsedSectorsAfter() override {
    return merge_ ? merge_->UsedAfter() : split_ ? split_->UsedAfter() : 0;
  }
  std::uint64_t NewPartitionUsedSectors() override { return split_ ? split_->NewUsedAfter() : 0; }
  void AddPath(const std::u16string& path) override { operation_->AddPath(path); }
  void AddExclusion(const std::u16string& path) override { operation_->AddExclusion(path); }
  void SetDestinationFolder(const std::u16string& path) override { operation_->SetDestinationFolder(path); }
  // Has no effect on a split, just as a fraction has none on a merge.
  void SetSource(std::uint64_t holderId) override {
    if (merge_) merge_->SetSource(holderId);
  }
  std::uint64_t SourceId() const override { return operation_->FirstId(); }
  void SetFraction(float fraction) override {
    if (split_) split_->SetFraction(fraction);
  }

 private:
  std::unique_ptr<MainOperation> operation_;
  Merge* merge_;
  Split* split_;
};

std::unique_ptr<DaFileOperation> MakeFacadeOperation(DaFileOperationKind kind, DaProgressHook progress) {
  if (kind == DaFileOperationKind::kMerge) {
    auto merge = std::make_unique<Merge>(progress);
    // The typed pointer has to be taken before the move, which leaves the smart pointer empty.
    Merge* raw = merge.get();
    return std::make_unique<FacadeOperation>(std::move(merge), raw, nullptr);
  }
  auto split = std::make_unique<Split>(progress);
  Split* raw = split.get();
  return std::make_unique<FacadeOperation>(std::move(split), nullptr, raw);
}

}  // namespace

void InstallFacadeOperations() { DaSetFileOperationFactory(&MakeFacadeOperation); }

}  // namespace parter_operation
