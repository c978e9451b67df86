// The objects that merge and split move: the store that gathers every object
// of the chosen paths with its size, kind and the properties that matter for
// moving it, the lists that hand the objects out one at a time to a mover and
// record each outcome, and the report list that shows them filtered by kind
// and property.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/da_api/operation/mover.h"
#include "core/da_api/operation/mounter.h"

namespace parter_operation {

// Kinds of gathered objects.
namespace ObjectKind {
inline constexpr std::uint32_t kFile = 1;
inline constexpr std::uint32_t kCharDevice = 2;
inline constexpr std::uint32_t kBlockDevice = 4;
inline constexpr std::uint32_t kOther = 8;
inline constexpr std::uint32_t kLink = 16;  // symbolic link or reparse point
inline constexpr std::uint32_t kDirectory = 128;
}  // namespace ObjectKind

// Flags of gathered objects (the DOS attribute bits where they share one).
namespace ObjectFlag {
inline constexpr std::uint32_t kNotOpened = 0x1;
inline constexpr std::uint32_t kExamined = 0x20;
inline constexpr std::uint32_t kSparse = 0x200;
inline constexpr std::uint32_t kCompressed = 0x800;
inline constexpr std::uint32_t kEncrypted = 0x4000;
}  // namespace ObjectFlag

// States of store entries.
namespace EntryState {
inline constexpr std::uint32_t kWaiting = 0;
inline constexpr std::uint32_t kMoved = 1;
inline constexpr std::uint32_t kReorderFailed = 4;
inline constexpr std::uint32_t kDestinationRefused = 5;
inline constexpr std::uint32_t kVanished = 6;
inline constexpr std::uint32_t kNoSpace = 7;
inline constexpr std::uint32_t kSourceFailed = 8;
inline constexpr std::uint32_t kDestinationFailed = 9;
inline constexpr std::uint32_t kMoving = 11;
}  // namespace EntryState

// Statuses of the list and of the operations built on it.
namespace ListStatus {
inline constexpr std::uint32_t kReady = 0;
inline constexpr std::uint32_t kNew = 1;
inline constexpr std::uint32_t kGatherFailed = 2;
inline constexpr std::uint32_t kNeedsRoom = 3;
inline constexpr std::uint32_t kNoRoom = 4;
inline constexpr std::uint32_t kLockFailed = 5;
inline constexpr std::uint32_t kAllMoved = 6;
inline constexpr std::uint32_t kSomeLeft = 7;
}  // namespace ListStatus

struct ObjectInfo {
  std::uint64_t needed = 0;     // bytes the copy takes
  std::uint64_t allocated = 0;  // bytes on disk now
  std::uint64_t fileId = 0;     // 0 when unknown
  std::uint32_t linkCount = 1;
  std::uint32_t kind = ObjectKind::kFile;
  std::uint32_t flags = 0;
};

struct StoreEntry {
  std::uint32_t sourceDirectory = 0;       // index into the store's directory paths
  std::uint32_t destinationDirectory = 0;
  std::u16string name;
  ObjectInfo info;
  std::uint32_t state = EntryState::kWaiting;
};

class ObjectsStore;

// The report list's interface.
class ObjectsList {
 public:
  virtual ~ObjectsList();
  // Lists the entries whose kind and flags meet the mask; the entry count of
  // the store.
  virtual std::uint32_t SetFilter(std::uint32_t mask) = 0;
  virtual std::uint32_t Count() = 0;
  virtual std::u16string GetDirectory(std::uint32_t index) = 0;
  virtual std::u16string GetName(std::uint32_t index) = 0;
  virtual std::u16string GetPath(std::uint32_t index) = 0;
  // Kind << 16 | flags.
  virtual std::uint32_t GetFlags(std::uint32_t index) = 0;
};

class MoverContainerObjectsList : public ObjectsList {
 public:
  explicit MoverContainerObjectsList(ObjectsStore& store) : store_(store) {}
  std::uint32_t SetFilter(std::uint32_t mask) override;
  std::uint32_t Count() override { return static_cast<std::uint32_t>(index_.size()); }
  std::u16string GetDirectory(std::uint32_t index) override;
  std::u16string GetName(std::uint32_t index) override;
  std::u16string GetPath(std::uint32_t index) override;
  std::uint32_t GetFlags(std::uint32_t index) override;

 private:
  const StoreEntry* At(std::uint32_t index);

  ObjectsStore& store_;
  std::uint32_t mask_ = 0;
  bool built_ = false;
  std::vector<std::uint32_t> index_;
};

// Sums over the store's entries: allocated and needed bytes.
struct ByteSums {
  std::uint64_t allocated = 0;
  std::uint64_t needed = 0;
  void Add(const ObjectInfo& info) {
    allocated += info.allocated;
    needed += info.needed;
  }
};

class ObjectsStore {
 public:
  ObjectsStore();
  ~ObjectsStore();

  // The index of a directory path, added when new. Paths are told apart by
  // their whole text.
  std::uint32_t DirectoryIndex(const std::u16string& path);
  const std::u16string& DirectoryPath(std::uint32_t index) const { return directories_[index]; }
  std::size_t DirectoryCount() const { return directories_.size(); }

  void Add(const std::u16string& sourceDirectory, const std::u16string& name,
           const std::u16string& destinationDirectory, const ObjectInfo& info, std::uint32_t state);

  // Entries in processing order: compressed files, plain files, hard-linked
  // files (those with every name gathered first, by file id), directories.
  std::uint32_t EntryCount() const { return entryCount_; }
  const StoreEntry& Entry(std::uint32_t position);
  // The next entry at or after the cursor that may be handed out; its
  // position, or -1 when there is none.
  std::int64_t NextWaiting();
  void SetState(std::uint32_t position, std::uint32_t state);

  std::uint32_t SparseCount() const { return sparse_; }
  std::uint32_t LinkCount() const { return links_; }
  std::uint32_t EncryptedCount() const { return encrypted_; }
  std::uint32_t CompressedCount() const { return compressed_; }
  std::uint32_t NotOpenedCount() const { return notOpened_; }
  std::uint32_t ProblemCount() const { return problems_; }
  std::uint32_t FinishedCount() const { return finished_; }

  // Sums: every entry; entries that are not link entries; entries with more
  // than one name but no file id; the first name of each hard-linked file;
  // the same for files of which not every name was gathered.
  const ByteSums& All() { return all_; }
  const ByteSums& Unlinked() { return unlinked_; }
  const ByteSums& LinkedWithoutId() { return linkedWithoutId_; }
  const ByteSums& LinkGroups() {
    Settle();
    return groups_;
  }
  const ByteSums& IncompleteGroups() {
    Settle();
    return incomplete_;
  }

  ObjectsList* GetObjectsList();

  static bool IsLinkEntry(const ObjectInfo& info) {
    return info.kind != ObjectKind::kDirectory && info.linkCount != 1 && info.fileId != 0;
  }

 private:
  struct NameCount {
    std::uint32_t seen = 0;
    std::uint32_t linkCount = 0;
  };
  // Sorts the hard-linked files and sums their groups when entries came in.
  void Settle();
  StoreEntry& At(std::uint32_t position);
  static bool IsProblem(std::uint32_t state) { return state >= 2 && state <= 10; }
  static bool IsFinished(std::uint32_t state) { return state == 1 || (state >= 3 && state <= 9); }

  std::unique_ptr<ObjectsList> report_;
  std::map<std::uint64_t, NameCount> linkNames_;
  std::unordered_map<std::u16string, std::uint32_t> directoryIndex_;
  std::vector<std::u16string> directories_;
  std::vector<StoreEntry> plain_, compressedFiles_, linked_, directoryEntries_;
  std::uint32_t sparse_ = 0, links_ = 0, encrypted_ = 0, compressed_ = 0, notOpened_ = 0;
  bool dirty_ = false;
  std::uint32_t problems_ = 0, finished_ = 0, entryCount_ = 0;
  ByteSums all_, unlinked_, linkedWithoutId_, groups_, incomplete_;
  std::uint32_t cursor_ = 0;
};

// The options a list reads from its owner.
struct ListOptions {
  bool fullSize = false;     // count a file's whole length, not its size on disk
  bool trackLinks = false;   // move the second names of a file as hard links
  bool copySecurity = false;
};

// Hands the gathered objects out one at a time, steps their movers and keeps
// the outcomes.
class SimpleMoverList {
 public:
  SimpleMoverList(Mounter* source, Mounter* destination, const ListOptions* options);
  virtual ~SimpleMoverList();

  std::uint32_t SparseCount() const { return store_.SparseCount(); }
  std::uint32_t LinkCount() const { return store_.LinkCount(); }
  std::uint32_t EncryptedCount() const { return store_.EncryptedCount(); }
  std::uint32_t CompressedCount() const { return store_.CompressedCount(); }
  std::uint32_t NotOpenedCount() const { return store_.NotOpenedCount(); }
  ObjectsList* GetObjectsList() { return store_.GetObjectsList(); }
  std::uint32_t ProblemCount() const { return store_.ProblemCount(); }
  std::uint32_t FinishedCount() const { return store_.FinishedCount(); }
  std::uint32_t EntryCount() const { return store_.EntryCount(); }
  // Symbolic links that stayed because the destination cannot hold any.
  std::uint32_t RefusedSymbolicLinks() const { return refusedSymbolicLinks_; }
  // Destination paths of files (or copies of earlier runs) kept under a
  // temporary name (see MoverObjectBase::KeptTemporaries).
  const std::vector<std::u16string>& KeptTemporaries() const { return keptTemporaries_; }
  std::uint64_t GatheredAllocated() const { return gatheredAllocated_; }
  virtual std::uint64_t GetAllocatedTotal() = 0;
  virtual std::uint64_t GetNeededTotal() = 0;
  std::uint64_t GetMovedTotal() const { return movedTotal_ + currentDone_; }
  virtual std::uint64_t GetExtraAllocated() = 0;
  virtual std::uint64_t GetExtraNeeded() = 0;
  bool CopySecurity() const { return options_->copySecurity; }
  bool FullSize() const { return options_->fullSize; }

  // Examines the object and stores it.
  void AddObject(const std::u16string& sourceDirectory, const std::u16string& name,
                 const std::u16string& destinationDirectory);
  // An object the gathering could not look at or read through (state 8):
  // it stays, and the operations do not start.
  void AddUnreadable(const std::u16string& sourceDirectory, const std::u16string& name,
                     const std::u16string& destinationDirectory, std::uint32_t kind);
  // A folder the gathering took objects from (or would have: a chosen path
  // that is gone from the source), with the folder its objects go to. Copies
  // that moves of earlier runs left there are taken up before the first
  // object moves, whether or not any object of the folder is in the store.
  void AddGatheredFolder(const std::u16string& sourceDirectory, const std::u16string& destinationDirectory);
  // One step of the current object (the next one when there is none); false
  // once every object has had its turn.
  bool Step();
  // The moves stop before every object had its turn: the object on the move
  // goes back whole to the source (or stays whole on the destination) and
  // its entry records that it stayed for lack of room (or that it moved);
  // when it can do neither, its entry records the failed put-back.
  void Stop();
  std::uint32_t ListStatusValue() const { return listStatus_; }
  MoverObjectBase* CurrentMover() { return mover_.get(); }
  ObjectsStore& Store() { return store_; }

 protected:
  virtual std::unique_ptr<MoverObjectBase> CreateMover(const StoreEntry& entry) = 0;
  std::unique_ptr<MoverObjectBase> CreateByType(const StoreEntry& entry);

  Mounter* source_;
  Mounter* destination_;
  ObjectsStore store_;

 private:
  void NextMover();
  void RecordOutcome();
  // Takes over the current mover's kept copies.
  void CollectKept();
  // Copies left in the entry's destination folder (and, for a folder, in
  // the folder it becomes) by moves whose source is gone are taken up, once
  // per folder.
  void ResolveOrphansFor(const StoreEntry& entry);
  // The same for one source folder and its destination folder.
  void ResolveFolder(const std::u16string& sourceDirectory, const std::u16string& destinationDirectory);
  // Copies kept on the destination for objects of `sourceDirectory`: the
  // folder and those above it stay on the source, so that the next run
  // gathers them and looks at their destination folders again.
  void HoldSourceFolder(const std::u16string& sourceDirectory);

  std::int64_t position_ = -1;  // the current entry
  std::unique_ptr<MoverObjectBase> mover_;
  bool more_ = true;
  std::uint32_t listStatus_ = ListStatus::kReady;
  std::uint64_t movedTotal_ = 0;
  std::uint64_t currentDone_ = 0;
  std::uint64_t gatheredAllocated_ = 0;
  std::uint32_t refusedSymbolicLinks_ = 0;
  std::vector<std::u16string> keptTemporaries_;
  TemporaryIndex temporaries_;
  std::set<std::u16string> orphansResolved_;  // destination folders looked at
  std::vector<std::pair<std::u16string, std::u16string>> gatheredFolders_;  // not looked at yet
  std::set<std::u16string> heldFolders_;  // source folders that must stay (with their separator)
  bool directAccess_ = false;
  const ListOptions* options_;
};

class SimpleMoverListCheckFlags : public SimpleMoverList {
 public:
  using SimpleMoverList::SimpleMoverList;
};

// Every name of a hard-linked file is moved as a file of its own.
class SimpleMoverListWithoutHardLink : public SimpleMoverListCheckFlags {
 public:
  using SimpleMoverListCheckFlags::SimpleMoverListCheckFlags;
  std::uint64_t GetAllocatedTotal() override { return store_.All().allocated; }
  std::uint64_t GetNeededTotal() override { return store_.All().needed; }
  std::uint64_t GetExtraAllocated() override;
  std::uint64_t GetExtraNeeded() override;

 protected:
  std::unique_ptr<MoverObjectBase> CreateMover(const StoreEntry& entry) override { return CreateByType(entry); }
};

// The second and later names of a file become hard links to its first name.
class SimpleMoverListWithHardLink : public SimpleMoverListCheckFlags {
 public:
  using SimpleMoverListCheckFlags::SimpleMoverListCheckFlags;
  std::uint64_t GetAllocatedTotal() override { return store_.Unlinked().allocated + store_.LinkGroups().allocated; }
  std::uint64_t GetNeededTotal() override { return store_.Unlinked().needed + store_.LinkGroups().needed; }
  std::uint64_t GetExtraAllocated() override {
    return store_.LinkedWithoutId().allocated + store_.IncompleteGroups().allocated;
  }
  std::uint64_t GetExtraNeeded() override {
    return store_.LinkedWithoutId().needed + store_.IncompleteGroups().needed;
  }

 protected:
  std::unique_ptr<MoverObjectBase> CreateMover(const StoreEntry& entry) override;

 private:
  std::map<std::uint64_t, std::u16string> firstNames_;
};

// The interface of the gathering and stepping lists.
class MoverList : public virtual Mover {
 public:
  virtual void AddPath(const std::u16string& path) = 0;
  virtual void AddExclusion(const std::u16string& path) = 0;
  virtual std::uint32_t GetStatus() = 0;
};

// Gathers the objects of the chosen paths (or of a whole volume) and moves
// them one step at a time.
class MoverListImpl : public MoverList {
 public:
  MoverListImpl(Mounter* source, Mounter* destination);
  ~MoverListImpl() override;

  void AddPath(const std::u16string& path) override { paths_.push_back(path); }
  void AddExclusion(const std::u16string& path) override { exclusions_.push_back(path); }
  std::uint32_t GetStatus() override { return status_; }
  virtual bool IsWholeVolume() { return false; }
  virtual void SetDestinationFolder(const std::u16string& folder) { destinationFolder_ = folder; }
  // A new, empty list in place of the current one.
  virtual void CreateList();

  double GetWeight() override { return 3.0; }
  void SetWeight(double) override {}
  // Gathers the objects; false (status 2) when the source root cannot be
  // read.
  bool Start() override;
  // One step of the current object.
  bool Step() override;
  // Ends the moves with the current object put back whole.
  void StopMoving() {
    if (list_) list_->Stop();
  }
  // 512-byte units.
  std::uint64_t GetTotalBytes() override;
  std::uint64_t GetDoneBytes() override;

  SimpleMoverList* List() { return list_.get(); }
  ListOptions& Options() { return options_; }
  void SetStatus(std::uint32_t status) { status_ = status; }

 protected:
  void SetVolumes(Mounter* source, Mounter* destination) {
    source_ = source;
    destination_ = destination;
  }
  std::uint32_t status_ = ListStatus::kNew;
  std::unique_ptr<SimpleMoverList> list_;
  Mounter* source_;
  Mounter* destination_;
  ListOptions options_;

 private:
  // False when the root cannot be opened or read through.
  bool GatherRoot();
  void Gather(const std::u16string& path, const std::u16string& destinationDirectory);
  bool Excluded(const std::u16string& path) const;
  std::u16string JoinDestination(const std::u16string& directory, const std::u16string& tail);

  std::vector<std::u16string> paths_;
  std::vector<std::u16string> exclusions_;
  std::u16string destinationFolder_;
};

}  // namespace parter_operation
