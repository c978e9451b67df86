// The file interface family. Every file the engine reads or writes, whatever
// serves it, is reached through these small interfaces, joined by virtual
// inheritance over one file_object that holds the object's last error.
//
// Error convention: a failing operation stores a Common::Error (facility 4) in
// the object and returns its neutral result; it never throws. For files the
// stored error is sticky: every later operation returns at once.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "messages/core_file_ids.h"  // the layer's error ids, Msg::Id::File…

// A control block starts with a code of four ASCII letters, stored
// little-endian ("GSEC" in memory is 0x43455347).
constexpr std::uint32_t MakeControlCode(const char (&tag)[5]) {
  return std::uint32_t(std::uint8_t(tag[0])) | std::uint32_t(std::uint8_t(tag[1])) << 8 |
         std::uint32_t(std::uint8_t(tag[2])) << 16 | std::uint32_t(std::uint8_t(tag[3])) << 24;
}

struct ControlBlock {
  std::uint32_t code = 0;
};

class file_object {
 public:
  file_object() = default;
  file_object(const file_object&) = delete;
  file_object& operator=(const file_object&) = delete;
  virtual ~file_object();
  // Control requests; an object that does not know the code records "not
  // supported" (unless a failure is already pending).
  virtual void IOCTL(ControlBlock* control);

  // True while the stored error holds a failure (a record with id 0 is none).
  bool Failed() const noexcept { return error.HasError(); }
  const Common::Error& LastError() const noexcept { return error; }
  // Hands the stored error to the caller and leaves the object without one.
  Common::Error TakeError() noexcept;
  void SetError(Common::Error e) noexcept { error = std::move(e); }
  void ClearError() noexcept { error = Common::Error(); }

  Common::Error error;
};

class i_file : public virtual file_object {
 public:
  // Copies up to `count` bytes at the position; `done` 0 means the end.
  virtual void Read(void* buffer, std::uint32_t count, std::uint32_t& done) = 0;
  // Reads exactly `count` bytes; a short read records 0x40002.
  void Read(void* buffer, std::uint32_t count);
};

class o_file : public virtual file_object {
 public:
  virtual void Write(const void* buffer, std::uint32_t count, std::uint32_t& done) = 0;
  virtual void Flush() {}
  // Writes exactly `count` bytes; a short write records 0x40004.
  void Write(const void* buffer, std::uint32_t count);
};

class sized_file : public virtual file_object {
 public:
  virtual std::uint64_t Rewind() = 0;
  virtual std::uint64_t GetSize() = 0;
};

class si_file : public i_file, public virtual sized_file {};

class raccess_file : public virtual sized_file {
 public:
  virtual std::uint64_t SeekSet(std::int64_t offset) = 0;
  virtual std::uint64_t SeekCurrent(std::int64_t offset) = 0;
  virtual std::uint64_t SeekEnd(std::int64_t offset) = 0;
  virtual void Unlock(std::uint64_t offset, std::uint64_t length);

  std::uint64_t Rewind() override { return SeekSet(0); }
  // The size from SeekEnd, with the position put back where it was.
  std::uint64_t GetSize() override;
  std::uint64_t GetPosition() { return SeekCurrent(0); }
};

class ri_file : public si_file, public virtual raccess_file {
 public:
  virtual void LockShared(std::uint64_t offset, std::uint64_t length, bool wait);
};

class ro_file : public o_file, public virtual raccess_file {
 public:
  // The file ends at `size`; the position does not change.
  virtual void Truncate(std::uint64_t size) = 0;
  virtual void LockExclusive(std::uint64_t offset, std::uint64_t length, bool wait);
};

class rio_file : public ri_file, public ro_file {};

// The catalogue text of a file-layer message (null for ids without text).
const char16_t* FileText(Common::MessageId id);

// Records `id` with its catalogue text in `object` (helper of the implementations).
void RecordFileError(file_object& object, const Common::ErrorLocation& where, Common::MessageId id);
Common::Error MakeFileError(const Common::ErrorLocation& where, Common::MessageId id);

// Reads an input through a buffer of its own (the XML reader's input). Only
// Read and the stored error are used; a read error of the underlying file is
// moved into this object.
template <typename Char>
class buf_ifile : public i_file {
 public:
  explicit buf_ifile(i_file& source) : source_(source) {}
  using i_file::Read;
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
    done = 0;
    if (Failed()) return;
    source_.Read(buffer, count, done);
    if (source_.Failed()) {
      SetError(source_.LastError());
      done = 0;
    }
  }

 private:
  i_file& source_;
};
