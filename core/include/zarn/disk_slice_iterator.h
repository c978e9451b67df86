// The point-in-time filter over a disk iterator: the disks of one archive
// point in time. The live and the offline computers hand it out for a
// filtered GetDisks.
#pragma once

#include <memory>
#include <utility>

#include "core/include/zarn/disk_model.h"

namespace zarn {

class DiskSliceIterator : public disk_iterator {
 public:
  DiskSliceIterator(std::shared_ptr<disk_iterator> inner, std::shared_ptr<pit_identifier> filter)
      : inner_(std::move(inner)), filter_(std::move(filter)) {
    Position();
  }
  bool IsValid() override { return inner_ && inner_->IsValid(); }
  void Next() override {
    if (!IsValid()) return;
    inner_->Next();
    Position();
  }
  std::shared_ptr<disk_info> Get() override { return inner_ ? inner_->Get() : nullptr; }

 private:
  // Stops on the next disk the filter accepts; a disk without a point in
  // time is never accepted by a filter.
  void Position() {
    for (; IsValid(); inner_->Next()) {
      if (!filter_) return;
      std::shared_ptr<disk_info> disk = inner_->Get();
      if (disk && IdentifierAccepts(filter_, disk->GetPit())) return;
    }
  }

  std::shared_ptr<disk_iterator> inner_;
  std::shared_ptr<pit_identifier> filter_;
};

}  // namespace zarn
