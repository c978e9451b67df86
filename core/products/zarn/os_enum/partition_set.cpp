/*
 * Answers boot-configuration lookups over a growing collection of partitions and reads disks only
 * when a question needs them. Added disks wait in pending_, and two separate passes walk them: one
 * fills the identifier, name, label, UUID and swap tables through Index, the other gathers the
 * partitions holding etc/issue. Each pass has its own done flag, and the waiting disks are let go
 * once both are set. A partition added singly goes straight through Index.
 */
#include "core/products/zarn/os_enum/partition_set.h"

#include "core/common/text_convert.h"
#include "core/common/trace.h"
#include "messages/core_products_zarn_ids.h"

namespace zarn {
namespace {

class PartitionSetImpl final : public PartitionSet {
 public:
  explicit PartitionSetImpl(PartitionMounter& mounter) : mounter_(mounter) {}

  // Goes in ahead of disks not yet indexed, so on an equal label, UUID or name it wins over
  // theirs.
  void AddPartition(const std::shared_ptr<partition_info>& partition) override { Index(partition); }

  void AddDisks(const std::shared_ptr<disk_iterator>& disks) override {
    for (; disks && disks->IsValid(); disks->Next()) pending_.push_back(disks->Get());
    // Both flags drop so that the next question of either kind walks pending_ again; otherwise a
    // disk added after a pass would stay unseen.
    indexed_ = etcIssueDone_ = false;
  }

  void AddDisk(const std::shared_ptr<disk_info>& disk) override {
    pending_.push_back(disk);
    indexed_ = etcIssueDone_ = false;
  }

  PartitionInfoList GetEtcIssuePartitions() override {
    RunEtcIssuePass();
    return etcIssue_;
  }

  PartitionInfoList GetSwapPartitions() override {
    RunIndexingPass();
    return swap_;
  }

  std::shared_ptr<partition_info> FindByIdentifier(const std::shared_ptr<partition_identifier>& id) override {
    RunIndexingPass();
    for (const auto& [stored, partition] : identifiers_) {
      // The stored identifier is the one asked, as in Index. The relation is a call and not a sort
      // key, hence the linear search.
      if (IdentifierAccepts(stored, id)) return partition;
    }
    return nullptr;
  }

  std::shared_ptr<partition_info> FindByLabel(const std::string& label) override {
    RunIndexingPass();
    return Find(labels_, label);
  }

  std::shared_ptr<partition_info> FindByUuid(const std::string& uuid) override {
    RunIndexingPass();
    return Find(uuids_, uuid);
  }

  std::shared_ptr<partition_info> FindByDeviceName(const std::string& name) override {
    std::string key = name;
    // The cut counts from the start of the name, not from the match, so names are expected without
    // a leading "/dev/". The size checks leave at least one character: "mapper/a" has 8 and gives
    // "a".
    if (name.find("mapper") != std::string::npos && name.size() >= 8) {
      key = name.substr(7);
    } else if (name.find("mpath") != std::string::npos && name.size() >= 7) {
      key = name.substr(6);
    }
    RunIndexingPass();
    return Find(names_, key);
  }

 private:
  using TextIndex = std::multimap<std::string, std::shared_ptr<partition_info>>;

  static std::shared_ptr<partition_info> Find(const TextIndex& index, const std::string& key) {
    // Equal keys stay in insertion order, so the range starts at the first.
    auto range = index.equal_range(key);
    return range.first != range.second ? range.first->second : nullptr;
  }

  template <typename Each>
  void ForPending(Each each) {
    for (const auto& disk : pending_) {
      std::shared_ptr<partition_iterator> parts = disk ? disk->GetPartitions() : nullptr;
      for (; parts && parts->IsValid(); parts->Next()) {
        std::shared_ptr<partition_info> p = parts->Get();
        if (p) each(p);
      }
    }
  }

  void PassDone() {
    // One finished pass must keep the disks for the other: after FindByLabel alone pending_ stays,
    // and the first GetEtcIssuePartitions walks it and then clears it.
    if (indexed_ && etcIssueDone_) pending_.clear();
  }

  void RunIndexingPass() {
    if (pending_.empty() || indexed_) return;
    ForPending([this](const std::shared_ptr<partition_info>& p) { Index(p); });
    // Set only after the full walk: if an exception leaves Index, the next question walks again
    // and passes over identifiers already stored.
    indexed_ = true;
    PassDone();
  }

  void RunEtcIssuePass() {
    if (pending_.empty() || etcIssueDone_) return;
    ForPending([this](const std::shared_ptr<partition_info>& p) {
      if (CreatePartitionHelper(p, mounter_)->HasEtcIssue()) etcIssue_.push_back(p);
    });
    etcIssueDone_ = true;
    PassDone();
  }

  void Index(const std::shared_ptr<partition_info>& partition) {
    if (!partition) return;
    std::shared_ptr<partition_identifier> id = partition->GetIdentifier();
    for (const auto& entry : identifiers_) {
      if (IdentifierAccepts(entry.first, id)) return;
    }
    identifiers_.emplace_back(id, partition);
    std::unique_ptr<PartitionHelper> helper = CreatePartitionHelper(partition, mounter_);
    if (helper->IsSwap()) swap_.push_back(partition);
    names_.emplace(helper->GetSystemName(), partition);
    // Such a partition stays reachable by identifier and name and in the swap list, but not by
    // label or UUID.
    if (partition->IsPartOfComposite()) return;
    // An error from GetLabel skips the UUID too, while one from GetFsUuid leaves the label
    // indexed. The entries made above remain in both cases.
    try {
      const std::u16string label = helper->GetLabel();
      if (!label.empty()) {
        std::string utf8;
        Common::Utf16ToUtf8(utf8, label.data(), label.size());
        labels_.emplace(utf8, partition);
      }
      uuids_.emplace(helper->GetFsUuid(), partition);
    } catch (const Common::Error& error) {
      if (error.GetCode() != Msg::Id::ZarnUnsupported) Common::Trace::LogError(3, error);
    }
  }

  // Held by reference, so the mounter must outlive the set.
  PartitionMounter& mounter_;
  bool indexed_ = false;
  bool etcIssueDone_ = false;
  std::vector<std::shared_ptr<disk_info>> pending_;
  PartitionInfoList etcIssue_;
  PartitionInfoList swap_;
  TextIndex labels_, uuids_, names_;
  // Searched in stored order, each asked whether it accepts the wanted one.
  std::vector<std::pair<std::shared_ptr<partition_identifier>, std::shared_ptr<partition_info>>> identifiers_;
};

}  // namespace

std::shared_ptr<PartitionSet> CreatePartitionSet(PartitionMounter& mounter) {
  return std::make_shared<PartitionSetImpl>(mounter);
}

}  // namespace zarn
