/*
 * Passes file operations on to a wrapped file and lets the wrapper report that file's failures as
 * its own. Operations go through Forward, which expects a 64-bit result, so those without one
 * return 0.
 */
#include "core/file/wim/ri_file_delegate.h"

// Does nothing while the wrapped file has no error, so an error already held by the wrapper is not
// erased.
void ri_file_delegate_base::TakeDelegateError() {
  if (Delegate().Failed()) SetError(Delegate().LastError());
}

void ri_file_delegate_base::Read(void* buffer, std::uint32_t count, std::uint32_t& done) {
  // Set first, so a read that is not forwarded still reports zero bytes.
  done = 0;
  Forward([&](ri_file& f) {
    f.Read(buffer, count, done);
    return std::uint64_t{0};
  });
}

std::uint64_t ri_file_delegate_base::Rewind() {
  return Forward([](ri_file& f) { return f.Rewind(); });
}
std::uint64_t ri_file_delegate_base::GetSize() {
  return Forward([](ri_file& f) { return f.GetSize(); });
}
std::uint64_t ri_file_delegate_base::SeekSet(std::int64_t offset) {
  return Forward([=](ri_file& f) { return f.SeekSet(offset); });
}
std::uint64_t ri_file_delegate_base::SeekCurrent(std::int64_t offset) {
  return Forward([=](ri_file& f) { return f.SeekCurrent(offset); });
}
std::uint64_t ri_file_delegate_base::SeekEnd(std::int64_t offset) {
  return Forward([=](ri_file& f) { return f.SeekEnd(offset); });
}

void ri_file_delegate_base::LockShared(std::uint64_t offset, std::uint64_t length, bool wait) {
  Forward([=](ri_file& f) {
    f.LockShared(offset, length, wait);
    return std::uint64_t{0};
  });
}

void ri_file_delegate_base::Unlock(std::uint64_t offset, std::uint64_t length) {
  Forward([=](ri_file& f) {
    f.Unlock(offset, length);
    return std::uint64_t{0};
  });
}

// The checks use the member because the parameter is empty after the move.
ri_file_delegate_holder::ri_file_delegate_holder(std::shared_ptr<ri_file> file) : file_(std::move(file)) {
  // Without a file the holder stays failed, so nothing is ever forwarded.
  if (!file_) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileInvalidArgument);
    return;
  }
  // A file that had already failed before being wrapped makes the holder fail from the start.
  TakeDelegateError();
}
