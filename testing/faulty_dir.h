// A host folder that fails where a disk or a file system could: the writes or
// the flush of the files it creates (or of the files it opens for writing,
// with `openedFileFault`), and its renames, each by a code given per call.
// Subfolders opened through it fail the same way.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/file/posix_dir.h"

namespace testkit {

class FaultyDir : public posix_dir {
 public:
  enum class FileFault { None, Write, Flush };

  using posix_dir::posix_dir;
  using posix_dir::OpenDir;

  i_dir* OpenDir(const char16_t* name) override {
    std::string sub;
    if (!PathToUtf8(name, sub)) return posix_dir::OpenDir(name);
    auto* dir = new FaultyDir(NativePath() + "/" + sub);
    dir->fileFault = fileFault;
    dir->openedFileFault = openedFileFault;
    dir->renameFaults = renameFaults;
    dir->removeFirst = removeFirst;
    return dir;
  }
  rio_file* Create(const char16_t* name, bool share, const security_source* security) override {
    rio_file* file = posix_dir::Create(name, share, security);
    return file && fileFault != FileFault::None ? new FaultyFile(file, fileFault) : file;
  }
  using posix_dir::OpenIO;
  rio_file* OpenIO(const char16_t* name, bool share) override {
    rio_file* file = posix_dir::OpenIO(name, share);
    return file && openedFileFault != FileFault::None ? new FaultyFile(file, openedFileFault) : file;
  }
  // The n-th rename fails with renameFaults[n] unless that is 0. With
  // `removeFirst` a failing rename first removes the entry of the new name,
  // as a file system that replaces by removing the old entry first.
  void Rename(const char16_t* oldName, const char16_t* newName) override {
    const std::size_t call = renames++;
    if (call < renameFaults.size() && renameFaults[call] != 0) {
      if (removeFirst) posix_dir::Remove(newName);
      return RecordFileError(*this, CORVANE_HERE, renameFaults[call]);
    }
    posix_dir::Rename(oldName, newName);
  }

  FileFault fileFault = FileFault::None;
  FileFault openedFileFault = FileFault::None;
  std::vector<Common::MessageId> renameFaults;
  bool removeFirst = false;
  std::size_t renames = 0;

 private:
  // A write stores half of its bytes, then fails (a disk that fills up); a
  // flush fails without touching the file.
  class FaultyFile : public rio_file {
   public:
    FaultyFile(rio_file* inner, FileFault fault) : inner_(inner), fault_(fault) {}
    using i_file::Read;
    using o_file::Write;
    void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override { inner_->Read(buffer, count, done); }
    void Write(const void* buffer, std::uint32_t count, std::uint32_t& done) override {
      done = 0;
      if (Failed()) return;
      if (fault_ == FileFault::Write) {
        inner_->Write(buffer, count / 2, done);
        return RecordFileError(*this, CORVANE_HERE, Msg::Id::FileDiskFull);
      }
      inner_->Write(buffer, count, done);
    }
    void Flush() override {
      if (fault_ == FileFault::Flush) return RecordFileError(*this, CORVANE_HERE, Msg::Id::FileWriteError);
      inner_->Flush();
    }
    void Truncate(std::uint64_t size) override { inner_->Truncate(size); }
    std::uint64_t SeekSet(std::int64_t offset) override { return inner_->SeekSet(offset); }
    std::uint64_t SeekCurrent(std::int64_t offset) override { return inner_->SeekCurrent(offset); }
    std::uint64_t SeekEnd(std::int64_t offset) override { return inner_->SeekEnd(offset); }

   private:
    std::unique_ptr<rio_file> inner_;
    FileFault fault_;
  };
};

}  // namespace testkit
