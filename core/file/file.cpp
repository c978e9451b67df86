/*
 * Supplies the error helpers of the file layer and the shared behaviour of the file interfaces.
 * The exact-count Read and Write build on the virtual overloads that report how much was done, and
 * turn a short count into an error. Operations without an implementation record "not supported"
 * only if no failure is pending, so the first error survives.
 */
#include "core/file/file.h"

#include "core/common/message_catalog.h"
#include "messages/core_file.h"

const char16_t* FileText(Common::MessageId id) {
  // FilePipeClosed and ids of other tables have no text here.
  for (const Common::IdText& row : Msg::IdTexts::core_file) {
    if (row.id == id) return Common::LocalizeText(row.text);
  }
  return nullptr;
}

Common::Error MakeFileError(const Common::ErrorLocation& where, Common::MessageId id) {
  const char16_t* text = FileText(id);
  if (!text) return Common::Error::ErrorNoText(where, id);
  return Common::Error(where, id, text);
}

void RecordFileError(file_object& object, const Common::ErrorLocation& where, Common::MessageId id) {
  object.SetError(MakeFileError(where, id));
}

file_object::~file_object() = default;

void file_object::IOCTL(ControlBlock*) {
  if (!Failed()) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
}

Common::Error file_object::TakeError() noexcept {
  // Moving alone need not leave the source empty, so the member is reset explicitly.
  Common::Error e = std::move(error);
  error = Common::Error();
  return e;
}

void i_file::Read(void* buffer, std::uint32_t count) {
  if (Failed()) return;
  std::uint32_t done = 0;
  Read(buffer, count, done);
  // Getting 6 of 10 bytes without a failure records the end of file; a count of 0 passes, and a
  // failure from the inner call keeps its own error.
  if (!Failed() && done < count) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileEndOfFile);
}

void o_file::Write(const void* buffer, std::uint32_t count) {
  if (Failed()) return;
  std::uint32_t done = 0;
  Write(buffer, count, done);
  if (!Failed() && done < count) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileDiskFull);
}

std::uint64_t raccess_file::GetSize() {
  // SeekCurrent(0) only reports the position. At position 10 of a 100-byte file, SeekEnd(0) yields
  // 100 and SeekSet(10) goes back.
  const std::uint64_t position = SeekCurrent(0);
  const std::uint64_t size = SeekEnd(0);
  SeekSet(static_cast<std::int64_t>(position));
  return size;
}

void raccess_file::Unlock(std::uint64_t, std::uint64_t) {
  if (!Failed()) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
}

void ri_file::LockShared(std::uint64_t, std::uint64_t, bool) {
  if (!Failed()) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
}

void ro_file::LockExclusive(std::uint64_t, std::uint64_t, bool) {
  if (!Failed()) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
}
