// Defaults of the driver objects: what a driver does not support raises
// 0x4000E "The operation is not supported.".
#include "core/file/filesys/filesys.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "core/codec/allocation_map.h"
#include "core/file/control_blocks.h"
#include "core/file/filesys/filesys_errors.h"

using Dir = FileSystemDriver::DirectoryObject;
using File = FileSystemDriver::FileObject;
using ReadOnlyDir = FileSystemDriver::ReadOnlyDirectory;
using ReadOnlyFile = FileSystemDriver::ReadOnlyFile;

// A driver that does not override an operation ends in these bodies. They throw, so a caller runs
// them where errors are caught; the posix adapter does so inside Call.
void Dir::GetReparsePoint(const std::u16string&, std::u16string&) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}
// No return statement is needed although a size is promised: Raise is declared [[noreturn]]. The
// same holds for the pointer-returning defaults below.
std::size_t Dir::GetReparseData(const std::u16string&, std::span<std::uint8_t>) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}
void Dir::SetRawSecurity(const std::u16string&, std::span<const std::uint8_t>) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}
void Dir::SetUnixPermissions(const std::u16string&, std::uint32_t) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}
void Dir::SetUnixOwner(const std::u16string&, std::uint32_t, std::uint32_t) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}
void Dir::CopyExtendedAttributes(const std::u16string&, const std::u16string&) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}
void Dir::SetTime(const std::u16string&, std::int64_t, std::int64_t, std::int64_t) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}
void Dir::CreateDeviceNode(const std::u16string&, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}
void Dir::SetShortName(const std::u16string&, const std::u16string&) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}
FileSystemDriver::BackupObject* Dir::Backup(IteratorObject*, std::uint32_t) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}
file_restore_object* Dir::Restore(std::uint32_t) { filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported); }

// Turns two control codes into ordinary method calls, so a driver serves them through its own
// GetAllocationMap or SetTime. The code alone decides which block type the pointer is cast to, so
// a sender must pair code and block exactly.
void File::IOCTL(ControlBlock* control) {
  if (control && control->code == ControlCode::kAllocationMap) {
    auto* block = static_cast<AllocationMapBlock*>(control);
    block->result = GetAllocationMap(block->offset, block->length);
    return;
  }
  if (control && control->code == ControlCode::kSetFileTimes) {
    const EntryTimes& times = static_cast<FileTimesBlock*>(control)->times;
    // The order is modification, creation, access; the three parameters share one type, so a swap
    // would compile unnoticed.
    SetTime(times.modification, times.creation, times.access);
    return;
  }
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}
// With this default in place, an allocation map request through IOCTL ends as FileNotSupported and
// block->result stays as the caller set it.
void* File::GetAllocationMap(std::uint64_t, std::uint64_t) { filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported); }
FileSystemDriver::BackupObject* File::Backup(std::uint32_t) { filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported); }
file_restore_object* File::Restore(std::uint32_t) { filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported); }

// ---- Drivers that never change their volume ----

FileSystemDriver::FileObject* ReadOnlyDir::Create(const std::u16string&) {
  // The separate code FileReadOnly lets a caller tell a refused change from an operation the
  // driver lacks, which raises FileNotSupported.
  filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly);
}
void ReadOnlyDir::Remove(const std::u16string&) { filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly); }
void ReadOnlyDir::RemoveDir(const std::u16string&) { filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly); }
void ReadOnlyDir::CreateDir(const std::u16string&) { filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly); }
void ReadOnlyDir::Rename(const std::u16string&, DirectoryObject*, const std::u16string&) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly);
}
void ReadOnlyDir::CreateHardLink(const std::u16string&, DirectoryObject*, const std::u16string&) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly);
}
void ReadOnlyDir::CreateSymLink(const std::u16string&, const std::u16string&) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly);
}
void ReadOnlyDir::SetDOSAttributes(const std::u16string&, std::uint32_t) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly);
}

void ReadOnlyFile::Write(const void*, std::uint64_t, std::uint32_t, std::uint32_t&) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly);
}
void ReadOnlyFile::Truncate(std::uint64_t) { filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly); }
void ReadOnlyFile::SetTime(std::int64_t, std::int64_t, std::int64_t) {
  filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly);
}

// Packs the runs into one heap block: a head with the count, then one entry per run in the order
// given, without sorting or merging. The block comes from calloc, so its owner must release it
// with free, not delete.
void* filesys::NewAllocationMap(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs,
                                std::size_t minimumBytes) {
  // Two runs need one head plus two entries; an empty list still gives a head, with count 0. A
  // larger minimumBytes wins and leaves the surplus at the end.
  const std::size_t bytes = Codec::AllocationMapHeadView::kSize + Codec::AllocationMapEntryView::kSize * runs.size();
  // Zeroing matters because only the count, the offsets and the lengths are written afterwards;
  // the padding stays 0.
  auto* map = static_cast<std::uint8_t*>(std::calloc(1, std::max(bytes, minimumBytes)));
  if (!map) throw std::bad_alloc();
  Codec::ViewOver<Codec::AllocationMapHeadView>(map).SetCount(static_cast<std::uint32_t>(runs.size()));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto entry = Codec::ViewOver<Codec::AllocationMapEntryView>(map + Codec::AllocationMapHeadView::kSize +
                                                                      Codec::AllocationMapEntryView::kSize * i);
    entry.SetOffset(runs[i].first);
    entry.SetLength(runs[i].second);
  }
  return map;
}
