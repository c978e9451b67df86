#include "core/file/copy.h"

#include <memory>
#include <vector>

#include "core/common/win/thread_win.h"
#include "core/file/backup_pipe.h"
#include "core/file/utils.h"

namespace {

// The backing-up side's view of the caller's callback: it asks and may
// cancel, but progress comes from the restoring side only.
class NullBackupCallback : public backup_callback {
 public:
  explicit NullBackupCallback(backup_callback* wrapped) : wrapped_(wrapped) {}
  void Progress(std::uint64_t) override {}
  bool IsCancelled() override { return ::IsCancelled(wrapped_); }
  int AskError(const Common::Error& error, const char16_t* path) override {
    return ::AskError(wrapped_, error, path);
  }

 private:
  backup_callback* wrapped_;
};

// Progress of one level: the finished sizes plus the current entry's bytes,
// the latter never above the entry's size.
class BackupSizeAccumulator : public advanced_copy_callback {
 public:
  explicit BackupSizeAccumulator(advanced_copy_callback* wrapped) : wrapped_(wrapped) {}
  void Progress(std::uint64_t done) override {
    if (itemSize_ != 0 && done > itemSize_) done = itemSize_;
    wrapped_->Progress(completed_ + done);
  }
  bool IsCancelled() override { return wrapped_->IsCancelled(); }
  int AskError(const Common::Error& error, const char16_t* path) override { return wrapped_->AskError(error, path); }
  void SetCurrentItem(const std::u16string& path) override { wrapped_->SetCurrentItem(path); }
  void SetItemSize(std::uint64_t size) override { itemSize_ = size; }
  void FinishItem() override {
    if (itemSize_ != 0) wrapped_->Progress(completed_ + itemSize_);
  }
  void AddCompleted(const std::uint64_t* size) override { completed_ += *size; }

 private:
  advanced_copy_callback* wrapped_;
  std::uint64_t itemSize_ = 0;
  std::uint64_t completed_ = 0;
};

struct BackupJob {
  i_dir* source;
  const file_identifier* entry;
  FileWriterImpl* writer;
  backup_callback* callback;
  std::uint32_t flags;
  Common::Error result;
};

std::uint32_t RunBackupJob(void* argument) {
  auto* job = static_cast<BackupJob*>(argument);
  job->result = BackupFile(job->source, job->entry, {job->writer, job->callback, job->flags});
  // A failed backup must not look like a complete one to the restore side.
  if (job->result.HasError()) job->writer->Abort();
  else job->writer->Close();
  return 0;
}

bool IsPipeClosed(const Common::Error& e) {
  if (e.GetCode() == Msg::Id::FilePipeClosed) return true;
  const Common::ErrorRecord* head = e.Head();
  return head && head->cause && head->cause->messageId == Msg::Id::FilePipeClosed;
}

}  // namespace

Common::Error CopyEntryThroughPipe(i_dir* source, const file_identifier* entry, o_dir* target,
                                   const char16_t* targetName, bool replaceSafely, bool* restartNeeded,
                                   backup_callback* callback, std::uint32_t restoreFlags,
                                   std::uint32_t backupFlags) {
  try {
    BackupPipeChannel channel;
    FileWriterImpl writer(channel);
    FileReaderImpl reader(channel);
    NullBackupCallback backupSide(callback);
    BackupJob job{source, entry, &writer, callback ? &backupSide : nullptr, backupFlags, {}};
    Common::Error restored;
    {
      Common::Thread thread(RunBackupJob, &job);
      restored = RestoreFile(target, targetName, {&reader, callback, restoreFlags}, replaceSafely, restartNeeded);
      // A restore that stopped early lets the backup side's next transfer fail.
      if (reader.Ready()) reader.Close();
      thread.Join();
    }
    // A backup that failed only because the restore stopped reading does not
    // hide the restore's own outcome.
    if (job.result.HasError() && !IsPipeClosed(job.result)) return job.result;
    return restored;
  } catch (const Common::Error& e) {
    return e;  // the channel's semaphores or the thread could not be made
  }
}

namespace {

constexpr std::uint32_t kLabelLength = 128;

class TreeCopier {
 public:
  TreeCopier(rio_dir* root, bool* restartNeeded, BackupSizeAccumulator* accumulator)
      : root_(root), restartNeeded_(restartNeeded), accumulator_(accumulator) {}

  Common::Error Copy(i_dir* source, rio_dir* target, bool topLevel);

 private:
  // True when `candidate` is a directory already on the path being copied
  // (`current` and the ones above it) or the root of the target: descending
  // into it would never end.
  bool IsOnCopyPath(i_dir* current, i_dir* candidate) {
    if (current->GetRelation(candidate) == 0) return true;
    for (i_dir* d : path_)
      if (d->GetRelation(candidate) == 0) return true;
    return root_->GetRelation(candidate) == 0;
  }

  Common::Error CopyDriveEntry(i_dir* source, rio_dir* target, i_dir::iterator* it, std::u16string& targetName);
  Common::Error CopyEntry(i_dir* source, rio_dir* target, i_dir::iterator* it, const std::u16string& targetName,
                          bool isDirectory);
  Common::Error Descend(i_dir* source, rio_dir* target, i_dir::iterator* it, const std::u16string& targetName);

  rio_dir* root_;
  bool* restartNeeded_;
  BackupSizeAccumulator* accumulator_;
  std::vector<i_dir*> path_;  // source directories being copied, outermost first
};

Common::Error TakeOr(file_object& object, Common::MessageId fallback, const Common::ErrorLocation& where) {
  Common::Error e = object.TakeError();
  return e.HasError() ? e : MakeFileError(where, fallback);
}

// The self type of a target directory, 0 when it cannot be told.
int SelfType(i_dir* dir) {
  std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
  (void)dir->TakeError();  // no self entry only means "not a plain directory"
  if (!self || self->Failed()) return 0;
  return self->FileType();
}

// Drives, shares, mount points and directory links of the source become plain
// directories of the target, named after the drive and the target's label.
Common::Error TreeCopier::CopyDriveEntry(i_dir* source, rio_dir* target, i_dir::iterator* it,
                                         std::u16string& targetName) {
  const int targetType = SelfType(target);
  if (targetType == FileType::kDirectory) {
    std::unique_ptr<i_dir> probe(source->OpenDir(it));
    if (!probe) return {};  // step 7 reports the source's failure
    char16_t label[kLabelLength] = {};
    target->GetVolumeLabel(label, kLabelLength);
    (void)target->TakeError();  // a target without a label names the directory after the drive
    const std::u16string name = MakeMountDirName(it->FileName().c_str(), it->DisplayName().c_str(), label);
    target->CreateDir(name.c_str(), nullptr);
    Common::Error e = target->TakeError();
    if (e.HasError() && e.GetCode() != Msg::Id::FileExists) return e;
    targetName = name;
  } else if (it->FileType() == FileType::kFixedDrive && targetType == FileType::kFixedDrive) {
    std::unique_ptr<i_dir::iterator> self(target->GetSelfIterator());
    (void)target->TakeError();
    if (self && !self->Failed() && !self->FileName().empty()) targetName = self->FileName();
  }
  return {};
}

Common::Error TreeCopier::CopyEntry(i_dir* source, rio_dir* target, i_dir::iterator* it,
                                    const std::u16string& targetName, bool isDirectory) {
  std::unique_ptr<BackupSizeAccumulator> item;
  if (accumulator_) item = std::make_unique<BackupSizeAccumulator>(accumulator_);
  const std::uint64_t size = isDirectory ? 0 : it->Size();
  if (item && !isDirectory) item->SetItemSize(size);
  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  if (!id) return TakeOr(*it, Msg::Id::FileNoMemory, CORVANE_HERE);
  bool restart = false;
  Common::Error e = CopyEntryThroughPipe(source, id.get(), target, targetName.c_str(), !isDirectory, &restart,
                                         item.get(), 0, 0);
  if (item && !isDirectory) {
    item->FinishItem();
    accumulator_->AddCompleted(&size);
  }
  if (restart && restartNeeded_) *restartNeeded_ = true;
  return e;
}

Common::Error TreeCopier::Descend(i_dir* source, rio_dir* target, i_dir::iterator* it,
                                  const std::u16string& targetName) {
  std::unique_ptr<i_dir> from(source->OpenDir(it));
  if (!from) {
    Common::Error e = MakeFileError(CORVANE_HERE, Msg::Id::FileOpenError);
    e.AddError(source->TakeError());
    return e;
  }
  if (IsOnCopyPath(source, from.get())) return {};  // a link back into the copy: skip it
  std::unique_ptr<i_dir> opened(target->OpenDir(targetName.c_str()));
  auto* to = dynamic_cast<rio_dir*>(opened.get());
  if (!to) {
    Common::Error e = MakeFileError(CORVANE_HERE, Msg::Id::FileOpenError);
    e.AddError(target->TakeError());
    return e;
  }
  // Never write through a target entry that leads elsewhere.
  if (SelfType(to) != FileType::kDirectory) return {};
  path_.push_back(source);
  Common::Error e = Copy(from.get(), to, false);
  path_.pop_back();
  if (e.HasError()) return e;

  // Writing the content changed the directory's modification time: give it
  // the source's times again.
  const std::int64_t modified = it->ModificationTime(), created = it->CreationTime();
  if (modified == 0 && created == 0) return {};
  EntryTimesBlock block;
  block.name = targetName.c_str();
  const std::int64_t t1 = modified != 0 ? modified : created;
  block.times = {t1, created, t1};
  target->IOCTL(&block);
  e = target->TakeError();
  return e.GetCode() == Msg::Id::FileNotSupported ? Common::Error() : e;
}

Common::Error TreeCopier::Copy(i_dir* source, rio_dir* target, bool topLevel) {
  std::unique_ptr<i_dir::iterator> it(source->GetIterator());
  std::unique_ptr<i_dir> sourceParent, targetParent;
  std::u16string singleName;
  if (topLevel) {
    sourceParent.reset(source->OpenDir(u".."));
    if (sourceParent && !source->Failed()) targetParent.reset(target->OpenDir(u".."));
    auto* targetParentRio = dynamic_cast<rio_dir*>(targetParent.get());
    if (targetParentRio && !target->Failed()) {
      std::unique_ptr<i_dir::iterator> targetSelf(target->GetSelfIterator());
      if (targetSelf && !targetSelf->Failed()) singleName = targetSelf->FileName();
      std::unique_ptr<i_dir::iterator> sourceSelf(singleName.empty() ? nullptr : source->GetSelfIterator());
      if (sourceSelf && !sourceSelf->Failed()) {
        // Copy the source directory itself as one entry onto the target.
        it = std::move(sourceSelf);
        source = sourceParent.get();
        target = targetParentRio;
      } else {
        singleName.clear();
      }
    }
    // Probing the parents is no failure of the copy.
    (void)source->TakeError();
    (void)target->TakeError();
  }
  const bool single = !singleName.empty();
  if (!it || it->Failed()) return it ? Common::Error() : source->TakeError();

  while (!it->Failed()) {
    if (accumulator_ && accumulator_->IsCancelled()) return MakeFileError(CORVANE_HERE, Msg::Id::FileCanceled);
    const int type = it->FileType();
    const bool isDirectory = type > FileType::kDirectory - 1;
    if (accumulator_) accumulator_->SetCurrentItem(source->GetPath() + it->FileName());
    std::u16string targetName = single ? singleName : it->FileName();

    Common::Error copied;
    if (type > FileType::kDirectory) {
      if (Common::Error e = CopyDriveEntry(source, target, it.get(), targetName); e.HasError()) return e;
    } else {
      bool skip = false;
      if (isDirectory) {
        std::unique_ptr<i_dir> existing(target->OpenDir(targetName.c_str()));
        (void)target->TakeError();  // usually there is none yet
        skip = existing && SelfType(existing.get()) != FileType::kDirectory;
      }
      if (skip) {
        // A link or mount point in the target: neither copied onto nor entered.
        if (single) return {};
        it->Next();
        continue;
      }
      copied = CopyEntry(source, target, it.get(), targetName, isDirectory);
    }
    if (isDirectory) {
      if (Common::Error e = Descend(source, target, it.get(), targetName); e.HasError()) return e;
    } else if (copied.HasError()) {
      return copied;
    }
    if (single) return {};
    it->Next();
  }
  return {};
}

}  // namespace

Common::Error AdvancedCopyDirs(i_dir* source, rio_dir* target, bool* restartNeeded,
                               advanced_copy_callback* callback) {
  if (!source || !target) return MakeFileError(CORVANE_HERE, Msg::Id::FileOpenError);
  std::unique_ptr<BackupSizeAccumulator> accumulator;
  if (callback) accumulator = std::make_unique<BackupSizeAccumulator>(callback);
  return TreeCopier(target, restartNeeded, accumulator.get()).Copy(source, target, true);
}
