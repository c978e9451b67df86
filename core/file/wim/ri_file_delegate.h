// Readable files that forward to another readable file. The archive file of
// a WIM resource is shared by every resource opened from it; each resource
// reader reaches it through its own holder, so an error of one reader's
// reads stays that reader's.
#pragma once

#include <cstdint>
#include <memory>

#include "core/file/file.h"

// Forwards read, size, position, seeks, locks and unlock to Delegate() unless
// an error is pending (then the operation does nothing); after each forwarded
// call the delegate's error becomes this file's own.
class ri_file_delegate_base : public ri_file {
 public:
  using i_file::Read;
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override;
  std::uint64_t Rewind() override;
  std::uint64_t GetSize() override;
  std::uint64_t SeekSet(std::int64_t offset) override;
  std::uint64_t SeekCurrent(std::int64_t offset) override;
  std::uint64_t SeekEnd(std::int64_t offset) override;
  void LockShared(std::uint64_t offset, std::uint64_t length, bool wait) override;
  void Unlock(std::uint64_t offset, std::uint64_t length) override;

 protected:
  virtual ri_file& Delegate() = 0;
  // Takes the delegate's error as this file's own.
  void TakeDelegateError();

 private:
  // Runs `call` on the delegate unless an error is pending (then answers
  // `neutral`), and takes the delegate's error.
  template <typename Call>
  std::uint64_t Forward(Call call, std::uint64_t neutral = 0) {
    if (Failed()) return neutral;
    const std::uint64_t result = call(Delegate());
    TakeDelegateError();
    return result;
  }
};

// Keeps a shared reference to the file it forwards to.
class ri_file_delegate_holder : public ri_file_delegate_base {
 public:
  explicit ri_file_delegate_holder(std::shared_ptr<ri_file> file);

 protected:
  ri_file& Delegate() override { return *file_; }

 private:
  std::shared_ptr<ri_file> file_;
};
