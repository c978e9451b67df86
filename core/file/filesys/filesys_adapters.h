// The adapters through which the engine uses a mounted volume with the common
// file interfaces: a driver's file object as an rio_file, its iterator object
// as an i_dir::iterator, and the iterator that stands on a volume's root.
// Adapters never throw: every call into the driver runs under the driver's
// objectLock and a ScopedNewHandler, and a raised error becomes the adapter's
// last error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/file/dir.h"
#include "core/file/filesys/filesys.h"

// Serves a file object as a file of the read-write family. The sharing rules
// are kept in the file object's counters: an unshared writer excludes every
// other opener, a shared writer excludes unshared openers, and a reader is
// refused while an unshared writer, or any writer when the reader itself does
// not share, holds the file.
class FileSystemDriver::FileReference : public rio_file {
 public:
  // Raises 0x40007 when the sharing rules refuse the open; the file object is
  // then deleted unless someone else holds it. Called under objectLock.
  static FileReference* Create(FileSystemDriver* driver, FileObject* file, bool writable, bool shared);
  ~FileReference() override;

  using i_file::Read;
  using o_file::Write;
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override;
  void Write(const void* buffer, std::uint32_t count, std::uint32_t& done) override;
  // Writes back every file open for writing and every dirty buffer of the volume.
  void Flush() override;
  void Truncate(std::uint64_t size) override;
  std::uint64_t Rewind() override { return SeekSet(0); }
  std::uint64_t GetSize() override;
  std::uint64_t SeekSet(std::int64_t offset) override;
  std::uint64_t SeekCurrent(std::int64_t offset) override;
  std::uint64_t SeekEnd(std::int64_t offset) override;
  void IOCTL(ControlBlock* control) override;

  FileObject* Object() const { return file_; }
  // The pending read-ahead window (empty when both are 0).
  std::uint64_t ReadAheadOffset() const { return readAheadOffset_; }
  std::uint64_t ReadAheadLength() const { return readAheadLength_; }

 private:
  FileReference(FileSystemDriver* driver, FileObject* file, bool writable, bool shared);
  // Runs a call into the driver; false (error recorded) when it failed or an
  // error was already held.
  template <typename F>
  bool Call(F&& call);
  void ReadDirect(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& done);
  void ReadAhead(std::uint64_t offset, std::uint64_t length);

  FileSystemDriver* driver_;
  FileObject* file_;
  bool writable_;
  bool shared_;
  std::uint64_t position_ = 0;
  std::uint64_t readAheadOffset_ = 0;
  std::uint64_t readAheadLength_ = 0;
};

// An iterator of the volume, with the driver object behind it.
class FileSystemDriver::IteratorBase : public i_dir::iterator {
 public:
  // The object the iterator stands on; null for one that has none.
  virtual IteratorObject* GetObject() = 0;
};

// Owns one iterator object until the end is reached, an error is raised in it
// or the adapter goes. Getters keep calling the object while an error is
// held; once ended they record 0x40002 and answer the neutral value.
class FileSystemDriver::IteratorReference : public IteratorBase {
 public:
  // A null object gives an iterator that has ended already.
  static IteratorReference* Create(FileSystemDriver* driver, IteratorObject* object);
  ~IteratorReference() override;

  void Next() override;
  file_identifier* GetIdentifier() override;
  std::u16string FileName() override;
  std::u16string ShortName() override;
  std::uint64_t Size() override;
  std::uint64_t SizeOnDisk() override;
  int FileType() override;
  std::int64_t ModificationTime() override;
  std::int64_t StatusChangeTime() override;
  std::int64_t CreationTime() override;
  std::int64_t AccessTime() override;
  int DOSAttributes() override;
  int UnixPermissions() override;
  bool IsHidden() override;
  int HardLinkCount() override;
  std::uint64_t InodeId() override;
  int OwnerID() override;
  int GroupID() override;
  int DeviceMajor() override;
  int DeviceMinor() override;
  std::u16string SymbolicLinkTarget() override;
  // Raises 0x40002 once the iterator has ended.
  IteratorObject* GetObject() override;
  void IOCTL(ControlBlock* control) override;

 private:
  IteratorReference(FileSystemDriver* driver, IteratorObject* object);
  template <typename T, typename F>
  T Get(T neutral, F&& call);
  void End(const Common::ErrorLocation& where);

  FileSystemDriver* driver_;
  IteratorObject* object_;
};

// The iterator that stands on a volume's root itself.
class FileSystemDriver::RootSelfIterator : public IteratorBase {
 public:
  RootSelfIterator(std::uint64_t id, std::u16string name) : id_(id), name_(std::move(name)) {}
  void Next() override;
  file_identifier* GetIdentifier() override { return new the_identifier(nullptr, nullptr, 0); }
  std::u16string FileName() override { return name_; }
  std::uint64_t Size() override { return 0; }
  int FileType() override { return FileType::kFixedDrive; }
  std::uint64_t InodeId() override { return id_; }
  IteratorObject* GetObject() override { return nullptr; }

 private:
  std::uint64_t id_;
  std::u16string name_;
};

// The frame both directory adapters (Windows and POSIX semantics) put around a
// call into their driver, and the requests they serve alike. `resolve` gives
// the adapter's own directory object; it runs under the lock.
class DirectoryAdapterCalls {
 public:
  using Resolve = std::function<FileSystemDriver::DirectoryObject*()>;

  DirectoryAdapterCalls(file_object& self, FileSystemDriver* driver) : self_(self), driver_(driver) {}

  // Runs `call` under objectLock and a ScopedNewHandler; records its error on
  // the adapter (or clears the last one) and answers whether it succeeded.
  template <typename F>
  bool Run(F&& call) {
    Common::Error e;
    {
      Common::ScopedLock lock(&driver_->ObjectLock());
      e = ScopedNewHandler::Run(std::forward<F>(call));
    }
    if (e.HasError()) {
      self_.SetError(std::move(e));
      return false;
    }
    self_.ClearError();
    return true;
  }

  rio_file* Open(const Resolve& resolve, const file_identifier* id, bool writable, bool share);
  rio_file* Open(const Resolve& resolve, i_dir::iterator* it, bool writable, bool share);
  i_dir::iterator* Iterate(const Resolve& resolve, const file_identifier* id);
  // The entry of that name (already checked by the adapter).
  i_dir::iterator* Iterate(const Resolve& resolve, const std::u16string& name);
  // Over all entries; null for an empty directory.
  i_dir::iterator* Iterate(const Resolve& resolve);
  int CompareIdentifiers(const file_identifier* a, const file_identifier* b);
  // The three sizes, all 0 when the driver fails.
  void DriveSize(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available);

 private:
  file_object& self_;
  FileSystemDriver* driver_;
};
